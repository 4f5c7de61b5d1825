// Reassembly of device event records, the report rules and the counter table.
#include <cstdlib>

#include <gtest/gtest.h>

#include "tovi_sdk/telemetry/device_source.hpp"
#include "tovi_core/platform/system.hpp"

namespace tovi_sdk::telemetry {
namespace {

namespace te = tovi_core::schemas::handwrite::telemetry_event;

// The fill byte tells the records' payloads apart after assembly.
SubRecord rec(std::uint16_t id, std::uint8_t seq, bool cont, std::uint8_t node = 1, std::uint8_t fill = 0) {
  SubRecord r;
  r.ts_ms = 1234;
  r.node_id = node;
  r.active_min = 77;
  r.event_id = id;
  r.seq = seq;
  r.flags = cont ? te::FLAG_CONTINUATION : 0;
  r.payload.fill(fill);
  return r;
}

TEST(DeviceEventAssembler, ThreeRecordEventAssemblesWithFirstHeader) {
  DeviceEventAssembler a;
  auto first = rec(0xFF04, 7, false, 1, 0xA1);
  // Set on the first record only; the finished event must still be important, since its header
  // comes from that record.
  first.flags |= te::FLAG_IMPORTANT;
  EXPECT_FALSE(a.push(first));
  EXPECT_FALSE(a.push(rec(0xFF04, 8, true, 1, 0xB2)));
  auto ev = a.push(rec(0xFF04, 9, true, 1, 0xC3));
  ASSERT_TRUE(ev);
  // The last record gives only 4 of its 12 bytes: index 12 opens the second payload, and index 27
  // is the fourth byte of the third.
  EXPECT_EQ(ev->data.size(), 28u);
  EXPECT_EQ(ev->data[0], 0xA1);
  EXPECT_EQ(ev->data[12], 0xB2);
  EXPECT_EQ(ev->data[27], 0xC3);
  EXPECT_EQ(ev->seq, 7);
  EXPECT_EQ(ev->event_id, 0xFF04);
  EXPECT_EQ(ev->active_min, 77u);
  EXPECT_TRUE(ev->important);
  EXPECT_FALSE(ev->synthesized);
  EXPECT_EQ(a.drops(), DropCounts{});
}

TEST(DeviceEventAssembler, DropReasonsAreCounted) {
  struct Case {
    const char* what;
    std::vector<SubRecord> records;
    DropCounts want;
  };
  // Expected counts stand in the order orphan, gap, replaced, unknown, lagged. Sequence numbers
  // are 8 bits wide, so 0 after 255 is no gap. Each node has its own slot: node 2's start does not
  // disturb node 1's open event, and an event still open at the end is no drop.
  const std::vector<Case> cases = {
      {"seq gap", {rec(0xFF04, 7, false), rec(0xFF04, 8, true), rec(0xFF04, 10, true)}, {0, 1, 0, 0, 0}},
      {"orphan", {rec(0xFF03, 3, true)}, {1, 0, 0, 0, 0}},
      {"replaced", {rec(0xFF03, 1, false), rec(0xFF03, 5, false)}, {0, 0, 1, 0, 0}},
      {"unknown", {rec(0x0003, 0, false)}, {0, 0, 0, 1, 0}},
      {"seq wraps", {rec(0xFF03, 255, false), rec(0xFF03, 0, true)}, {}},
      {"nodes apart", {rec(0xFF03, 1, false, 1), rec(0xFF03, 9, false, 2), rec(0xFF03, 2, true, 1)}, {}},
  };
  for (const auto& c : cases) {
    DeviceEventAssembler a;
    for (const auto& r : c.records) (void)a.push(r);
    EXPECT_EQ(a.drops(), c.want) << c.what << ": " << debug_text(a.drops());
  }
}

TEST(DeviceEventAssembler, LagThrowsAwayOpenSlots) {
  DeviceEventAssembler a;
  (void)a.push(rec(0xFF04, 1, false, 1));
  (void)a.push(rec(0xFF03, 1, false, 2));
  // Both nodes have an unfinished event, so two partials are counted. Node 1's next record would
  // have fitted by number, but with its slot gone it is an orphan.
  a.discard_open_slots();
  EXPECT_EQ(a.drops().lagged_partial, 2u);
  EXPECT_FALSE(a.push(rec(0xFF04, 2, true, 1)));
  EXPECT_EQ(a.drops().orphan_continuation, 1u);
  EXPECT_EQ(debug_text(a.drops()),
            "DropCounts { orphan_continuation: 1, seq_gap: 0, replaced_incomplete: 0, unknown_event: 0, "
            "lagged_partial: 2 }");
}

TEST(DeviceEventReports, SwitchSynthesizedAndKindsDecide) {
  tovi_core::platform::unset_env_var("TOVI_DEVICE_TELEMETRY_DISABLE");
  EXPECT_TRUE(device_telemetry_enabled());
  // Of these values "1" and "TRUE" switch reporting off, while "yes" and "0" leave it on. The
  // variable is unset afterwards so that later tests start clean.
  for (const auto& [v, on] : {std::pair<const char*, bool>{"1", false}, {"TRUE", false}, {"yes", true}, {"0", true}}) {
    tovi_core::platform::set_env_var("TOVI_DEVICE_TELEMETRY_DISABLE", v);
    EXPECT_EQ(device_telemetry_enabled(), on) << v;
  }
  tovi_core::platform::unset_env_var("TOVI_DEVICE_TELEMETRY_DISABLE");
  DeviceEventAssembler a;
  auto ev = a.push(rec(0xFF01, 0, false));
  ASSERT_TRUE(ev);
  EXPECT_TRUE(should_report_device_event(*ev, true));
  EXPECT_FALSE(should_report_device_event(*ev, false));
  // The synthesized mark wins even when reporting is enabled.
  ev->synthesized = true;
  EXPECT_FALSE(should_report_device_event(*ev, true));
  // Fault edges and soft-limit hits are never self-test reports (telemetry is not started
  // here, so a tracked event would only be dropped).
  for (std::uint16_t id : {te::EVENT_FAULT_EDGE, te::EVENT_SOFT_LIMIT_HIT}) {
    auto e = a.push(rec(id, 0, false));
    ASSERT_TRUE(e);
    EXPECT_FALSE(report_device_selftest(*e, "SN", true));
  }
  auto self = a.push(rec(0xFF02, 0, false));
  // True here means the event passed the rules, not that it was queued, as telemetry is not
  // running.
  EXPECT_TRUE(report_device_selftest(*self, "SN", true));
  EXPECT_FALSE(report_device_selftest(*self, "SN", false));
}

TEST(CodeCountTable, LengthsAreChecked) {
  // A 12-byte header, then 4 bytes per counter, all little-endian: 12 + 2 * 4 = 20 bytes. The
  // bytes 0x34, 0x12 read as code 0x1234, and the three 9s after the counter count do not affect
  // the result.
  std::vector<std::uint8_t> t{120, 0, 0, 0, 2, 9, 9, 9, 60, 0, 0, 0, 0x34, 0x12, 5, 0, 0xFF, 0xFF, 1, 0};
  auto ok = parse_code_count_table(t);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->active_sec, 120u);
  EXPECT_EQ(ok->count_start_sec, 60u);
  ASSERT_EQ(ok->counters.size(), 2u);
  EXPECT_EQ(ok->counters[0].code, 0x1234);
  EXPECT_EQ(ok->counters[0].count, 5);
  EXPECT_EQ(ok->counters[1].code, 0xFFFF);
  // 19 bytes cannot hold the two counters claimed, and the whole table is refused instead of
  // returning the first one.
  std::vector<std::uint8_t> short_by_one(t.begin(), t.end() - 1);
  EXPECT_FALSE(parse_code_count_table(short_by_one));
  // A bare header with a count of zero is valid and differs from a refused table.
  std::vector<std::uint8_t> empty_table(12, 0);
  auto none = parse_code_count_table(empty_table);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->counters.empty());
  EXPECT_FALSE(parse_code_count_table(std::vector<std::uint8_t>(11, 0)));
  std::vector<std::uint8_t> claims_many(12, 0);
  // 255 counters would need 12 + 255 * 4 = 1032 bytes; the claim must be checked against the real
  // length before any counter is read.
  claims_many[4] = 255;
  EXPECT_FALSE(parse_code_count_table(claims_many));
}

}  // namespace
}  // namespace tovi_sdk::telemetry
