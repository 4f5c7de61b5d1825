// The bridge between two processes of ours in a network namespace this test creates (root only;
// skipped otherwise), with only lo: the owner connects the tovi-sim program over the link and
// bridges it on its shared session; a second process (this program again, in its far role)
// scans, lists the device as zenoh://A_B, connects through its own shared session, reads,
// subscribes and watches until the owner stops the bridge.
// Network namespaces are Linux's: on Windows this program holds no tests (label netns).
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../src/zenoh_backend/internal.hpp"
#include "tovi_client/connections/connect.hpp"
#include "tovi_client/zenoh_backend/capability_pages.hpp"
#include "tovi_client/zenoh_backend/connect.hpp"
#include "tovi_client/zenoh_backend/scan.hpp"
#include "tovi_client/zenoh_backend/session.hpp"
#include "tovi_client/zenoh_bridge/bridge.hpp"
#include "tovi_client/zenoh_bridge/query.hpp"
#include "tovi_client/zenoh_bridge/watch.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_testing/netns.hpp"

using namespace tovi_client;
using namespace std::chrono_literals;
namespace rt = tovi_core::rt;

namespace {

constexpr const char* kFarRole = "TOVI_BRIDGE_TEST_FAR";

// The shared session scouts by default; here on lo (the only interface of the test's namespace),
// so that the two processes find each other.
void scout_on_lo() {
  zenoh_backend::detail::set_base_config_hook([](zenoh::Config& c) { c.multicast_interface = "lo"; });
}

std::string hex(const std::vector<std::uint8_t>& b) {
  std::string s;
  char two[3];
  for (auto x : b) {
    std::snprintf(two, sizeof two, "%02x", x);
    s += two;
  }
  return s.empty() ? "-" : s;
}

// One line of the far side's findings: "far: <what> <text>".
void report(const std::string& what, const std::string& text) {
  std::printf("far: %s %s\n", what.c_str(), text.c_str());
  std::fflush(stdout);
}

template <class F>
bool eventually(F f, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The far process: everything it finds goes to its output, which the owner checks.
int far_side() {
  scout_on_lo();
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  std::vector<discovery::ScannedDevice> found;
  eventually(
      [&] {
        found = zenoh_backend::zenoh_scan_guarded();
        return !found.empty();
      },
      10s);
  for (auto& d : found) report("scanned", d.address + " " + d.serial_number);
  connections::ClientManager reg;
  auto c = zenoh_backend::zenoh_connect_thread(reg, "far", "A.B", std::nullopt, zenoh_backend::AttachMode::NoProbe,
                                               std::nullopt, false, 5s);
  if (!c) {
    report("connect", c.error().to_string());
    return 1;
  }
  report("connect", c->is_zenoh() ? "zenoh" : "link");
  for (auto& r : c->resource_list())
    report("resource", r.path + " " + std::to_string(r.access) + " " + std::to_string(r.schema_id));
  auto serial = c->get_raw("glove/info/serial");
  report("get", serial ? hex(*serial) : serial.error().to_string());
  const std::uint8_t gain[] = {0x10, 0x01};
  auto set = c->set_raw("glove/settings/gain", gain);
  report("set", set ? std::string("ok") : set.error().to_string());
  {
    auto s = c->subscribe_raw("glove/imu");
    int samples = 0;
    if (s) {
      for (int i = 0; i < 200 && samples < 5; ++i)
        if (s->recv_for(100ms)) ++samples;
    }
    report("samples", std::to_string(samples));
  }

  rt::Runtime runtime = rt::Runtime::multi_thread("far-watch", 1);
  std::atomic<int> downs{0}, ups{0};
  auto session = zenoh_backend::shared_session().value();
  auto w = [&] {
    rt::EnterGuard on(runtime.handle());
    return zenoh_bridge::watch_device_alive(
        session, "A.B", [&](const std::string&) { ++downs; }, [&](const std::string&) { ++ups; });
  }();
  if (!w) {
    report("watch", w.error());
    return 1;
  }
  eventually([&] { return ups.load() > 0; }, 3s);
  report("up", std::to_string(ups.load()) + " " +
                   std::to_string(logs.count_containing("INFO tovi_client::zenoh::watcher: Bridge up: device A_B")));
  report("ready", "");
  // The owner stops its bridge now.
  eventually([&] { return downs.load() > 0; }, 10s);
  std::this_thread::sleep_for(700ms);  // a second report would come by now
  report("down", std::to_string(downs.load()) + " " +
                     std::to_string(logs.count_containing("WARN tovi_client::zenoh::watcher: Bridge down: device A_B")));
  w->abort();
  (void)backend::DeviceClient::disconnect(*c, nullptr);
  return 0;
}

// The owner, in the namespace: the link sim, its client, the bridge, then the far process.
int owner_side() {
  scout_on_lo();
  tovi_testing::ChildProcess sim({TOVI_SIM_EXE, "--glove", "--serial", "A.B", "--rate", "200"});
  auto address = sim.line_starting("udp ");
  NS_CHECK(address && address->rfind("127.0.0.1:", 0) == 0);
  connections::ClientManager registry;
  device::ConnectOptions o;
  o.auto_time_sync_interval = std::nullopt;
  auto client = connections::connect_address("glove", *address, o, registry);
  NS_CHECK(client);
  auto session = zenoh_backend::shared_session();
  NS_CHECK(session);
  auto snapshot = zenoh_backend::capability_summary_json(client->resource_list(), {"glove"}, "1", "A.B", 1);
  auto [tx, rx] = rt::oneshot::channel<tovi_core::Unit>();
  auto runtime = zenoh_backend::bridge_runtime().value();
  auto started = runtime.spawn(zenoh_bridge::start_bridge(snapshot, *client, *session, std::move(rx))).join_blocking();
  NS_CHECK(started && *started);

  tovi_testing::ChildProcess far({tovi_testing::self_exe(), "--gtest_filter=ZenohBridgeProcesses.DISABLED_FarRole",
                                  "--gtest_also_run_disabled_tests"},
                                 {{kFarRole, "1"}});
  std::map<std::string, std::vector<std::string>> seen;
  while (auto l = far.line_starting("far: ")) {
    const auto sp = l->find(' ');
    const std::string what = l->substr(0, sp);
    seen[what].push_back(sp == std::string::npos ? "" : l->substr(sp + 1));
    std::fprintf(stderr, "far: %s\n", l->c_str());
    if (what == "ready") break;
  }
  NS_CHECK(seen.count("ready") == 1);
  (void)(*started)->stop_blocking();
  while (auto l = far.line_starting("far: ")) {
    const auto sp = l->find(' ');
    seen[l->substr(0, sp)].push_back(sp == std::string::npos ? "" : l->substr(sp + 1));
    std::fprintf(stderr, "far: %s\n", l->c_str());
  }
  NS_CHECK(far.wait() == 0);

  NS_CHECK(seen["scanned"] == std::vector<std::string>{"zenoh://A_B A.B"});
  NS_CHECK(seen["connect"] == std::vector<std::string>{"zenoh"});
  std::set<std::string> owners, fars(seen["resource"].begin(), seen["resource"].end());
  for (auto& r : client->resource_list())
    owners.insert(r.path + " " + std::to_string(r.access) + " " + std::to_string(r.schema_id));
  NS_CHECK(!owners.empty());
  NS_CHECK(fars == owners);
  NS_CHECK(seen["get"] == std::vector<std::string>{hex(client->get_raw("glove/info/serial").value())});
  NS_CHECK(seen["set"] == std::vector<std::string>{"Protocol error: Zenoh query error: SET error: " +
                                                   std::string(zenoh_bridge::kDirectOnly)});
  NS_CHECK(seen["samples"] == std::vector<std::string>{"5"});
  NS_CHECK(seen["up"] == std::vector<std::string>{"1 1"});    // at once, logged once
  NS_CHECK(seen["down"] == std::vector<std::string>{"1 1"});  // once, logged once
  (void)backend::DeviceClient::disconnect(*client, client->detach());
  return 0;
}

}  // namespace

TEST(ZenohBridgeProcesses, AnotherProcessScansConnectsReadsSubscribesAndWatches) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  EXPECT_EQ(tovi_testing::in_loopback_namespace(owner_side), 0);
}

// The far role of the test above, run only in the process it starts.
TEST(ZenohBridgeProcesses, DISABLED_FarRole) {
  if (!std::getenv(kFarRole)) GTEST_SKIP() << "runs only as the far process of the test above";
  EXPECT_EQ(far_side(), 0);
}

#endif  // _WIN32
