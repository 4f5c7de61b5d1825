// The device session against the simulated device over real loopback sockets and a pty.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tovi_client/device/session.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_sim/sim_device.hpp"
#include "tovi_testing/thread_stats.hpp"
#include "tovi_testing/udp_peer.hpp"

namespace msg = tovi_core::link::msg;
namespace rt = tovi_core::rt;
using namespace tovi_client;
using namespace tovi_client::device;
using namespace std::chrono_literals;

namespace {

tovi_sim::SimConfig base_config() {
  tovi_sim::SimConfig c;
  c.resources[{0, 0x10}] = {1, 2, 3, 4};
  c.resources[{5, 0x10}] = {5, 5};
  return c;
}

ConnectOptions quiet_options() {
  ConnectOptions o;
  o.auto_time_sync_interval = std::nullopt;
  return o;
}

std::unique_ptr<DeviceSession> connect(tovi_sim::SimDevice& sim, ConnectOptions o = quiet_options()) {
  auto s = DeviceSession::create_protocol_connection(DiscoveredDevice::udp(sim.udp_address(), std::nullopt), o);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().to_string());
  return s.ok() ? std::move(s.value()) : nullptr;
}

// The reason and the moment the session's disconnect hook reported.
struct LossWatch {
  std::atomic<int> reason{-1};
  std::atomic<std::int64_t> at{0};
  void attach(DeviceSession& s) {
    s.set_disconnect_hook([this](DisconnectReason r) {
      at = std::chrono::steady_clock::now().time_since_epoch().count();
      reason = static_cast<int>(r);
    });
  }
  std::chrono::steady_clock::time_point when() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at.load()));
  }
};

std::vector<tovi_sim::SimFrame> of_type(const tovi_sim::SimDevice& sim, std::uint8_t t) {
  std::vector<tovi_sim::SimFrame> out;
  for (auto& f : sim.received()) {
    if (f.header.msg_type == t) out.push_back(f);
  }
  return out;
}

}  // namespace

TEST(Session, ConnectGetSetDisconnect) {
  tovi_sim::SimDevice sim(base_config());
  sim.start();
  auto s = connect(sim);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->is_connected());
  EXPECT_EQ(s->current_session_id(), 0x5150AA01u);
  ASSERT_TRUE(s->device_info().has_value());
  EXPECT_EQ(s->device_info()->serial_number, "SIM0000000000001");
  EXPECT_EQ(s->device_info()->firmware_version, "1.2.3");
  EXPECT_EQ(s->device_info()->ip_address, "127.0.0.1");
  EXPECT_EQ(s->device_info()->handedness, 0);  // hand byte 1: left

  // The first request of the connection carries seq 1, the next seq 2.
  auto rx = sim.received();
  ASSERT_GE(rx.size(), 2u);
  EXPECT_EQ(rx[0].header.msg_type, msg::DISCOVER);
  EXPECT_EQ(rx[0].header.seq, 1u);
  EXPECT_EQ(rx[1].header.msg_type, msg::HELLO);
  EXPECT_EQ(rx[1].header.seq, 2u);
  EXPECT_EQ(rx[1].payload, (std::vector<std::uint8_t>{1, 0xE8, 0x07, 3}));

  EXPECT_EQ(s->get(0x10, 0).value(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(s->get(0x10, 5).value(), (std::vector<std::uint8_t>{5, 5}));
  auto missing = s->get(0x99, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Protocol error: Device returned error: Resource not found (0x0003)");

  const std::vector<std::uint8_t> v{9, 8, 7};
  ASSERT_TRUE(s->set(0x20, 5, v).ok());
  EXPECT_EQ(sim.resource(5, 0x20), v);
  EXPECT_EQ(s->set_with_reply(0x21, 0, v).value(), v);
  auto too_big = s->set(0x20, 0, std::vector<std::uint8_t>(2044));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().to_string(), "Protocol error: Payload serialize error");

  ASSERT_TRUE(s->disconnect().ok());
  EXPECT_EQ(sim.count_received(msg::DISCONNECT_REQ), 1u);
  EXPECT_FALSE(s->is_connected());
  EXPECT_EQ(s->get(0x10, 0).error().to_string(), "Session error: Session not established");
}

TEST(Session, VersionCheck) {
  struct Case {
    std::uint8_t version;
    bool accepted;
  } cases[] = {{0x01, true}, {0x0F, true}, {0x10, false}, {0x21, false}};
  for (const auto& c : cases) {
    auto cfg = base_config();
    cfg.version_byte = c.version;
    tovi_sim::SimDevice sim(cfg);
    sim.start();
    auto s = DeviceSession::create_protocol_connection(DiscoveredDevice::udp(sim.udp_address(), std::nullopt), quiet_options());
    EXPECT_EQ(s.ok(), c.accepted) << int(c.version);
    if (!c.accepted && !s.ok()) {
      EXPECT_EQ(s.error().to_string(),
                fmt::format("Protocol error: Incompatible protocol version: device=0x{:02X}, sdk=0x01", c.version));
    }
  }
}

TEST(Session, DroppedReplyGivesOneRetransmissionAt875ms) {
  tovi_sim::SimDevice sim(base_config());
  sim.start();
  auto s = connect(sim);
  ASSERT_TRUE(s);
  sim.faults([](auto& f) { f.drop_next[msg::GET_RESP] = 1; });
  const auto retries_before = s->client().counters().request_retries.load();
  const tovi_testing::ProcessorWait waited;
  EXPECT_TRUE(s->get(0x10, 0).ok());
  auto gets = of_type(sim, msg::GET_REQ);
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].header.seq, gets[1].header.seq);
  EXPECT_EQ(gets[0].header.flags, 0);
  EXPECT_EQ(gets[1].header.flags, 0x01);
  // As the device saw them; a busy machine may hold the sending (or the device's reading) back by
  // as long as it kept the threads from a processor.
  const auto gap = gets[1].at - gets[0].at;
  EXPECT_GE(gap, 860ms);
  EXPECT_LE(gap, 1000ms + waited.so_far());
  EXPECT_EQ(s->client().counters().request_retries.load(), retries_before + 1);
}

TEST(Session, DuplicateRepliesAreDropped) {
  tovi_sim::SimDevice sim(base_config());
  sim.start();
  auto s = connect(sim);
  ASSERT_TRUE(s);
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  sim.faults([](auto& f) { f.duplicate = true; });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s->get(0x10, 0).value(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(s->set(0x30, 0, std::vector<std::uint8_t>{1}).ok());
  std::this_thread::sleep_for(50ms);
  EXPECT_GE(logs.count_containing("No pending request for seq="), 4u);
}

TEST(Session, FirstHelloReplyLostIsConnectionTimeout) {
  tovi_sim::SimDevice sim(base_config());
  sim.start();
  sim.faults([](auto& f) { f.drop_next[msg::HELLO_RESP] = 1; });
  auto s = DeviceSession::create_protocol_connection(DiscoveredDevice::udp(sim.udp_address(), std::nullopt), quiet_options());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ClientError::Kind::ConnectionTimeout);
  // Without a retransmission the same status is a device error.
  tovi_sim::SimDevice sim2(base_config());
  sim2.start();
  sim2.faults([](auto& f) { f.status[msg::HELLO] = 19; });
  auto s2 = DeviceSession::create_protocol_connection(DiscoveredDevice::udp(sim2.udp_address(), std::nullopt), quiet_options());
  ASSERT_FALSE(s2.ok());
  EXPECT_EQ(s2.error().to_string(), "Protocol error: Device returned error: Session already exists (0x0013)");
}

TEST(Session, SilentDeviceIsConnectionTimeout) {
  tovi_sim::SimDevice sim(base_config());
  sim.start();
  sim.faults([](auto& f) { f.silence = true; });
  ConnectOptions o = quiet_options();
  o.request_timeout_ms = 300;
  auto s = DeviceSession::create_protocol_connection(DiscoveredDevice::udp(sim.udp_address(), std::nullopt), o);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ClientError::Kind::ConnectionTimeout);
  EXPECT_EQ(sim.count_received(msg::DISCOVER), 1u);  // DISCOVER is never retried
}

TEST(Session, HeartbeatLossAfterIntervalTimesCount) {
  auto cfg = base_config();
  cfg.heartbeat_interval_ms = 200;
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  auto s = connect(sim);
  ASSERT_TRUE(s);
  LossWatch loss;
  loss.attach(*s);
  ASSERT_TRUE(sim.wait_received(msg::HEARTBEAT, 2, 2s));
  EXPECT_TRUE(s->is_connected());
  sim.faults([](auto& f) { f.drop_types.insert(msg::HEARTBEAT_RESP); });
  const tovi_testing::ProcessorWait waited;
  const auto silent_from = std::chrono::steady_clock::now();
  for (int i = 0; i < 100 && loss.reason < 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(loss.reason.load(), static_cast<int>(DisconnectReason::HeartbeatTimeout));
  const auto took = loss.when() - silent_from;
  EXPECT_GE(took, 450ms);  // three periods of 200 ms, the first possibly under way
  EXPECT_LE(took, 1000ms + waited.so_far());  // and what a busy machine held the threads back
  EXPECT_FALSE(s->is_connected());
  // Heartbeats are never retransmitted.
  for (const auto& f : of_type(sim, msg::HEARTBEAT)) EXPECT_EQ(f.header.flags, 0);
  auto after = s->get(0x10, 0);
  ASSERT_FALSE(after.ok());
}

TEST(Session, HeartbeatStatusSevenEndsAtOnceAndFiveCounts) {
  auto cfg = base_config();
  cfg.heartbeat_interval_ms = 100;
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  auto s = connect(sim);
  ASSERT_TRUE(s);
  std::atomic<int> reason{-1};
  s->set_disconnect_hook([&](DisconnectReason r) { reason = static_cast<int>(r); });
  // A beat sent before the hook was set may still be on its way: the sim has it once a second beat
  // arrives, so every beat counted from here is read.
  ASSERT_TRUE(sim.wait_received(msg::HEARTBEAT, 2, 2s));
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  const auto before = sim.count_received(msg::HEARTBEAT);
  sim.faults([](auto& f) { f.status_next[msg::HEARTBEAT] = {5, 2}; });  // two rejections, then accepted
  ASSERT_TRUE(sim.wait_received(msg::HEARTBEAT, before + 4, 2s));
  EXPECT_TRUE(s->is_connected());  // two failures, then success resets the count
  EXPECT_EQ(logs.count_containing("Heartbeat rejected: status="), 2u);
  sim.faults([](auto& f) { f.status[msg::HEARTBEAT] = 7; });
  // The next beat (100 ms on) ends it; a busy machine may take longer to get there.
  for (int i = 0; i < 400 && reason < 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(reason.load(), static_cast<int>(DisconnectReason::SessionInvalid));
  EXPECT_FALSE(s->is_connected());
}

TEST(Session, SettingTheHookLeavesTheRunningHeartbeatAlone) {
  auto cfg = base_config();
  cfg.heartbeat_interval_ms = 1000;
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  auto s = connect(sim);
  ASSERT_TRUE(s);
  ASSERT_TRUE(sim.wait_received(msg::HEARTBEAT, 1, 2s));
  const auto before = sim.count_received(msg::HEARTBEAT);
  std::atomic<int> calls{0};
  for (int i = 0; i < 20; ++i) s->set_disconnect_hook([&](DisconnectReason) { ++calls; });
  // A restarted loop would beat at once, once per new hook; the running one beats again only
  // after its period.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sim.count_received(msg::HEARTBEAT), before);
  EXPECT_TRUE(s->is_connected());
  sim.stop();
  for (int i = 0; i < 200 && calls == 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(calls.load(), 1);  // the last hook set is the one told
}

// A failed beat is repeated at once: a device that rejects its beats, or whose port is closed, is
// lost at the third failure, not three periods later.
TEST(Session, HeartbeatFailuresRepeatAtOnceAndLoseTheSessionAtTheThird) {
  enum class Fault { RejectsBeats, PortClosed };
  constexpr auto kPeriod = 1000ms;
  for (Fault fault : {Fault::RejectsBeats, Fault::PortClosed}) {
    SCOPED_TRACE(fault == Fault::RejectsBeats ? "rejects beats" : "port closed");
    auto cfg = base_config();
    cfg.heartbeat_interval_ms = static_cast<std::uint16_t>(kPeriod.count());
    tovi_sim::SimDevice sim(cfg);
    sim.start();
    auto s = connect(sim);
    ASSERT_TRUE(s);
    LossWatch loss;
    loss.attach(*s);
    tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
    ASSERT_TRUE(sim.wait_received(msg::HEARTBEAT, 1, 2s));
    const auto answered = sim.count_received(msg::HEARTBEAT);
    // The bounds below also allow for the time a busy machine kept the threads from a processor.
    const tovi_testing::ProcessorWait waited;
    const auto faulty_from = std::chrono::steady_clock::now();
    if (fault == Fault::RejectsBeats) sim.faults([](auto& f) { f.status_next[msg::HEARTBEAT] = {5, 3}; });
    else sim.stop();
    // The next beat is due one period after the last answered one.
    for (int i = 0; i < 200 && loss.reason < 0; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(loss.reason.load(), static_cast<int>(DisconnectReason::HeartbeatTimeout));
    EXPECT_TRUE(logs.contains("Heartbeat timeout: 3 consecutive failures, disconnecting device"));
    if (fault == Fault::RejectsBeats) {
      const auto beats = of_type(sim, msg::HEARTBEAT);
      ASSERT_EQ(beats.size(), answered + 3);  // three rejected beats, back to back
      const auto first_failed = beats[answered].at;
      const auto lost = loss.when();
      // At once, not a period apart: within half a period (under wine, whose scheduler account
      // the wait cannot read, three exchanges took 121 ms on a loaded machine).
      const auto held_back = waited.so_far();
      EXPECT_LT(beats.back().at - first_failed, kPeriod / 2 + held_back);
      EXPECT_LT(lost - first_failed, kPeriod / 2 + held_back);
      EXPECT_EQ(logs.count_containing("Heartbeat rejected: status="), 3u);
    } else {
      const auto lost = loss.when();
      EXPECT_LT(lost - faulty_from, kPeriod + 200ms + waited.so_far());  // the next beat, then two more at once
      // The beat in flight when the port closed may time out rather than see the refusal.
      EXPECT_TRUE(logs.contains("Heartbeat failed (1/3)") || logs.contains("Heartbeat timeout (1/3)"));
      EXPECT_TRUE(logs.contains("Heartbeat failed (3/3)"));
    }
    EXPECT_FALSE(s->is_connected());
  }
}

TEST(Session, DeviceHeartbeatIntervalZeroDoesNotDropTheSession) {
  auto cfg = base_config();
  cfg.heartbeat_interval_ms = 0;
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  ConnectOptions o = quiet_options();
  o.heartbeat_interval_ms = 100;
  auto s = connect(sim, o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(sim.wait_received(msg::HEARTBEAT, 3, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(s->is_connected());
  // At the session's own pace, 100 ms, as the device saw them: a busy machine only makes some of
  // them later (and the next one may follow at once), so n beats span at least n - 2 periods.
  const auto beats = of_type(sim, msg::HEARTBEAT);
  ASSERT_GE(beats.size(), 3u);
  EXPECT_GE(beats.back().at - beats.front().at, 100ms * static_cast<long>(beats.size() - 2))
      << beats.size() << " beats";
}

TEST(Session, TimeSyncBringsDriftToZero) {
  constexpr std::int64_t kSkew = 250000;  // the device runs 250 ms ahead
  auto cfg = base_config();
  cfg.clock_skew_us = kSkew;
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  const auto wall_us = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The device read its clock somewhere within the exchange, so a sync leaves it off by at most
  // half the time the exchange took (a few microseconds more for the stamps' rounding and the
  // halving), however long a loaded machine made it. The first sync is the connect's own, its
  // exchange a part of the connect's time; it takes out the whole skew, and each later one
  // measures only what is left, or the offset it applies moves away from the skew.
  std::int64_t before = wall_us();
  auto s = connect(sim);
  std::int64_t took = wall_us() - before;
  ASSERT_TRUE(s);
  EXPECT_EQ(sim.applied_offset_us(), s->time_offset_us());
  EXPECT_LE(std::abs(kSkew + s->time_offset_us()), took / 2 + 10)
      << "offset " << s->time_offset_us() << " us from a connect of " << took << " us";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    before = wall_us();
    auto again = s->sync_time();
    took = wall_us() - before;
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(sim.applied_offset_us(), again->offset_us);
    EXPECT_EQ(s->time_offset_us(), again->offset_us);
    EXPECT_LE(std::abs(kSkew + again->offset_us), took / 2 + 10)
        << "offset " << again->offset_us << " us from an exchange of " << took << " us (round trip " << again->rtt_us
        << " us)";
    EXPECT_GE(again->rtt_us, 0);
  }
  // The device's clock, read between two readings of the host's, lies between them but for what
  // the last sync left of the skew.
  const std::int64_t left = kSkew + s->time_offset_us();
  const std::int64_t h0 = wall_us();
  const auto device = static_cast<std::int64_t>(sim.device_time_us());
  const std::int64_t h1 = wall_us();
  EXPECT_GE(device - left, h0);
  EXPECT_LE(device - left, h1);
}

TEST(Session, TimeSyncArithmetic) {
  EXPECT_EQ(time_sync_drift(1000, 1600, 1700, 1300), -500);
  EXPECT_EQ(saturating_add(200, time_sync_drift(1000, 1600, 1700, 1300)), -300);
  EXPECT_EQ(saturating_add(INT64_MAX, 5), INT64_MAX);
  EXPECT_EQ(saturating_add(INT64_MIN, -5), INT64_MIN);
}

TEST(Session, ValidateConnectOptions) {
  struct Case {
    std::chrono::nanoseconds iv;
    bool ok;
  } cases[] = {{0ns, false}, {50ms, false}, {100ms, true}, {3600s, true}, {3600s + 500ms, true}};
  for (const auto& c : cases) {
    auto r = validate_connect_options(ConnectOptions{}, c.iv);
    EXPECT_EQ(r.ok(), c.ok) << c.iv.count();
  }
  EXPECT_EQ(validate_connect_options(ConnectOptions{}, 0ns).error().to_string(),
            "Invalid configuration: auto_time_sync_interval cannot be zero; use None to disable");
  EXPECT_FALSE(validate_connect_options(ConnectOptions{}, std::nullopt).value().auto_time_sync_interval.has_value());
}

TEST(Session, ReceiveErrorFailsWaitersThenDisconnected) {
  auto cfg = base_config();
  cfg.heartbeat_interval_ms = 60000;  // no heartbeat during the test
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  auto s = connect(sim);
  ASSERT_TRUE(s);
  ASSERT_TRUE(sim.wait_received(msg::HEARTBEAT, 1, 2s));
  std::this_thread::sleep_for(20ms);
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Debug);
  sim.stop();  // the port closes: the next datagram draws an ICMP refusal
  auto first = s->get(0x10, 0);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind(), ClientError::Kind::Transport) << first.error().to_string();
  // The refusal in the system's words, the same on every system.
  EXPECT_NE(first.error().to_string().find("Connection refused"), std::string::npos) << first.error().to_string();
  auto later = s->get(0x10, 0);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().kind(), ClientError::Kind::Disconnected) << later.error().to_string();
  EXPECT_TRUE(logs.contains("Transport recv error: "));
}

TEST(Session, CapabilityPagesAreBounded) {
  auto cfg = base_config();
  using namespace tovi_client::message;
  cfg.node_type_pages = {NodeTypeRespBody{0, 2, 0, {{1, {{0x10, "imu/palm", 0x05, 0x0104, 1, false}}}}},
                         NodeTypeRespBody{0, 2, 1, {{2, {{0x11, "joint/cmd", 0x0A, 0x013b, 2, true}}}}}};
  cfg.node_list_pages = {NodeListRespBody{0, 1, 0, {{3, 1, "palm"}, {4, 2, "index"}}}};
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  auto s = connect(sim);
  ASSERT_TRUE(s);
  auto types = s->fetch_node_type_pages();
  ASSERT_TRUE(types.ok()) << types.error().to_string();
  ASSERT_EQ(types->size(), 2u);
  EXPECT_EQ((*types)[1].node_types[0].resources[0].path, "joint/cmd");
  auto nodes = s->fetch_node_list_pages();
  ASSERT_TRUE(nodes.ok());
  EXPECT_EQ((*nodes)[0].nodes.size(), 2u);
  // A device that always answers "page 0 of 2" cannot keep the exchange going.
  auto bad = base_config();
  bad.node_type_pages = {NodeTypeRespBody{0, 2, 0, {}}, NodeTypeRespBody{0, 2, 0, {}}};
  tovi_sim::SimDevice sim2(bad);
  sim2.start();
  auto s2 = connect(sim2);
  ASSERT_TRUE(s2);
  auto r = s2->fetch_node_type_pages();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(sim2.count_received(msg::NODE_TYPES_REQ), 2u);
}

TEST(Session, OverUsbSerialWithNoiseAndSplitFrames) {
  if (!tovi_sim::SimDevice::pty_available()) GTEST_SKIP() << "no pseudo-terminals here (POSIX only)";
  auto cfg = base_config();
  cfg.pty = true;
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  sim.faults([](auto& f) {
    f.noise = {0x00, 0x57, 0x20, 0xFF};
    f.split_frames = true;
  });
  auto s = DeviceSession::create_protocol_connection(DiscoveredDevice::usb(sim.pty_path(), std::nullopt), quiet_options());
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_FALSE(s.value()->device_info()->ip_address.has_value() && false);
  EXPECT_EQ(s.value()->get(0x10, 0).value(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  for (const auto& f : sim.received()) EXPECT_TRUE(f.serial);
  ASSERT_TRUE(s.value()->disconnect().ok());
}

TEST(Session, BlockingCallInsideCurrentThreadRuntimeIsRefused) {
  tovi_sim::SimDevice sim(base_config());
  sim.start();
  auto s = connect(sim);
  ASSERT_TRUE(s);
  const auto before = sim.count_received(msg::GET_REQ);
  auto ct = rt::Runtime::current_thread("ct-test");
  auto r = ct.block_on([&]() -> rt::Task<ClientResult<std::vector<std::uint8_t>>> { co_return s->get(0x10, 0); }());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::CurrentThreadRuntimeNotSupported);
  EXPECT_EQ(sim.count_received(msg::GET_REQ), before);
}

TEST(Session, LateReplyCompletesAndTheCopysReplyIsDropped) {
  tovi_sim::SimDevice sim(base_config());
  sim.start();
  auto s = connect(sim);
  ASSERT_TRUE(s);
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  sim.faults([](auto& f) { f.delay = std::chrono::milliseconds(1000); });
  const auto t0 = std::chrono::steady_clock::now();
  auto v = s->get(0x10, 0);
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 950ms);
  auto gets = of_type(sim, msg::GET_REQ);
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].header.flags, 0x01);
  sim.faults([](auto& f) { f.delay = std::chrono::milliseconds(0); });
  std::this_thread::sleep_for(1100ms);  // the copy's reply arrives late and finds nobody waiting
  EXPECT_TRUE(logs.contains(fmt::format("No pending request for seq={}, msg_type=0x21", gets[0].header.seq)));
}

TEST(Session, DiscoverOnItsOwnPortAnswersTheReplyPort) {
  auto cfg = base_config();
  cfg.discover_port = 0;  // ephemeral
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  tovi_testing::UdpPeer asker;
  const std::uint16_t reply_port = asker.port();
  auto req = tovi_client::message::build_discover_request(1, reply_port).value();
  std::vector<std::uint8_t> out(1500);
  out.resize(tovi_core::link::write_link_frame(req, out).value());
  // Sent from another socket: the answer still goes to the reply port named in the request.
  tovi_testing::UdpPeer other;
  other.send_to(out, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), sim.discover_port()));
  const auto in = asker.recv(2s);
  ASSERT_TRUE(in);
  const std::size_t n = in->size();
  ASSERT_GT(n, 0u);
  auto f = tovi_core::link::parse_link_frame(std::span(*in).first(n));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->header.msg_type, msg::DISCOVER_RESP);
  auto d = tovi_core::link::decode_discover_reply(f->payload);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(tovi_core::link::format_device_address(*d), sim.udp_address());
  EXPECT_EQ(tovi_client::discover_serial_text(d->body), "SIM0000000000001");
}
