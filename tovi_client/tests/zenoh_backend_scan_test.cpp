// Zenoh scans over the shared session: tokens, the serial numbers the devices report, the
// process-wide guard, and devices that answer slowly or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "../src/zenoh_backend/internal.hpp"
#include "tovi_client/connections/connect.hpp"
#include "tovi_client/zenoh_backend/scan.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_sim/zenoh_sim.hpp"
#include "tovi_testing/thread_stats.hpp"

namespace zb = tovi_client::zenoh_backend;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The devices of this test program; the shared session (opened once per process) reaches them
// through their endpoints, and scouts for nothing: where loopback carries multicast (Windows),
// scouting would also find the devices of the test programs running beside this one.
struct Devices : ::testing::Environment {
  void SetUp() override {
    auto ab = tovi_sim::ZenohSimConfig{};
    ab.serial = "A.B";
    // A second token of S1 (as a process sharing S1 would hold): two records of it.
    ab.extra_tokens = {"tovi/S1/extra/@alive", "tovi/a$*b/@alive", "tovi/S1/@alive"};
    sims.push_back(std::make_unique<tovi_sim::ZenohSim>(ab));
    auto s1 = tovi_sim::ZenohSimConfig{};
    s1.serial = "S1";
    s1.summary_serial = "";  // an empty serial number: the token segment stands
    sims.push_back(std::make_unique<tovi_sim::ZenohSim>(s1));
    for (int i = 0; i < 6; ++i) {
      auto slow = tovi_sim::ZenohSimConfig{};
      slow.serial = "SLOW" + std::to_string(i);
      slow.capability_silent = true;
      sims.push_back(std::make_unique<tovi_sim::ZenohSim>(slow));
    }
    std::vector<std::string> endpoints;
    for (auto& s : sims) endpoints.push_back(s->endpoint());
    zb::detail::set_base_config_hook([endpoints](tovi_client::zenoh::Config& c) {
      c.connect = endpoints;
      c.multicast_scouting = false;
    });
  }
  void TearDown() override { sims.clear(); }
  std::vector<std::unique_ptr<tovi_sim::ZenohSim>> sims;
};
[[maybe_unused]] auto* const g_devices = ::testing::AddGlobalTestEnvironment(new Devices);

std::vector<std::string> addresses(const std::vector<tovi_client::discovery::ScannedDevice>& v) {
  std::vector<std::string> out;
  for (const auto& d : v) out.push_back(d.serial_number + "@" + d.address);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ZenohScan, ListsEveryLiteralTokenWithTheSerialItsDeviceReports) {
  const tovi_testing::ProcessorWait waited;  // how long a busy machine held the threads back
  const auto start = Clock::now();
  auto found = zb::zenoh_scan_guarded();
  // The six silent devices are asked at the same time as the others: one second for all.
  EXPECT_LT(Clock::now() - start, 3s + waited.so_far());
  auto a = addresses(found);
  EXPECT_EQ(a, (std::vector<std::string>{"A.B@zenoh://A_B", "S1@zenoh://S1", "S1@zenoh://S1", "SLOW0@zenoh://SLOW0", "SLOW1@zenoh://SLOW1",
                                         "SLOW2@zenoh://SLOW2", "SLOW3@zenoh://SLOW3", "SLOW4@zenoh://SLOW4",
                                         "SLOW5@zenoh://SLOW5"}));
  for (const auto& d : found) {
    EXPECT_EQ(d.kind, tovi_client::TransportKind::Zenoh);
    EXPECT_EQ(d.device_type, 0);
    EXPECT_FALSE(d.ip_address);
  }
}

TEST(ZenohScan, DiscoveryLegGivesZenohRecords) {
  auto found = zb::zenoh_leg();
  std::vector<std::string> a;
  for (const auto& d : found) a.push_back(d.address);
  std::sort(a.begin(), a.end());
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(a[0], "zenoh://A_B");
  EXPECT_EQ(a[1], "zenoh://S1");
  EXPECT_EQ(a[2], "zenoh://S1");
  EXPECT_EQ(found[0].kind, tovi_client::TransportKind::Zenoh);
  EXPECT_EQ(found[0].handedness, 2);
}

TEST(ZenohScan, TheClientManagerScanAddsZenohDevices) {
  tovi_client::discovery::DiscoverySettings s;
  s.usb = false;
  s.udp = false;
  auto list = tovi_client::connections::scan(s);
  EXPECT_EQ(list.size(), 8u);
}

TEST(ZenohScan, OfTwoScansAtOnceOneIsSkipped) {
  tovi_sim::LogCapture logs;
  // Whichever starts first runs (the silent devices keep it for a second); the other, started
  // meanwhile, is skipped. Which one that is is up to the scheduler.
  auto other = std::async(std::launch::async, [] { return zb::zenoh_scan_guarded(); });
  auto mine = zb::zenoh_leg();
  auto theirs = other.get();
  EXPECT_EQ(logs.count_containing("zenoh scan skipped: a previous scan thread is still in flight (possibly wedged)"), 1u);
  EXPECT_NE(mine.empty(), theirs.empty());
  EXPECT_EQ(mine.size() + theirs.size(), 9u);
}

TEST(ZenohScan, AWaiterGivesUpAndTheNextScanIsSkippedUntilTheThreadEnds) {
  tovi_sim::LogCapture logs;
  zb::set_guarded_scan_wait(200ms);
  EXPECT_TRUE(zb::zenoh_scan_guarded().empty());  // the silent devices keep it for a second
  EXPECT_TRUE(logs.contains("zenoh scan hard-timeout after 200ms; abandoning wedged thread"));
  EXPECT_TRUE(zb::zenoh_leg().empty());
  EXPECT_TRUE(logs.contains("zenoh scan skipped"));
  zb::set_guarded_scan_wait(8000ms);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(zb::zenoh_leg().size(), 9u);
}

TEST(ZenohScan, SerialQueryTakesOnlyATextMember) {
  auto s = zb::shared_session();
  ASSERT_TRUE(s);
  EXPECT_EQ(zb::query_serial_number(**s, "tovi/A_B/@capability"), std::optional<std::string>("A.B"));
  EXPECT_EQ(zb::query_serial_number(**s, "tovi/S1/@capability"), std::nullopt);
  EXPECT_EQ(zb::query_serial_number(**s, "tovi/NOBODY/@capability", 200ms), std::nullopt);
}
