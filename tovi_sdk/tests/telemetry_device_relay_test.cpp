// The device-side telemetry relays of a simulated hand connected through the real manager on
// 127.0.0.1, telemetry started in a child process (once per process) with its own HOME; what
// the relays report is read back from the queue files.
#ifndef _WIN32  // each case runs in a child process (run_child)
#include <fstream>
#include <set>

#include "manager_fixture.hpp"
#include "telemetry_fixture.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_sdk/telemetry/code_feeds.hpp"
#include "tovi_sdk/telemetry/telemetry.hpp"
#include "tovi_sim/code_streams.hpp"
#include "tovi_sim/telemetry_resources.hpp"

namespace tovi_sdk::telemetry {
namespace {

using namespace telemetry_test;
using namespace std::chrono_literals;
using tovi_sim::SimSubRecord;
namespace json = tovi_core::codec::json;

fs::path queue_of(const fs::path& home) { return home / ".tovi" / "telemetry" / "sdk" / "queue"; }

// Returns the "payload" object of each queued event with that name, in queue file order. An event
// whose properties do not parse, or that has no payload, is left out, so the size checks in the
// tests also catch a malformed report.
std::vector<json::Value> payloads(const fs::path& home, const std::string& event) {
  std::vector<json::Value> out;
  for (const auto& e : all_events(queue_of(home))) {
    if (e.event != event) continue;
    auto v = json::parse(e.properties);
    if (v && v->find("payload")) out.push_back(*v->find("payload"));
  }
  return out;
}
// Counts by name alone and reads the queue directory afresh on each call, so a child can poll it
// while telemetry is still writing.
std::size_t count(const fs::path& home, const std::string& event) {
  std::size_t n = 0;
  for (const auto& e : all_events(queue_of(home))) n += e.event == event ? 1 : 0;
  return n;
}

// A hand with "hms_codes" and the telemetry resources, connected in the child.
struct RelayHand {
  explicit RelayHand(const tovi_sim::TelemetryResources& res) {
    tovi_sim::ManagerGloveOptions o;
    o.device_type = 2;
    o.device_mode = 0;  // 1 and 2 keep device events out of telemetry
    tovi_sim::add_code_resources(o, {.hms_codes = true});
    tovi_sim::add_telemetry_resources(o, res);
    // The callback copies the simulator's configuration into cfg. The feeder on the next line
    // takes both the simulator and cfg, so it has to be made after sim.
    sim = std::make_unique<mgr_test::GloveSim>(o, [this](tovi_sim::SimConfig& c) { cfg = c; }, mgr_test::unique("TLR"));
    feed = std::make_unique<tovi_sim::FrameFeeder>(*sim->sim, cfg);
  }
  // Connects by address with link discovery off. False means the manager refused or timed out, and
  // dev then stays empty, so callers must stop before using it.
  bool connect() {
    mgr_test::link_discovery_off();
    auto d = manager::SdkManager::global().connect(manager::ByAddress{sim->address()}, mgr_test::unique("tlr"),
                                                   mgr_test::quick_options());
    if (!d) return false;
    dev.emplace(std::move(d).value());
    return true;
  }
  tovi_sim::SimConfig cfg;
  std::unique_ptr<mgr_test::GloveSim> sim;
  std::unique_ptr<tovi_sim::FrameFeeder> feed;
  // Declared last so that it is destroyed first: the device goes away while the simulator and
  // feeder it talks to still exist.
  std::optional<device::ToviDevice> dev;
};

void start() { start_telemetry(telemetry_config()); }

// The child's telemetry log lines, written to <home>/log when the child's body ends.
struct RelayLog {
  explicit RelayLog(fs::path home) : path(std::move(home) / "log") {}
  // The bodies declare the log before the hand, so the hand is destroyed first and its closing
  // lines are still captured here. The child ends through _Exit after its body returns, which is
  // why the file is written by a local's destructor and not by a static one.
  ~RelayLog() {
    std::ofstream out(path);
    for (const auto& l : logs.lines()) {
      if (l.find("telemetry") != std::string::npos) out << l << "\n";
    }
  }
  fs::path path;
  tovi_sim::LogCapture logs{tovi_core::log::LogLevel::Debug};
};
std::string log_of(const fs::path& home) { return tovi_testing::read_all(home / "log"); }

// One record with fixed time and active minutes, so the parent can check for 5000 and 42. Bit 0 of
// the flags marks a continuation and is set from `cont`; `flags` adds other bits, such as 0x08 for
// important.
SimSubRecord rec(std::uint16_t id, std::uint8_t seq, bool cont, std::uint8_t node = 1, std::uint8_t flags = 0) {
  return {.ts_ms = 5000, .node_id = node, .active_min = 42, .event_id = id, .seq = seq,
          .flags = static_cast<std::uint8_t>(flags | (cont ? 1 : 0)), .payload = std::vector<std::uint8_t>(12, 0xAB)};
}
SimSubRecord soft_hit(std::uint8_t node, float iq) {
  auto r = rec(0x0002, 0, false, node);
  r.payload = tovi_sim::soft_limit_payload(iq, 0.5f);
  return r;
}
// Builds one packet of n hits. The node ids run from 1 to 20 and start over, and the currents rise
// by one from 1.0, so hit 21 is node 1 again with 21.0.
std::vector<std::uint8_t> soft_hits(std::size_t n) {
  std::vector<SimSubRecord> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(soft_hit(static_cast<std::uint8_t>(1 + i % 20), 1.0f + i));
  return tovi_sim::telemetry_events(v);
}

// Selftests and soft-limit hits from the hand's event stream, bad packets among them.
TELEMETRY_CHILD(relay_selftests_and_soft_limit_hits) {
  const fs::path home = child_home();
  RelayLog log(home);
  auto& logs = log.logs;
  start();
  RelayHand hand({});
  if (!hand.connect()) return 2;
  // Nothing is sent before the subscription exists, so the first packet has a receiver. Each
  // failed step returns its own exit code, which the parent prints with the log.
  if (!hand.feed->wait_subscribed("telemetry/events", 3s)) return 3;
  // An all-ones time stands for a clock that is not synced; the parent expects no occurred_at_ms
  // for this event.
  auto unsynced = rec(0xFF02, 3, false, 4);
  unsynced.ts_ms = ~0ull;
  // Node 1 sends a whole 0xFF04 event (7, 8, 9), node 2 one with a gap (7, 8, 10) that is dropped.
  // Node 3's 0xFF01 is flagged synthesized and only logged, 0x0001 is known but is no self-test,
  // and 0x0003 is unknown. With the unsynced 0xFF02, two self-tests come out of ten records.
  hand.feed->send("telemetry/events",
                  tovi_sim::telemetry_events({rec(0xFF04, 7, false, 1, 0x08), rec(0xFF04, 8, true), rec(0xFF04, 9, true),
                                              rec(0xFF04, 7, false, 2), rec(0xFF04, 8, true, 2), rec(0xFF04, 10, true, 2),
                                              rec(0xFF01, 1, false, 3, 0x04), rec(0x0001, 1, false), rec(0x0003, 1, false),
                                              unsynced}));
  // Bad samples are dropped whole: 33 bytes, and a byte string claiming more than it holds.
  std::vector<std::uint8_t> odd = tovi_sim::postcard_varint(33);
  // The length prefix 33 takes one byte, so 34 bytes in all make a well-formed byte string. The
  // packet fails only later, because 33 is not a multiple of the 32-byte record.
  odd.resize(34, 0);
  hand.feed->send("telemetry/events", odd);
  // The prefix 0x40 claims 64 bytes but two follow, so the outer decoding already fails.
  hand.feed->send("telemetry/events", {0x40, 1, 2});
  // One hit short of the 128 that make a batch, so no report may appear yet.
  hand.feed->send("telemetry/events", soft_hits(127));
  hand.feed->send("telemetry/events", tovi_sim::telemetry_events({rec(0xFF01, 0, false, 9)}));  // a marker
  // The marker travels behind the 127 hits on the same stream. Once it is queued as the third
  // self-test, the hits have been handled too, and the count written next is meaningful without a
  // fixed sleep.
  if (!tovi_testing::eventually([&] { return count(home, "status.device_selftest") >= 3; }, 6s)) return 4;
  std::ofstream(home / "after127") << count(home, "status.joint_softlimit");
  hand.feed->send("telemetry/events", soft_hits(1));
  if (!tovi_testing::eventually([&] { return count(home, "status.joint_softlimit") >= 1; }, 6s)) return 5;
  (void)hand.dev->disconnect();
  const std::string end = "[telemetry] 设备埋点流结束";
  // The closing line with the totals is logged after the disconnect; waiting for it gets it into
  // the log file the parent reads.
  return tovi_testing::eventually([&] { return logs.contains(end); }, 3s) ? 0 : 6;
}

TEST(DeviceTelemetryRelay, AssemblesReportsSelftestsAndBatchesSoftLimitHits) {
  tovi_testing::TempDir home;
  auto r = run_child(home.path(), {{"TOVI_TELEMETRY_NO_UPLOAD", "1"}}, relay_selftests_and_soft_limit_hits);
  ASSERT_EQ(r.status, 0) << r.err << log_of(home.path());
  EXPECT_EQ(tovi_testing::read_all(home.path() / "after127"), "0");

  auto self = payloads(home.path(), "status.device_selftest");
  ASSERT_EQ(self.size(), 3u);
  const json::Value& ff04 = self[0];
  EXPECT_EQ(ff04.find("event_id")->text, "65284");
  // Three records carry 36 payload bytes, but a 0xFF04 event is 28 bytes long: 12 + 12 + the first
  // 4 of the last record.
  EXPECT_EQ(ff04.find("data_len")->text, "28");
  EXPECT_EQ(ff04.find("node_id")->text, "1");
  EXPECT_EQ(ff04.find("active_min")->text, "42");
  EXPECT_EQ(ff04.find("occurred_at_ms")->text, "5000");
  EXPECT_EQ(ff04.find("important")->type, json::Value::Type::Bool);
  EXPECT_TRUE(ff04.find("important")->boolean);
  const json::Value& ff02 = self[1];
  EXPECT_EQ(ff02.find("event_id")->text, "65282");
  EXPECT_EQ(ff02.find("data_len")->text, "12");
  const json::Value* at = ff02.find("occurred_at_ms");
  EXPECT_TRUE(at == nullptr || at->is_null());
  EXPECT_EQ(self[2].find("node_id")->text, "9");

  auto soft = payloads(home.path(), "status.joint_softlimit");
  ASSERT_EQ(soft.size(), 1u);
  // The 127 early hits and the single later one arrive as one report, not as two.
  EXPECT_EQ(soft[0].find("count")->text, "128");
  EXPECT_EQ(count(home.path(), "error.code_count_report"), 0u);

  const std::string log = log_of(home.path());
  EXPECT_NE(log.find("[telemetry] 设备埋点已挂载 contract=v1 上报=云端"), std::string::npos) << log;
  EXPECT_NE(log.find("[telemetry] 设备埋点事件流一包 33 字节, 不是 32 的整数倍, 整包丢弃"), std::string::npos) << log;
  EXPECT_NE(log.find("[telemetry] 设备埋点事件流外层 postcard 解码失败, 整包丢弃"), std::string::npos) << log;
  EXPECT_NE(log.find("设备事件不上报 node=3 id=0xFF01 seq=1 12 字节 重要=false 合成=true"), std::string::npos) << log;
  // 10 + 128 + 1 records; 2 self-tests, 128 hits and the marker reported.
  EXPECT_NE(log.find("[telemetry] 设备埋点流结束, 收 139 条报 131 条 丢 DropCounts { orphan_continuation: 0, "
                     "seq_gap: 1, replaced_incomplete: 0, unknown_event: 1, lagged_partial: 0 }"),
            std::string::npos)
      << log;
}

// The same stream with device telemetry switched off: only the log hears of it.
TELEMETRY_CHILD(relay_with_device_telemetry_off) {
  const fs::path home = child_home();
  RelayLog log(home);
  auto& logs = log.logs;
  start();
  // The table holds a nonzero counter, so with the switch off a report would have something to
  // say; its absence is due to the switch.
  RelayHand hand({.code_counts = tovi_sim::code_count_table(600, 60, {{0x2001, 3}})});
  if (!hand.connect()) return 2;
  if (!hand.feed->wait_subscribed("telemetry/events", 3s)) return 3;
  hand.feed->send("telemetry/events", tovi_sim::telemetry_events({rec(0xFF01, 0, false)}));
  hand.feed->send("telemetry/events", soft_hits(128));
  // One self-test and 128 hits make 129 log lines, so this waits until the relay has handled every
  // record.
  if (!tovi_testing::eventually([&] { return logs.count_containing("设备事件不上报") >= 129; }, 5s)) return 4;
  // The table is still read with the switch on; only the reporting is suppressed.
  if (!tovi_testing::eventually(
          [&] { return hand.sim->requests(tovi_core::link::msg::GET_REQ, "telemetry/code_counts") >= 1; }, 3s)) {
    return 5;
  }
  // The collector's 2 s tick has written whatever was tracked.
  std::this_thread::sleep_for(2500ms);
  return logs.contains("上报=关闭, 事件只进日志") ? 0 : 6;
}

TEST(DeviceTelemetryRelay, DisableSwitchKeepsEveryDeviceReportOut) {
  tovi_testing::TempDir home;
  auto r = run_child(home.path(), {{"TOVI_TELEMETRY_NO_UPLOAD", "1"}, {"TOVI_DEVICE_TELEMETRY_DISABLE", "1"}},
                     relay_with_device_telemetry_off);
  ASSERT_EQ(r.status, 0) << r.err << log_of(home.path());
  // Proves that telemetry itself ran and wrote its queue. Without it, the zero counts below would
  // also pass if nothing had started.
  EXPECT_GE(count(home.path(), "behavior.connect_open"), 1u);
  for (const char* e : {"status.device_selftest", "status.joint_softlimit", "error.code_count_report"}) {
    EXPECT_EQ(count(home.path(), e), 0u) << e;
  }
}

// The code counters read once at the connect and once a second after a burst of triggers.
TELEMETRY_CHILD(relay_code_counts) {
  const fs::path home = child_home();
  RelayLog log(home);
  start();
  RelayHand hand({.code_counts = tovi_sim::code_count_table(600, 125, {{0x2001, 3}, {0x2002, 1}})});
  if (!hand.connect()) return 2;
  // The relay's reads of the table: a request the link sent again (its reply came late on a busy
  // machine, or not at all) is the same read.
  const auto gets = [&] {
    std::set<std::uint32_t> reads;
    for (const auto& r : hand.sim->sim->requests()) {
      if (r.msg_type == tovi_core::link::msg::GET_REQ && r.path == "telemetry/code_counts") reads.insert(r.seq);
    }
    return reads.size();
  };
  // Both counters are new at the first read, so one read gives two reports. The read count is
  // checked before any trigger is sent.
  if (!tovi_testing::eventually([&] { return count(home, "error.code_count_report") >= 2; }, 6s)) return 3;
  if (gets() != 1) return 4;
  // Only 0x2002 changes, from 1 to 2. The new table is in place before the triggers, so the read
  // they cause finds it.
  if (!tovi_sim::set_resource_value(*hand.sim->sim, hand.cfg, "telemetry/code_counts",
                                    tovi_sim::code_count_table(720, 125, {{0x2001, 3}, {0x2002, 2}}))) {
    return 5;
  }
  if (!hand.feed->wait_subscribed("hms_codes", 3s)) return 6;
  // Three newly active codes within a second: three triggers, one read a second later.
  for (std::uint16_t c : {0x7771, 0x7772, 0x7773}) {
    // Each frame replaces the code of the one before, so each brings a newly active code. At 100
    // ms apart all three fall within the one-second wait.
    hand.feed->send("hms_codes", tovi_sim::hms_codes_frame({.seq = c, .power_on_total_s = 600, .codes = {{4, c}}}));
    std::this_thread::sleep_for(100ms);
  }
  if (!tovi_testing::eventually([&] { return gets() >= 2; }, 3s)) return 7;
  // Longer than the one-second wait, so an extra read caused by the second or third trigger would
  // be counted in the file below.
  std::this_thread::sleep_for(1500ms);
  std::ofstream(home / "gets") << gets();
  if (!tovi_testing::eventually([&] { return count(home, "error.code_count_report") >= 3; }, 6s)) return 8;
  // Disconnecting removes the entry, which closes the relay's trigger.
  (void)hand.dev->disconnect();
  const std::string sn = hand.sim->serial;
  return tovi_testing::eventually([&] { return !code_count_registry().get(sn); }, 3s) ? 0 : 9;
}

TEST(CodeCountRelay, ReportsChangedCountersOnceATriggerBurst) {
  tovi_testing::TempDir home;
  auto r = run_child(home.path(), {{"TOVI_TELEMETRY_NO_UPLOAD", "1"}}, relay_code_counts);
  ASSERT_EQ(r.status, 0) << r.err << log_of(home.path());
  EXPECT_EQ(tovi_testing::read_all(home.path() / "gets"), "2");
  auto reports = payloads(home.path(), "error.code_count_report");
  ASSERT_EQ(reports.size(), 3u);
  struct Want {
    const char* code;
    const char* count;
    const char* active_min;
  };
  // The third report carries the new total 2, not the increase of 1, and the unchanged 0x2001 is
  // not repeated. Minutes are whole: 600 s gives 10, 720 s gives 12, and the start at 125 s gives
  // 2.
  const Want want[] = {{"01-00-2001", "3", "10"}, {"01-00-2002", "1", "10"}, {"01-00-2002", "2", "12"}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].find("error_code")->text, want[i].code);
    EXPECT_EQ(reports[i].find("count")->text, want[i].count);
    EXPECT_EQ(reports[i].find("active_min")->text, want[i].active_min);
    EXPECT_EQ(reports[i].find("count_start_min")->text, "2");
  }
}

}  // namespace
}  // namespace tovi_sdk::telemetry
#endif
