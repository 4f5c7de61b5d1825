// The manager's Zenoh roads against tovi-sim --zenoh devices, and what a connection reached over
// Zenoh does when the device's "@alive" key goes: the take-over of the only participant, the
// follow of a device that came back, and the disconnect-only watcher's grace period.
#include <set>

#include "manager_zenoh_fixture.hpp"

namespace mgr_test {
namespace {

using tovi_sdk::manager::ByAddress;
using tovi_sdk::manager::BySerial;

tovi_sdk::manager::SdkConnectOptions sharing_options() {
  auto o = quick_options();
  o.zenoh_sharing = true;
  return o;
}

struct ZenohConnectTest : ::testing::Test {
  tovi_testing::TempHome home;
  std::unique_ptr<ZenohDevice> device;
  void SetUp() override { link_discovery_off(); }

  // Starts `device` as `sn` and connects it by serial number, sharing on, under `name`; the
  // device once its bridge watcher reported it up.
  std::optional<ToviDevice> connect_watched(const tovi_sim::LogCapture& logs, const std::string& sn,
                                            const std::string& name) {
    device = std::make_unique<ZenohDevice>(sn);
    if (!alive_seen(sn, true)) return std::nullopt;
    auto d = SdkManager::global().connect(BySerial{sn}, name, sharing_options());
    if (!d) {
      ADD_FAILURE() << d.error().to_string();
      return std::nullopt;
    }
    if (!wait_until([&] { return logs.contains("Bridge up: device " + sn); }, 5s)) return std::nullopt;
    return std::move(*d);
  }
};

std::string get_text(const ToviDevice& d, const std::string& path) {
  auto v = d.get(path);
  if (!v) return "error: " + v.error().to_string();
  return std::string(v->begin(), v->end());
}

TEST_F(ZenohConnectTest, BySerialReachesAZenohDeviceAndWatchesItsBridge) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  const std::string sn = unique("ZC");
  auto& m = SdkManager::global();
  const std::string name = unique("z");
  auto d = connect_watched(logs, sn, name);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->client().is_zenoh());
  EXPECT_EQ(get_text(*d, "imu"), "ok");
  EXPECT_EQ(m.node_priority(name), 1u);
  EXPECT_TRUE(wait_until([&] { return logs.contains("Started bridge watcher for '" + name + "' (sn: " + sn + ", priority=1)"); }, 5s));
  EXPECT_TRUE(logs.contains("INFO tovi_sdk::manager: [" + name + "] Declared @node token (priority=1)"));
  EXPECT_FALSE(m.has_bridge(name));

  ASSERT_TRUE(m.disconnect(name));
  EXPECT_FALSE(m.find_device(name));
  EXPECT_FALSE(m.node_priority(name));
  EXPECT_FALSE(m.has_watcher(name));
}

// The only participant of a device reached through Zenoh is rank 0: it waits 3000 ms plus
// 1000-1499 ms. A device that came back by then is followed through Zenoh, and a second
// bridge-down while the first is handled starts nothing more.
TEST_F(ZenohConnectTest, OnlyParticipantWaitsItsRankAndFollowsADeviceThatCameBack) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Debug);
  const std::string sn = unique("ZT");
  auto& m = SdkManager::global();
  const std::string name = unique("z");
  auto d = connect_watched(logs, sn, name);
  ASSERT_TRUE(d);

  const auto down_at = std::chrono::steady_clock::now();
  device->kill();
  ASSERT_TRUE(wait_until([&] { return logs.contains("Bridge down, priority=1, rank=0, waiting "); }, 5s));
  auto again = std::make_unique<ZenohDevice>(sn);
  ASSERT_TRUE(alive_seen(sn, true));
  again->kill();
  ASSERT_TRUE(wait_until([&] { return logs.contains("Takeover already in progress, skipping duplicate bridge-down event"); }, 5s));
  ZenohDevice back(sn);
  ASSERT_TRUE(alive_seen(sn, true));

  ASSERT_TRUE(wait_until([&] { return logs.contains("[" + name + "] New bridge already exists, reconnecting via Zenoh"); }, 8s));
  EXPECT_GE(std::chrono::steady_clock::now() - down_at, 4000ms);
  double secs = 0;
  for (const auto& l : logs.lines()) {
    const std::string mark = "rank=0, waiting ";
    if (auto at = l.find(mark); at != std::string::npos) secs = std::stod(l.substr(at + mark.size()));
  }
  EXPECT_GE(secs, 4.0);
  EXPECT_LT(secs, 4.5);

  ASSERT_TRUE(wait_until([&] {
    auto now = m.find_device(name);
    return now && !now->client().same_client(d->client());
  }, 10s));
  EXPECT_EQ(get_text(*m.find_device(name), "imu"), "ok");
  EXPECT_TRUE(wait_until([&] { return m.has_watcher(name); }, 5s));
  ASSERT_TRUE(m.disconnect(name));
}

// The name disconnected and connected again (here to a link device) while the take-over waited:
// the host's disconnect is the one that ends the connection, however soon the take-over it
// cancels wakes, and the take-over leaves the new connection alone.
TEST_F(ZenohConnectTest, TakeoverLeavesANameThatWasConnectedAgain) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  const std::string sn = unique("ZR");
  auto& m = SdkManager::global();
  const std::string name = unique("z");
  ASSERT_TRUE(connect_watched(logs, sn, name));
  device->kill();
  ASSERT_TRUE(wait_until([&] { return logs.contains("[" + name + "] Bridge down, priority=1, rank=0, waiting "); }, 5s));
  auto ended = m.disconnect(name);
  ASSERT_TRUE(ended) << ended.error().to_string();
  EXPECT_TRUE(*ended);  // the connection was there, and this call ended it
  GloveSim glove;
  auto again = m.connect(tovi_sdk::manager::ByAddress{glove.address()}, name, quick_options());
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_TRUE(wait_until([&] { return logs.contains("[" + name + "] Takeover skipped: alias re-bound"); }, 8s));
  auto now = m.find_device(name);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->client().same_client(again->client()));
  EXPECT_TRUE(now->client().is_connected());
  ASSERT_TRUE(m.disconnect(name));
}

// A take-over whose connect fails (the device is not there yet) still ends on the device: once a
// bridge for it is up again, the connection follows it through Zenoh.
TEST_F(ZenohConnectTest, FailedTakeoverFollowsABridgeThatComesUpLater) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  const std::string sn = unique("ZF");
  auto& m = SdkManager::global();
  const std::string name = unique("z");
  ASSERT_TRUE(connect_watched(logs, sn, name));
  device->kill();
  ASSERT_TRUE(wait_until([&] { return logs.contains("[" + name + "] Takeover failed: "); }, 60s));
  EXPECT_FALSE(m.find_device(name));
  ZenohDevice back(sn);
  ASSERT_TRUE(wait_until([&] { return logs.contains("[" + name + "] New bridge already exists, reconnecting via Zenoh"); }, 10s));
  ASSERT_TRUE(wait_until([&] { return m.find_device(name).has_value(); }, 10s));
  EXPECT_EQ(get_text(*m.find_device(name), "imu"), "ok");
  ASSERT_TRUE(m.disconnect(name));
}

// An attached connection keeps only a disconnect-only watcher: a device back within the 2 s
// grace period keeps the connection, one that stays away ends it.
TEST_F(ZenohConnectTest, AttachedConnectionWaitsTheGracePeriod) {
  for (const bool comes_back : {true, false}) {
    SCOPED_TRACE(comes_back ? "back within the grace period" : "stays away");
    tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
    const std::string sn = unique("ZG");
    auto dev = std::make_unique<ZenohDevice>(sn);
    ASSERT_TRUE(alive_seen(sn, true));
    auto o = sharing_options();
    o.attach_only = true;
    auto& m = SdkManager::global();
    const std::string name = unique("g");
    auto d = m.connect(BySerial{sn}, name, o);
    ASSERT_TRUE(d) << d.error().to_string();
    ASSERT_TRUE(wait_until([&] { return logs.contains("Started disconnect-only bridge watcher for '" + name + "' (sn: " + sn + ")"); }, 5s));
    EXPECT_FALSE(m.node_priority(name));
    ASSERT_TRUE(wait_until([&] { return logs.contains("Bridge up: device " + sn); }, 5s));

    dev->kill();
    ASSERT_TRUE(wait_until([&] { return logs.contains("[" + name + "] Bridge down (sn=" + sn + "), re-checking after grace period"); }, 5s));
    std::unique_ptr<ZenohDevice> back;
    if (comes_back) back = std::make_unique<ZenohDevice>(sn);
    if (comes_back) {
      EXPECT_TRUE(wait_until([&] { return logs.contains("[" + name + "] @alive returned within grace period; keeping connection"); }, 5s));
      EXPECT_TRUE(m.find_device(name));
      ASSERT_TRUE(m.disconnect(name));
    } else {
      EXPECT_TRUE(wait_until([&] { return logs.contains("[" + name + "] Bridge still down, disconnecting"); }, 5s));
      EXPECT_TRUE(wait_until([&] { return !m.find_device(name); }, 5s));
      EXPECT_FALSE(m.has_watcher(name));
    }
  }
}

// A link device shared over Zenoh and disconnected right after its connect: the disconnect calls
// off its bridge's start, which is logged as called off, not as a failure. No round leaves an
// ERROR line, and the rounds go on until one disconnect has come before the bridge was up (about
// two rounds in five on Linux, fewer under wine, where 50 rounds once had none), for at most 30 s.
TEST_F(ZenohConnectTest, ADisconnectRightAfterTheConnectCancelsTheBridgeStartWithoutAnError) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  GloveSim g;
  auto& m = SdkManager::global();
  int cancelled = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (int round = 0; cancelled == 0 && std::chrono::steady_clock::now() < until; ++round) {
    const std::string name = unique("cut");
    auto d = m.connect(ByAddress{g.address()}, name, sharing_options());
    ASSERT_TRUE(d) << d.error().to_string();
    ASSERT_TRUE(m.disconnect(name));
    const std::string called_off = "INFO tovi_sdk::manager: DeviceBridge start for '" + name + "' cancelled";
    // The disconnect waits for the bridge's task within a bound; its last line says how it ended.
    ASSERT_TRUE(wait_until(
        [&] {
          return logs.contains(called_off) || logs.contains("DeviceBridge for '" + name + "' stopped gracefully") ||
                 logs.contains("Failed to start DeviceBridge for '" + name + "'");
        },
        10s))
        << "round " << round;
    cancelled += logs.contains(called_off) ? 1 : 0;
  }
  EXPECT_EQ(cancelled, 1) << "every bridge was up before its disconnect";
  for (const auto& l : logs.lines()) EXPECT_NE(l.rfind("ERROR ", 0), 0u) << l;
}

TEST(TakeoverRank, RankAndWaitFollowTheSortedPriorities) {
  using tovi_sdk::manager::rank_of;
  using tovi_sdk::manager::takeover_wait;
  EXPECT_EQ(rank_of({3, 1, 2}, 1), 0u);
  EXPECT_EQ(rank_of({3, 1, 2}, 3), 2u);
  EXPECT_EQ(rank_of({5}, 7), 0u);  // own token not seen: rank 0
  EXPECT_EQ(rank_of({}, 1), 0u);
  EXPECT_EQ(takeover_wait(0, 3000, 0), 4000ms);
  EXPECT_EQ(takeover_wait(0, 3000, 499), 4499ms);
  EXPECT_EQ(takeover_wait(1, 3000, 0), 6000ms);
  EXPECT_EQ(takeover_wait(2, 0, 250), 5250ms);
  for (int i = 0; i < 50; ++i) EXPECT_LT(tovi_sdk::manager::takeover_jitter_ms(), 500u);
}

// Processes that declare their "@node" tokens at the same moment each see the same largest
// priority; they must still end with distinct ones.
TEST(TakeoverRank, SimultaneousClaimsGetDistinctPriorities) {
  std::vector<std::shared_ptr<tovi_client::zenoh::Session>> sessions;
  for (int i = 0; i < 3; ++i) {
    tovi_client::zenoh::Config c;
    c.mode = tovi_client::zenoh::Mode::Client;
    c.connect = {ZenohRouter::global().endpoint};
    sessions.push_back(std::make_shared<tovi_client::zenoh::Session>(tovi_client::zenoh::Session::open(c).value()));
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string key = unique("RK");
    std::atomic<bool> go{false};
    std::vector<std::optional<tovi_sdk::manager::NodeToken>> got(sessions.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        got[i] = tovi_sdk::manager::claim_node_priority(sessions[i], key, 4500ms);
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    std::set<std::uint32_t> distinct;
    for (const auto& g : got) {
      ASSERT_TRUE(g);
      distinct.insert(g->priority);
    }
    EXPECT_EQ(distinct.size(), sessions.size());
    auto seen = tovi_sdk::manager::node_priorities(sessions[0], key);
    ASSERT_TRUE(seen);
    EXPECT_EQ(std::set<std::uint32_t>(seen->begin(), seen->end()), distinct);
    EXPECT_EQ(seen->size(), sessions.size());
  }
}

}  // namespace
}  // namespace mgr_test
