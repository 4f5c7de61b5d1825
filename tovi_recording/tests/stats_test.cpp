// The recording's statistics and alert rules, stepped directly with chosen frame times.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "recording_fixture.hpp"
#include "tovi_core/log.hpp"
#include "tovi_recording/alert.hpp"
#include "tovi_recording/stats.hpp"
#include "tovi_recording/sync.hpp"

using namespace tovi_recording;
using namespace tovi_recording::stats;
namespace rt = tovi_core::rt;
namespace tlog = tovi_core::log;

namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kS = 1'000'000'000;
constexpr std::uint64_t kT0 = 1'700'000'000 * kS;

RateWindow window_of(std::uint32_t rate, const std::vector<std::uint64_t>& times) {
  RateWindow w = new_rate_window(rate);
  for (auto t : times) record_frame_time(w, t);
  return w;
}

// Frames 10 ms apart from kT0 to kT0 + 1.1 s: past the grace second, no late frame among them.
std::vector<std::uint64_t> steady_prefix() {
  std::vector<std::uint64_t> v;
  for (int i = 0; i <= 110; ++i) v.push_back(kT0 + i * 10 * kMs);
  return v;
}
constexpr std::uint64_t kPrefixEnd = kT0 + 1100 * kMs;

}  // namespace

TEST(RateWindow, FirstFrameAndTheGraceSecond) {
  RateWindow w = new_rate_window(100);
  EXPECT_EQ(w.expected_interval_us, 10'000u);
  EXPECT_EQ(new_rate_window(3).expected_interval_us, 333'333u);
  EXPECT_EQ(new_rate_window(0).expected_interval_us, 0u);
  EXPECT_FALSE(record_frame_time(w, kT0));
  EXPECT_EQ(w.frame_count, 1u);
  EXPECT_EQ(estimate_rate_hz(w), 0.0);
  EXPECT_EQ(compute_frame_jitter_us(w), 0.0);
  // Frames 10 ms apart, then one 500 ms late, all inside the first second: rate 0, no late frame.
  for (int i = 1; i < 50; ++i) EXPECT_FALSE(record_frame_time(w, kT0 + i * 10 * kMs));
  EXPECT_FALSE(record_frame_time(w, kT0 + 990 * kMs));
  EXPECT_EQ(estimate_rate_hz(w), 0.0);
  EXPECT_EQ(w.gap_count, 0u);
  // 101 evenly spaced times over exactly one second.
  std::vector<std::uint64_t> even;
  for (int i = 0; i <= 100; ++i) even.push_back(kT0 + i * 10 * kMs);
  EXPECT_DOUBLE_EQ(estimate_rate_hz(window_of(0, even)), 100.0);
  EXPECT_NEAR(compute_frame_jitter_us(window_of(0, even)), 0.0, 1e-9);
}

TEST(RateWindow, LateFrameBoundaryAndWindowSpan) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t after_ns;  // the last frame's distance from the one before
    bool late;
  } cases[] = {
      {100, 15'000'999, false},  // 15,000 µs after integer division: at the limit
      {100, 15'001'000, true},
      {100, 10 * kMs, false},
      {0, 3 * kS, false},  // no expected rate, no late frames
  };
  for (const auto& c : cases) {
    RateWindow w = window_of(c.rate, steady_prefix());
    EXPECT_EQ(record_frame_time(w, kPrefixEnd + c.after_ns), c.late) << c.rate << " " << c.after_ns;
    EXPECT_EQ(w.gap_count, c.late ? 1u : 0u);
    EXPECT_DOUBLE_EQ(frame_drop_rate(w), c.late ? 1.0 / 112.0 : 0.0);
  }
  // A time exactly 5 s older than the newest stays; 1 ns older is removed.
  RateWindow w = window_of(0, {kT0, kT0 + 1, kT0 + 5 * kS});
  EXPECT_EQ(w.times.size(), 3u);
  record_frame_time(w, kT0 + 5 * kS + 1);
  EXPECT_EQ(w.times.front(), kT0 + 1);
  EXPECT_EQ(w.times.size(), 3u);
  EXPECT_EQ(w.frame_count, 4u);
}

TEST(RateWindow, JitterIsThePopulationDeviationOfIntervals) {
  auto w = window_of(0, {kT0, kT0 + 10 * kMs, kT0 + 30 * kMs, kT0 + 40 * kMs, kT0 + 60 * kMs});
  EXPECT_DOUBLE_EQ(compute_frame_jitter_us(w), 5000.0);
}

// A frame a second late is a drop only against an expected rate; without one (the channels of
// the C interface) no frame ever is.
TEST(RateWindow, ALateFrameIsADropOnlyAgainstAnExpectedRate) {
  for (const std::uint32_t rate : {100u, 0u}) {
    RateWindow w = window_of(rate, steady_prefix());
    const bool late = record_frame_time(w, kPrefixEnd + kS);
    EXPECT_EQ(late, rate != 0) << rate;
    EXPECT_EQ(w.gap_count, rate != 0 ? 1u : 0u) << rate;
    EXPECT_DOUBLE_EQ(frame_drop_rate(w), rate != 0 ? 1.0 / static_cast<double>(w.frame_count) : 0.0) << rate;
  }
}

TEST(Liveness, TimeoutLengths) {
  struct Case {
    double rate;
    std::uint64_t ms;
  } cases[] = {{100, 480}, {10, 4800}, {1000, 300}, {5, 5000}, {0, 5000}, {-3, 5000},
               {std::numeric_limits<double>::infinity(), 300}, {std::nan(""), 300}};
  for (const auto& c : cases) EXPECT_EQ(window_len_from_rate(TimeoutConfig{}, c.rate), c.ms) << c.rate;
  try {
    window_len_from_rate(TimeoutConfig{48.0, 600, 500}, 10);
    FAIL() << "no failure";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "min > max. min = 600, max = 500");
  }
}

TEST(Liveness, TimeoutAtTheBoundaryAndRecovery) {
  ChannelTracker l = new_channel_tracker(TimeoutConfig{});
  register_liveness(l, 4);
  std::map<std::uint16_t, RateWindow> windows{{4, window_of(0, {kT0})}, {9, window_of(0, {kT0})}};
  EXPECT_FALSE(check_timeouts(l, kT0 + 9 * kS, windows));  // not seen yet
  EXPECT_TRUE(note_channel_frame(l, 4, kT0));
  EXPECT_FALSE(note_channel_frame(l, 4, kT0 + 1));
  EXPECT_FALSE(note_channel_frame(l, 9, kT0));  // no entry
  EXPECT_FALSE(check_timeouts(l, kT0 + 5000 * kMs + kMs - 1, windows));  // 5000 whole ms
  EXPECT_TRUE(check_timeouts(l, kT0 + 5001 * kMs, windows));
  EXPECT_TRUE(is_timed_out(l, 4));
  EXPECT_FALSE(check_timeouts(l, kT0 + 9 * kS, windows));  // already timed out
  EXPECT_FALSE(note_channel_frame(l, 4, kT0 + 5001 * kMs));  // not later than the timeout
  EXPECT_TRUE(is_timed_out(l, 4));
  EXPECT_TRUE(note_channel_frame(l, 4, kT0 + 5001 * kMs + 250 * kMs + 7));
  EXPECT_FALSE(is_timed_out(l, 4));
  EXPECT_EQ(channel_last_outage(l, 4), 250u);  // since the timeout, not since the last frame
  EXPECT_EQ(channel_last_outage(l, 9), std::nullopt);
  // A failing configuration comes out of the scan.
  l.config = TimeoutConfig{48.0, 600, 500};
  windows[4] = window_of(10, {kT0});
  EXPECT_THROW(check_timeouts(l, kT0 + 60 * kS, windows), std::invalid_argument);
}

TEST(SyncWindow, FlushesCompleteStaleAndRefused) {
  auto sink = std::make_shared<test_support::CaptureSink>(true);
  tlog::ScopedSink scope(sink, tlog::LogLevel::Warn);
  auto one = sync::new_sync_window(100.0, 1);
  EXPECT_EQ(one.tolerance_ns, 100 * kMs);
  EXPECT_EQ(one.stale_after_ns, 200 * kMs);
  auto f = sync::sync_push(one, 0, kT0, {});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->spread_ns, 0u);

  auto w = sync::new_sync_window(100.0, 3);
  EXPECT_FALSE(sync::sync_push(w, 0, kT0, {}));
  EXPECT_FALSE(sync::sync_push(w, 0, kT0 + 5 * kMs, {1}));  // replaces the earlier one
  EXPECT_FALSE(sync::sync_push(w, 3, kT0, {}));
  EXPECT_TRUE(sink->has("WARN tovi_recording::sync sync window received out-of-range channel id channel_id=3 "
                        "num_channels=3"));
  EXPECT_FALSE(sync::sync_push(w, 1, kT0 + 2 * kMs, {}));
  EXPECT_FALSE(sync::sync_flush_stale(w, kT0 + 2 * kMs + 200 * kMs));  // exactly 200 ms: kept
  auto stale = sync::sync_flush_stale(w, kT0 + 2 * kMs + 200 * kMs + 1);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->spread_ns, 3 * kMs);
  ASSERT_EQ(stale->slots.size(), 3u);
  EXPECT_EQ(stale->slots[0], sync::Payload{1});
  EXPECT_TRUE(stale->slots[1]);
  EXPECT_FALSE(stale->slots[2]);
  EXPECT_TRUE(w.pending.empty());
  EXPECT_FALSE(sync::sync_flush(w));
}

// Sync totals through the statistics: a stale frame counts, but not as complete.
TEST(Statistics, SyncTotalsAndMetrics) {
  auto s = new_statistics(std::nullopt, std::nullopt, alert::AlertEngine{}, {{1, 100}, {2, 0}}, {1, 2},
                          {{1, "S1/imu"}, {2, "S1/joint"}});
  EXPECT_FALSE(compute_metrics(s, kT0));  // nothing before the first counted frame
  track_frame_rate(s, 1, kT0);
  track_sync_frame(s, 1, kT0);
  track_frame_rate(s, 2, kT0 + 12 * kMs);
  track_sync_frame(s, 2, kT0 + 12 * kMs);  // complete: spread 12 ms
  track_sync_frame(s, 1, kT0 + 20 * kMs);
  flush_stale_sync(s, kT0 + 20 * kMs + 200 * kMs + 1);  // partial
  track_sync_frame(s, 7, kT0);                          // no slot
  EXPECT_EQ(s.sync_frames, 2u);
  EXPECT_EQ(s.complete_sync_frames, 1u);
  EXPECT_EQ(s.max_sync_spread_ns, 12 * kMs);
  auto m = compute_metrics(s, kT0 + 1000 * kMs);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->channels.size(), 2u);
  EXPECT_EQ(m->channels[0].topic, "S1/imu");
  EXPECT_EQ(m->channels[0].age_ms, 1000u);
  EXPECT_EQ(m->channels[1].age_ms, 988u);
  EXPECT_DOUBLE_EQ(m->channels[1].frame_drop_rate, 0.0);
  EXPECT_DOUBLE_EQ(m->frame_drop_rate, 0.0);
  EXPECT_DOUBLE_EQ(m->sync_offset_ms, 0.0);  // the last sync frame had one slot
  EXPECT_DOUBLE_EQ(m->sync_complete_ratio, 0.5);
  auto sum = summary_statistics(s, 2.5);
  EXPECT_EQ(sum.total_frames, 2u);
  EXPECT_EQ(sum.total_gaps, 0u);
  EXPECT_DOUBLE_EQ(sum.mean_drop_rate, 0.0);
  EXPECT_DOUBLE_EQ(sum.mean_sync_offset_ms, 6.0);
  EXPECT_DOUBLE_EQ(sum.max_sync_offset_ms, 12.0);
  EXPECT_DOUBLE_EQ(sum.sync_complete_ratio, 0.5);
  EXPECT_EQ(sum.duration_s, 2.5);
  // Excluded channels never get a window.
  s.excluded_channels.insert(5);
  track_frame_rate(s, 5, kT0);
  EXPECT_EQ(s.rate_windows.count(5), 0u);
  // Nothing counted: zeros, and a sync ratio of 0.0 in the summary.
  auto empty = summary_statistics(new_statistics(std::nullopt, std::nullopt, {}, {}, {}, {}), 1.0);
  EXPECT_EQ(empty.total_frames, 0u);
  EXPECT_EQ(empty.sync_complete_ratio, 0.0);
  EXPECT_EQ(empty.alert_count, 0u);
}

// The tick: no metrics (and no rule evaluated) before the first frame, status all the same; a
// failing timeout scan is logged and the tick goes on.
TEST(Statistics, TickPublishesOnceASecondAndContainsAFailingScan) {
  auto sink = std::make_shared<test_support::CaptureSink>(true);
  tlog::ScopedSink scope(sink, tlog::LogLevel::Error);
  auto [status_tx, status_rx] = rt::watch::channel<RecordingStatus>(RecordingStatus{});
  auto [metrics_tx, metrics_rx] = rt::watch::channel<RecordingMetrics>(RecordingMetrics{});
  auto [alerts, alert_rx] = alert::default_alert_rules();
  auto s = new_statistics(status_tx, metrics_tx, std::move(alerts), {{1, 10}}, {1}, {{1, "t"}});
  const auto start = Clock::now() - std::chrono::seconds(3);
  on_tick(s, false, start, 0);
  EXPECT_FALSE(status_rx.has_changed().value());  // under a second since construction
  s.last_metrics_at -= std::chrono::seconds(2);
  on_tick(s, true, start, 7);
  EXPECT_TRUE(status_rx.has_changed().value());
  auto st = status_rx.borrow_and_update();
  EXPECT_TRUE(st.paused);
  EXPECT_EQ(st.frames_written, 7u);
  EXPECT_GE(st.elapsed_s, 3.0);
  EXPECT_FALSE(metrics_rx.has_changed().value());
  // A channel long silent times out at once, without waiting for the second.
  const std::uint64_t old = kT0;
  track_frame_rate(s, 1, old);
  ASSERT_TRUE(note_channel_frame(s, 1, old));
  on_tick(s, false, start, 8);
  ASSERT_TRUE(metrics_rx.has_changed().value());
  auto m = metrics_rx.borrow_and_update();
  ASSERT_EQ(m.channels.size(), 1u);
  EXPECT_TRUE(m.channels[0].timed_out);
  s.channel_tracker.config = TimeoutConfig{48.0, 600, 500};
  s.channel_tracker.entries[1] = ChannelLiveness{std::nullopt, std::nullopt, false, true};
  on_tick(s, false, start, 8);
  EXPECT_TRUE(sink->has("ERROR tovi_recording::encoder panic in channel_tracker.check_timeouts: opaque failure"));
  EXPECT_FALSE(sink->has("ERROR tovi_recording::encoder panic in channel_tracker.check_timeouts: min > max. min = 600, max = 500"));
}

TEST(Alerts, HoldCooldownAndTheirMessage) {
  auto sink = std::make_shared<test_support::CaptureSink>(true);
  tlog::ScopedSink scope(sink, tlog::LogLevel::Warn);
  auto [g, rx] = alert::default_alert_rules();
  ASSERT_EQ(g.rules.size(), 3u);
  auto at = [](std::uint64_t t, double sync_ms) {
    RecordingMetrics m;
    m.timestamp_ns = t;
    m.sync_offset_ms = sync_ms;
    return m;
  };
  // Once a second at 12.0: fires at the second evaluation, then no sooner than 30 s later.
  std::vector<int> fired_at;
  for (int i = 0; i < 65; ++i) {
    alert::evaluate_alerts(g, at(kT0 + i * kS, 12.0));
    while (auto a = rx.try_recv()) {
      if (!a.ok()) break;
      fired_at.push_back(i);
      EXPECT_EQ(a.value().metric, "sync_offset_ms");
      EXPECT_EQ(a.value().message, "sync_offset_ms = 12.0000 exceeded threshold 10.0000");
      EXPECT_EQ(a.value().value, 12.0);
      EXPECT_EQ(a.value().threshold, 10.0);
    }
  }
  EXPECT_EQ(fired_at, (std::vector<int>{1, 31, 61}));
  EXPECT_EQ(g.alerts_fired, 3u);
  EXPECT_EQ(alert::alert_message("frame_drop_rate", 0.0625, 0.05), "frame_drop_rate = 0.0625 exceeded threshold 0.0500");

  // Equal to the threshold or NaN is never above; a dip restarts the hold; the cooldown spans runs.
  struct Step {
    std::uint64_t t_s;
    double v;
    bool fires;
  } steps[] = {{100, 10.0, false}, {101, std::nan(""), false}, {102, 11, false}, {103, 10.0, false},
               {104, 11, false},   {105, 11, true},            {106, 9, false},  {107, 11, false},
               {108, 11, false},   {135, 11, true}};
  auto [h, hrx] = alert::default_alert_rules();
  for (const auto& st : steps) {
    const auto before = h.alerts_fired;
    alert::evaluate_alerts(h, at(kT0 + st.t_s * kS, st.v));
    EXPECT_EQ(h.alerts_fired - before, st.fires ? 1u : 0u) << st.t_s;
  }
  // Without receivers: counted, cooldown started, WARN; a later receiver does not see it.
  auto [n, nrx] = alert::default_alert_rules();
  nrx = {};
  alert::evaluate_alerts(n, at(kT0, 50));
  alert::evaluate_alerts(n, at(kT0 + kS, 50));
  EXPECT_EQ(n.alerts_fired, 1u);
  EXPECT_TRUE(sink->has("WARN tovi_recording::alert Failed to send recording alert: no active receivers (channel "
                        "closed) metric=sync_offset_ms"));
  auto late = alert::clone_alert_sender(n).subscribe();
  alert::evaluate_alerts(n, at(kT0 + 2 * kS, 50));  // in the cooldown
  EXPECT_EQ(n.alerts_fired, 1u);
  EXPECT_FALSE(late.try_recv().ok());
  EXPECT_EQ(alert::metric_value(at(kT0, 50), "Sync_offset_ms"), 0.0);
}
