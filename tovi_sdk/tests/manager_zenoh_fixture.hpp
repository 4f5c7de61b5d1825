#pragma once
// The manager's Zenoh tests: one Zenoh router of the test on 127.0.0.1 that every Zenoh session of
// the process (and of the processes the test starts) links to as a client, so that nothing
// depends on scouting; devices are tovi-sim --zenoh processes linked to the same router.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../tovi_client/src/zenoh_backend/internal.hpp"
#include "manager_fixture.hpp"
#include "tovi_client/zenoh/session.hpp"
#include "tovi_client/zenoh_backend/keys.hpp"
#include "tovi_client/zenoh_backend/session.hpp"
#include "tovi_sdk/manager/takeover.hpp"
#include "tovi_testing/child_process.hpp"

namespace mgr_test {

inline constexpr const char* kRouterEnv = "TOVI_TEST_ZENOH_ROUTER";

// Every Zenoh session of this process becomes a client of the router at `endpoint`; scouting,
// where a configuration turns it on, stays on the loopback interface.
inline void link_to_router(const std::string& endpoint) {
  tovi_client::zenoh_backend::detail::set_base_config_hook([endpoint](tovi_client::zenoh::Config& c) {
    c.mode = tovi_client::zenoh::Mode::Client;
    c.connect = {endpoint};
    c.multicast_interface = "lo";
  });
}

struct ZenohRouter {
  std::unique_ptr<tovi_client::zenoh::Session> session;
  std::string endpoint;
  ZenohRouter() {
    tovi_client::zenoh::Config c;
    c.mode = tovi_client::zenoh::Mode::Router;
    c.listen = {"tcp/127.0.0.1:0"};
    c.lease = std::chrono::milliseconds(3000);
    session = std::make_unique<tovi_client::zenoh::Session>(tovi_client::zenoh::Session::open(c).value());
    endpoint = session->listen_endpoints().at(0);
  }
  static ZenohRouter& global() {
    static ZenohRouter* r = new ZenohRouter();  // lives as long as the process
    return *r;
  }
};

// tovi-sim --zenoh, linked to the test's router.
struct ZenohDevice {
  explicit ZenohDevice(const std::string& serial, std::vector<std::string> extra = {"--resource", "imu:ok"}) {
    std::vector<std::string> argv{TOVI_SIM_EXE, "--zenoh", "--connect", ZenohRouter::global().endpoint, "--serial",
                                  serial};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process = std::make_unique<tovi_testing::ChildProcess>(std::move(argv));
    if (!process->line_starting("endpoint ")) throw std::runtime_error("tovi-sim gave no endpoint");
  }
  void kill() { process->stop(SIGKILL); }
  std::unique_ptr<tovi_testing::ChildProcess> process;
};

// Whether the shared session sees "tovi/<key>/@alive" within `limit`.
inline bool alive_seen(const std::string& serial, bool expected, std::chrono::milliseconds limit = 5000ms) {
  auto session = tovi_client::zenoh_backend::shared_session();
  if (!session) return false;
  const std::string key = tovi_client::zenoh_backend::sanitize_key_segment(serial);
  return wait_until([&] { return tovi_sdk::manager::alive_on(*session, key) == expected; }, limit);
}

struct RouterLink : ::testing::Environment {
  // A process the test started links to the router of the process that started it.
  void SetUp() override {
    const char* given = std::getenv(kRouterEnv);
    link_to_router(given ? std::string(given) : ZenohRouter::global().endpoint);
  }
  // The sessions stop before the program's static objects go: a link still reading then would
  // meet error categories that are already destroyed.
  void TearDown() override {
    if (auto s = tovi_client::zenoh_backend::shared_session_if_open()) s->close();
    if (!std::getenv(kRouterEnv)) ZenohRouter::global().session->close();
  }
};
[[maybe_unused]] inline auto* const kRouterLink = ::testing::AddGlobalTestEnvironment(new RouterLink);

}  // namespace mgr_test
