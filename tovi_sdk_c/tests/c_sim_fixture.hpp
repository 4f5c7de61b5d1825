#pragma once
// The C interface's device tests: simulated gloves on 127.0.0.1 (the manager glove profile),
// connection options that keep failures quick, and the calling thread's last error as text.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tovi/tovi.h"
#include "tovi_sim/glove_streams.hpp"
#include "tovi_sim/manager_glove.hpp"
#include "tovi_sim/sim_device.hpp"
#include "tovi_testing/temp_home.hpp"

namespace c_sim {

inline std::string unique(const std::string& base) {
  static std::atomic<int> n{0};
  return base + std::to_string(n.fetch_add(1));
}

inline std::string last_error() {
  const char* e = tovi_last_error();
  return e != nullptr ? e : "";
}

inline ToviConnectOptions quick_options() {
  ToviConnectOptions o;
  tovi_connect_options_default(&o);
  o.request_timeout_ms = 300;
  o.max_retries = 1;
  o.zenoh_fallback = 0;
  o.auto_time_sync = 0;
  return o;
}

// For a test that streams from the device for seconds: replies (heartbeats too) may wait behind
// the stream's datagrams on a busy machine, so each request gets the library's default second.
inline ToviConnectOptions streaming_options() {
  ToviConnectOptions o = quick_options();
  o.request_timeout_ms = 1000;
  return o;
}

inline ToviStatus connect_addr(const std::string& address, const std::string& alias, const ToviConnectOptions* o,
                               ToviDevice** dev) {
  ToviConnectTarget t{};
  t.kind = TOVI_TARGET_KIND_ADDR;
  t.value = address.c_str();
  return tovi_connect(&t, alias.c_str(), o, dev);
}

// A glove (or, with device type 2, a hand) whose palm IMU and hand side feed the derived
// topics; with right_hand or left_hand as its edit, the IMU streams and the side is set.
inline tovi_sim::ManagerGloveOptions with_palm_and_side(std::uint16_t device_type = 1) {
  tovi_sim::ManagerGloveOptions o;
  o.device_type = device_type;
  o.extra.push_back(tovi_sim::ExtraResource{"imu_raw/palm", 0x04, 0x0105});
  o.extra.push_back(tovi_sim::ExtraResource{"hand_side", 0x01, 0x0001});
  return o;
}
inline void right_hand(tovi_sim::SimConfig& c) { tovi_sim::apply_glove_script(c, tovi_sim::GloveScript{}); }
inline void left_hand(tovi_sim::SimConfig& c) {
  tovi_sim::GloveScript s;
  s.hand_side = "left";
  tovi_sim::apply_glove_script(c, s);
}

struct GloveSim {
  explicit GloveSim(tovi_sim::ManagerGloveOptions opts = {}, std::string serial = unique("GLV"),
                    void (*edit)(tovi_sim::SimConfig&) = nullptr) {
    tovi_sim::SimConfig cfg;
    cfg.serial = std::move(serial);
    glove = tovi_sim::apply_manager_glove_profile(cfg, opts);
    if (edit) edit(cfg);
    this->serial = cfg.serial;
    sim = std::make_unique<tovi_sim::SimDevice>(cfg);
    sim->start();
  }
  std::string address() const { return sim->udp_address(); }

  std::string serial;
  std::shared_ptr<tovi_sim::ManagerGlove> glove;
  std::unique_ptr<tovi_sim::SimDevice> sim;
};

}  // namespace c_sim
