#pragma once
// A simulated glove on 127.0.0.1 (the manager's glove profile: an ImuData stream "imu" whose
// frame n has header seq n and the device time, at 100 Hz; plus the caller's extra resources)
// connected through the process-wide SDK manager,
// with the SDK home in a temporary directory. Disconnects when it goes.

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_sim/manager_glove.hpp"
#include "tovi_sim/sim_device.hpp"
#include "tovi_testing/temp_home.hpp"

namespace tovi_recording::test_support {

inline std::string unique_name(const std::string& base) {
  static std::atomic<int> n{0};
  return base + std::to_string(n.fetch_add(1));
}

// Connects the simulated device at `address` through the process-wide SDK manager under a fresh
// name: no automatic time sync, no shared Zenoh session, one retry.
inline tovi_sdk::device::ToviDevice connect_sim(const std::string& address, std::uint16_t request_timeout_ms = 500) {
  tovi_sdk::manager::SdkConnectOptions opts;
  opts.auto_time_sync_interval_ms = std::nullopt;
  opts.request_timeout_ms = request_timeout_ms;
  opts.retries = 1;
  opts.zenoh_sharing = false;
  auto d = tovi_sdk::manager::SdkManager::global().connect(tovi_sdk::manager::ByAddress{address}, unique_name("rec"),
                                                           opts);
  if (!d) throw std::runtime_error("connect failed: " + d.error().to_string());
  return std::move(d).value();
}

struct GloveSession {
  // `imu_rate_hz`: the rate of its "imu" stream; a fast one keeps no log of what the device got.
  explicit GloveSession(std::vector<tovi_sim::ExtraResource> extra = {}, std::uint32_t imu_rate_hz = 100) {
    tovi_sim::SimConfig cfg;
    cfg.serial = unique_name("RECGLV");
    tovi_sim::ManagerGloveOptions o;
    o.extra = std::move(extra);
    glove = tovi_sim::apply_manager_glove_profile(cfg, o);
    tovi_sim::stream_imu_data(cfg, imu_rate_hz);
    cfg.keep_log = imu_rate_hz <= 100;
    serial = cfg.serial;
    sim = std::make_unique<tovi_sim::SimDevice>(cfg);
    sim->start();
    device.emplace(connect_sim(sim->udp_address()));
  }
  ~GloveSession() {
    if (device) (void)device->disconnect();
  }

  tovi_testing::TempHome home;
  std::string serial;
  std::shared_ptr<tovi_sim::ManagerGlove> glove;
  std::unique_ptr<tovi_sim::SimDevice> sim;
  std::optional<tovi_sdk::device::ToviDevice> device;
};

}  // namespace tovi_recording::test_support
