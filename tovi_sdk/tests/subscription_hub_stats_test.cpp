// Stream statistics, decimation and the path activity tracker.
#include <gtest/gtest.h>

#include <random>

#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sdk/subscription_hub/path_activity.hpp"
#include "tovi_sdk/subscription_hub/stream_stats.hpp"

namespace sh = tovi_sdk::subscription_hub;

// The result is native divided by requested, rounded to the nearest whole number with halves going
// up, and never below 1. So 100/30 = 3.33 gives 3, 100/40 = 2.5 gives 3 and 100/60 = 1.67 gives 2.
// A requested rate of 0, or one above the native rate, gives 1, and 65535/1 fills the 16-bit
// result.
TEST(HubStats, StreamDecimationRoundsHalfUp) {
  struct Case {
    std::uint16_t native, requested, want;
  };
  for (auto c : {Case{1000, 0, 1}, Case{100, 100, 1}, Case{100, 30, 3}, Case{100, 40, 3}, Case{100, 60, 2},
                 Case{1000, 300, 3}, Case{1000, 400, 3}, Case{100, 200, 1}, Case{65535, 1, 65535}}) {
    EXPECT_EQ(sh::stream_decimation(c.native, c.requested), c.want) << c.native << "/" << c.requested;
  }
}

TEST(HubStats, NoteSequenceCountsGapsDuplicatesAndReorders) {
  struct Case {
    std::uint16_t step;
    std::vector<std::uint16_t> seqs;
    std::uint64_t gaps, dups, reordered;
    std::uint16_t last;
  };
  // A jump adds the whole steps it skipped as gaps, and a late arrival takes one gap back: 10, 14
  // adds 3, then 12 and 13 leave 1. A late sample with no gap open (5, 4) leaves the count at 0,
  // and the last sequence does not move backwards. With step 3, 3 to 9 misses one sample, while 3
  // to 7 is less than two steps and misses none. Differences wrap at 16 bits, so 65534 to 1 is 3
  // steps and 2 gaps.
  const std::vector<Case> cases{
      {1, {1, 2, 4}, 1, 0, 0, 4},      {1, {1, 2, 2}, 0, 1, 0, 2},   {1, {5, 4}, 0, 0, 1, 5},
      {1, {1, 3, 2}, 0, 0, 1, 3},      {3, {0, 3, 9}, 1, 0, 0, 9},   {3, {0, 3, 7}, 0, 0, 0, 7},
      {1, {65535, 0}, 0, 0, 0, 0},     {1, {65534, 1}, 2, 0, 0, 1},  {1, {10, 14, 12, 13}, 1, 0, 2, 14},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Statistics are found by device and topic without a hub object, so each case needs a device
    // name of its own to start from zero.
    const std::string dev = "stats-seq-" + std::to_string(i++);
    sh::set_stream_decimation(dev, "t", c.step);
    auto st = sh::stream_stats_for(dev, "t");
    for (auto s : c.seqs) sh::note_sequence(*st, s);
    EXPECT_EQ(st->received.load(), c.seqs.size()) << dev;
    EXPECT_EQ(st->gaps.load(), c.gaps) << dev;
    EXPECT_EQ(st->duplicates.load(), c.dups) << dev;
    EXPECT_EQ(st->reordered.load(), c.reordered) << dev;
    EXPECT_EQ(st->last_sequence(), c.last) << dev;
  }
}

// A varint that is cut short, empty, longer than five bytes or wider than 32 bits gives no value.
// In the fifth byte only the low four bits fit: 0x0F completes 0xFFFFFFFF, while 0x10 would set
// bit 32. Bytes after the varint are ignored, and 0xAC 0x02 is 44 + 2 * 128 = 300.
TEST(HubStats, ReadLeadingVarintNeverReadsPastTheEnd) {
  using V = std::vector<std::uint8_t>;
  EXPECT_EQ(sh::read_leading_varint(V{0x80}), std::nullopt);
  EXPECT_EQ(sh::read_leading_varint(V{}), std::nullopt);
  EXPECT_EQ(sh::read_leading_varint(V{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), std::nullopt);
  EXPECT_EQ(sh::read_leading_varint(V{0xFF, 0xFF, 0xFF, 0xFF, 0x10}), std::nullopt);
  EXPECT_EQ(sh::read_leading_varint(V{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), 0xFFFFFFFFu);
  EXPECT_EQ(sh::read_leading_varint(V{0x07, 0xAA}), 7u);
  EXPECT_EQ(sh::read_leading_varint(V{0xAC, 0x02}), 300u);
  // Random payload sequences: every read stays inside its payload, every counter stays sane.
  std::mt19937 rng(7);
  sh::set_stream_decimation("stats-fuzz", "t", 3);
  auto st = sh::stream_stats_for("stats-fuzz", "t");
  std::uint64_t readable = 0;
  for (int n = 0; n < 20000; ++n) {
    // Lengths run from 0 to 6, which covers the empty payload and one byte more than the longest
    // valid varint.
    V payload(rng() % 7);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    if (auto v = sh::read_leading_varint(payload)) {
      ++readable;
      sh::note_sequence(*st, static_cast<std::uint16_t>(*v));
    }
  }
  EXPECT_EQ(st->received.load(), readable);
  // A sample counts as a duplicate or as reordered, not both, so the two together cannot exceed
  // the samples read.
  EXPECT_LE(st->duplicates.load() + st->reordered.load(), readable);
}

TEST(HubStats, DecimationAndLagReportsLandOnTheirKeysAndSumPerDevice) {
  sh::record_stream_lag("stats-sum", "imu_data/palm", 5);
  sh::record_stream_lag("stats-sum", "imu_raw/palm", 2);
  sh::record_stream_lag("stats-sum-other", "imu_raw/palm", 100);
  auto st = sh::stream_stats_for("stats-sum", "imu_raw/palm");
  sh::note_sequence(*st, 1);
  sh::note_sequence(*st, 3);
  auto totals = sh::sum_device_stream_stats("stats-sum");
  // Two samples received, one gap (2 is missing between 1 and 3), no duplicates, no reorders, and
  // a lag of 5 + 2 = 7 over both topics. The 100 of the other device must stay out.
  EXPECT_EQ(totals, (sh::DeviceStreamTotals{2, 1, 0, 0, 7}));
  EXPECT_EQ(sh::sum_device_stream_stats("stats-nobody"), sh::DeviceStreamTotals{});
  // A decimation of 0 is stored as 1. Setting it also forgets the last sequence, so the next
  // sample is not compared with one taken at the old step, and the handle fetched earlier sees
  // both changes.
  sh::set_stream_decimation("stats-sum", "imu_raw/palm", 0);
  EXPECT_EQ(st->decimation(), 1);
  EXPECT_EQ(st->last_sequence(), std::nullopt);
}

TEST(HubPathActivity, FailedWriteGivesStartedThenFailedWithCounts) {
  sh::PathActivityTracker tracker;
  tracker.entry("control_mode");
  {
    auto span = tracker.record("control_mode");  // no subscriber: counted, seen by nobody
    ASSERT_TRUE(span);
    sh::finish_activity(std::move(*span), true);
  }
  auto [activity, rx] = tracker.subscribe("control_mode");
  // The finished span made two events, its start and its end, and both count although nobody was
  // subscribed.
  EXPECT_EQ(activity->event_count(), 2u);
  EXPECT_EQ(activity->active(), 0u);
  auto span = tracker.record("control_mode");
  ASSERT_TRUE(span);
  sh::finish_activity(std::move(*span), false);
  auto a = rx.try_recv();
  auto b = rx.try_recv();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->kind, sh::ActivityKind::Started);
  // Numbering goes on from the two events before the subscription, so this receiver's first event
  // is number 3.
  EXPECT_EQ(a->seq, 3u);
  EXPECT_EQ(a->active, 1u);
  EXPECT_EQ(*a->path, "control_mode");
  EXPECT_GT(a->time_ns, 0u);
  EXPECT_EQ(b->kind, sh::ActivityKind::Failed);
  EXPECT_EQ(b->seq, 4u);
  EXPECT_EQ(b->active, 0u);
  EXPECT_TRUE(rx.try_recv().error().is_empty());
}

TEST(HubPathActivity, UntrackedSegmentsAbandonedAndOverlappingSpans) {
  sh::PathActivityTracker tracker;
  tracker.entry("control_mode");
  // Only the first segment of a path is looked up, and "calibration" has no entry yet, so no span
  // is given.
  EXPECT_FALSE(tracker.record("calibration.hand_model_path"));
  EXPECT_FALSE(tracker.record(".control_mode"));  // empty segment
  // Subscribing creates the entry by itself; from here on paths below "calibration" are tracked.
  auto [cal, cal_rx] = tracker.subscribe("calibration");
  {
    auto span = tracker.record("calibration.hand_model_path");
    ASSERT_TRUE(span);
    EXPECT_EQ(span->path(), "calibration.hand_model_path");
  }  // dropped unfinished
  EXPECT_EQ(cal_rx.try_recv()->kind, sh::ActivityKind::Started);
  auto ab = cal_rx.try_recv();
  EXPECT_EQ(ab->kind, sh::ActivityKind::Abandoned);
  EXPECT_EQ(ab->active, 0u);
  auto [cm, cm_rx] = tracker.subscribe("control_mode");
  // A slash ends the first segment just as a dot does, so both spans count on the "control_mode"
  // entry and are active together.
  auto s1 = tracker.record("control_mode/x");
  auto s2 = tracker.record("control_mode");
  EXPECT_EQ(cm->active(), 2u);
  sh::finish_activity(std::move(*s1), true);
  sh::finish_activity(std::move(*s2), true);
  EXPECT_EQ(cm->active(), 0u);
  std::uint64_t last = 0;
  while (auto e = cm_rx.try_recv()) {
    EXPECT_GT(e->seq, last);
    last = e->seq;
  }
  // Two starts and two ends make four events, and the loop above saw their numbers only rise.
  EXPECT_EQ(last, 4u);
}
