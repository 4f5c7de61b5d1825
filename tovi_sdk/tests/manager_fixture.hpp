#pragma once
// The device manager's tests: a simulated glove on 127.0.0.1 (manager glove profile), the SDK
// home in a temporary directory, connection options that keep failures quick, and a telemetry
// sink that records the manager's events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovi_testing/eventually.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_sdk/manager/telemetry.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_sim/manager_glove.hpp"
#include "tovi_sim/sim_device.hpp"
#include "tovi_testing/temp_home.hpp"

namespace mgr_test {

using namespace std::chrono_literals;
using tovi_sdk::SdkErrorKind;
using tovi_sdk::device::ToviDevice;
using tovi_sdk::manager::SdkManager;
using tovi_testing::eventually;

// Names and serial numbers unique in the process: the manager, hub and registries are process-wide.
inline std::string unique(const std::string& base) {
  static std::atomic<int> n{0};
  return base + std::to_string(n.fetch_add(1));
}

inline tovi_sdk::manager::SdkConnectOptions quick_options() {
  tovi_sdk::manager::SdkConnectOptions o;
  o.auto_time_sync_interval_ms = std::nullopt;
  o.request_timeout_ms = 300;
  o.retries = 1;
  o.zenoh_sharing = false;
  return o;
}

// For a test that streams from the device for seconds: replies may wait behind the stream's
// datagrams on a busy machine, so each request gets the library's default second. The miss limit
// is the Zenoh lease's only (ten beats); a link session keeps the client's three, so a link device
// whose simulator or host is starved for about three seconds is lost, which is why the programs
// that stream a simulated glove take a slot of the `streams` test resource each.
inline tovi_sdk::manager::SdkConnectOptions streaming_options() {
  auto o = quick_options();
  o.request_timeout_ms = 1000;
  o.heartbeat_miss_limit = 10;
  return o;
}

// Scans of this process find no link devices (USB serial and UDP discovery off).
inline void link_discovery_off() {
  tovi_client::discovery::DiscoverySettings off;
  off.usb = false;
  off.udp = false;
  SdkManager::global().set_discovery_settings(off);
}

struct GloveSim {
  explicit GloveSim(tovi_sim::ManagerGloveOptions opts = {}, const std::function<void(tovi_sim::SimConfig&)>& edit = {},
                    std::string serial = unique("GLV")) {
    tovi_sim::SimConfig cfg;
    cfg.serial = std::move(serial);
    glove = tovi_sim::apply_manager_glove_profile(cfg, opts);
    if (edit) edit(cfg);
    this->serial = cfg.serial;
    sim = std::make_unique<tovi_sim::SimDevice>(cfg);
    sim->start();
  }
  std::string address() const { return sim->udp_address(); }
  std::size_t requests(std::uint8_t type, const std::string& path) const { return sim->count_requests(type, path); }

  std::string serial;
  std::shared_ptr<tovi_sim::ManagerGlove> glove;
  std::unique_ptr<tovi_sim::SimDevice> sim;
};

// Records the manager's telemetry events while it lives.
class EventLog {
 public:
  EventLog() {
    tovi_sdk::manager::set_telemetry_event_sink([this](const tovi_sdk::manager::TelemetryEvent& e) {
      std::lock_guard lk(mu_);
      events_.push_back(e);
    });
  }
  ~EventLog() { tovi_sdk::manager::set_telemetry_event_sink({}); }
  std::size_t count(const std::string& event, const std::string& serial = {}) const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& e : events_) n += (e.event == event && (serial.empty() || e.serial == serial)) ? 1 : 0;
    return n;
  }
  std::vector<tovi_sdk::manager::TelemetryEvent> all() const {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<tovi_sdk::manager::TelemetryEvent> events_;
};

// A connected device under a fresh name; fails the test when the connect fails.
inline ToviDevice connect_glove(const GloveSim& g, const std::string& name,
                                const tovi_sdk::manager::SdkConnectOptions& options = quick_options()) {
  auto d = SdkManager::global().connect(tovi_sdk::manager::ByAddress{g.address()}, name, options);
  if (!d) {
    ADD_FAILURE() << "connect failed: " << d.error().to_string();
    throw std::runtime_error(d.error().to_string());
  }
  return std::move(d).value();
}

// A test that connects devices under fresh names and disconnects them at its end.
struct DeviceFixture : ::testing::Test {
  tovi_testing::TempHome home;
  std::vector<ToviDevice> connected;
  void TearDown() override {
    for (auto& d : connected) (void)d.disconnect();
  }
  ToviDevice connect(const GloveSim& g, const tovi_sdk::manager::SdkConnectOptions& options = quick_options()) {
    connected.push_back(connect_glove(g, unique("dev"), options));
    return connected.back();
  }
};

template <class F>
bool wait_until(F&& f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

}  // namespace mgr_test
