// Recording watches and the C-side control record: the end signal before the source, the first
// end signal kept, alert losses counted, closed sources, and a simulated glove's recording
// paused, stopped once and told to its watches.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "glove_session.hpp"
#include "mcap_parse.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_recording/start.hpp"
#include "tovi_recording/watch.hpp"
#include "tovi_testing/eventually.hpp"

using namespace tovi_recording;
using namespace tovi_recording::handle;
namespace rt = tovi_core::rt;
using Kind = MonitorEvent::Kind;

namespace {

bool terminal(Kind k) { return k == Kind::Stopped || k == Kind::Failed || k == Kind::Closed; }

// A monitor thread: events until a terminal one, then the finished flag.
struct Monitor {
  Monitor(std::shared_ptr<RecordingWatch> watch, WatchSource source) : w(std::move(watch)), src(std::move(source)) {
    thread = std::thread([this] {
      auto end = w->end_signal();
      bool open = true;
      for (;;) {
        MonitorEvent e = rt::block_on(next_monitor_event(src, end, open));
        const bool last = terminal(e.kind);
        {
          std::lock_guard lk(mu);
          events.push_back(std::move(e));
          arrived_ns.push_back(recorder::now_unix_ns());
        }
        if (last) break;
      }
      w->mark_finished();
    });
  }
  ~Monitor() {
    if (thread.joinable()) thread.join();
  }
  std::vector<MonitorEvent> got() {
    std::lock_guard lk(mu);
    return events;
  }
  // Wall-clock nanoseconds at which each event came.
  std::vector<std::uint64_t> arrivals() {
    std::lock_guard lk(mu);
    return arrived_ns;
  }
  std::shared_ptr<RecordingWatch> w;
  WatchSource src;
  std::mutex mu;
  std::vector<MonitorEvent> events;
  std::vector<std::uint64_t> arrived_ns;
  std::thread thread;
};

}  // namespace

TEST(MonitorEvents, EndSignalFirstAndTheFirstEndSignalStays) {
  auto [status_tx, status_rx] = rt::watch::channel<RecordingStatus>(RecordingStatus{});
  RecordingWatch w;
  auto end = w.end_signal();
  WatchSource src = status_rx;
  bool open = true;
  // A status change is delivered as the latest value only.
  (void)status_tx.send(RecordingStatus{false, 3, 0.5});
  (void)status_tx.send(RecordingStatus{true, 4, 0.6});
  auto e = rt::block_on(next_monitor_event(src, end, open));
  ASSERT_EQ(e.kind, Kind::Status);
  EXPECT_EQ(e.status, (RecordingStatus{true, 4, 0.6}));
  // With an unseen status and a failure both waiting, the status comes first (the one published
  // at the failure: what the file holds and what was lost), then the failure; nothing after it.
  (void)status_tx.send(RecordingStatus{false, 5, 0.7, 2});
  EXPECT_TRUE(post_monitor_event(w, WatchEndSignal::failed("disk full: /x")));
  EXPECT_FALSE(post_monitor_event(w, WatchEndSignal::closed()));
  EXPECT_FALSE(post_monitor_event(w, WatchEndSignal::stopped()));
  e = rt::block_on(next_monitor_event(src, end, open));
  ASSERT_EQ(e.kind, Kind::Status);
  EXPECT_EQ(e.status, (RecordingStatus{false, 5, 0.7, 2}));
  (void)status_tx.send(RecordingStatus{false, 5, 0.8, 3});
  e = rt::block_on(next_monitor_event(src, end, open));
  EXPECT_EQ(e.kind, Kind::Failed);
  EXPECT_EQ(e.text, "disk full: /x");
  EXPECT_EQ(w.current_end_signal(), WatchEndSignal::failed("disk full: /x"));
  // Any other end signal wins over an unseen status.
  for (const auto& signal : {WatchEndSignal::stopped(), WatchEndSignal::closed()}) {
    RecordingWatch other;
    auto other_end = other.end_signal();
    WatchSource other_src = status_rx;
    bool other_open = true;
    (void)status_tx.send(RecordingStatus{false, 6, 0.9});
    EXPECT_TRUE(post_monitor_event(other, signal));
    e = rt::block_on(next_monitor_event(other_src, other_end, other_open));
    EXPECT_EQ(e.kind, signal.kind == WatchEndSignal::Kind::Stopped ? Kind::Stopped : Kind::Closed);
  }
}

TEST(MonitorEvents, ClosedSourceLeavesOnlyTheEndSignalAndAlertLossesAreCounted) {
  {
    std::optional<rt::watch::Sender<RecordingMetrics>> tx;
    auto [t, r] = rt::watch::channel<RecordingMetrics>(RecordingMetrics{});
    tx.emplace(std::move(t));
    RecordingMetrics last;
    last.sync_offset_ms = 12.0;
    (void)tx->send(last);
    tx.reset();  // the encoder ended
    RecordingWatch w;
    auto end = w.end_signal();
    WatchSource src = r;
    bool open = true;
    auto e = rt::block_on(next_monitor_event(src, end, open));  // the last unseen value first
    ASSERT_EQ(e.kind, Kind::Metrics);
    EXPECT_EQ(e.metrics.sync_offset_ms, 12.0);
    std::thread poster([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      post_monitor_event(w, WatchEndSignal::stopped());
    });
    e = rt::block_on(next_monitor_event(src, end, open));
    poster.join();
    EXPECT_EQ(e.kind, Kind::Stopped);
    EXPECT_FALSE(open);
  }
  {
    auto [tx, unused] = rt::broadcast::channel<RecordingAlert>(kAlertCapacity);
    RecordingWatch w;
    auto end = w.end_signal();
    WatchSource src = tx.subscribe();
    bool open = true;
    for (int i = 0; i < 70; ++i) ASSERT_TRUE(tx.send(RecordingAlert{"m", std::to_string(i), 1.0, 0.5}).ok());
    auto e = rt::block_on(next_monitor_event(src, end, open));
    ASSERT_EQ(e.kind, Kind::Lagged);
    EXPECT_EQ(e.lagged, 6u);
    e = rt::block_on(next_monitor_event(src, end, open));
    ASSERT_EQ(e.kind, Kind::Alert);
    EXPECT_EQ(e.alert.message, "6");
    // The watch's own record going away ends it as Closed.
  }
  {
    auto w = std::make_unique<RecordingWatch>();
    auto end = w->end_signal();
    w.reset();
    auto [tx, rx] = rt::watch::channel<RecordingStatus>(RecordingStatus{});
    WatchSource src = rx;
    bool open = true;
    EXPECT_EQ(rt::block_on(next_monitor_event(src, end, open)).kind, Kind::Closed);
  }
}

TEST(RecordingControl, PauseStopOnceAndEveryWatchIsTold) {
  test_support::GloveSession g;
  auto dir = std::move(tovi_core::platform::PrivateTempDir::create("tovi-recw-").value());
  auto cfg = recorder::RecordingConfig::make(1024, recorder::RecordingCompression::Lz4);
  ASSERT_TRUE(cfg.add_channel({.topic = g.serial + "/imu", .resource = "imu", .device_sn = g.serial, .schema_id = 0x0105}));
  auto h = recorder::start_recording_blocking(dir.path() / "w.mcap", cfg, {{g.serial, *g.device}});
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  RecordingControlRecord rec;
  auto status_src = h->status_watch();
  auto alert_tx = h->alert_sender();
  rec.handle.emplace(std::move(*h));

  auto status_watch = std::make_shared<RecordingWatch>();
  auto closed_watch = std::make_shared<RecordingWatch>();
  rec.watches = {status_watch, closed_watch};
  Monitor status_mon(status_watch, status_src);
  Monitor closed_mon(closed_watch, alert_tx.subscribe());

  // The stream's frames show in the status; a pause shows as paused.
  ASSERT_TRUE(tovi_testing::eventually([&] {
    for (const auto& e : status_mon.got())
      if (e.kind == Kind::Status && e.status.frames_written > 0) return true;
    return false;
  }));
  ASSERT_TRUE(set_recording_paused(rec, true).ok());
  ASSERT_TRUE(tovi_testing::eventually([&] {
    auto ev = status_mon.got();
    return !ev.empty() && ev.back().kind == Kind::Status && ev.back().status.paused;
  }));
  ASSERT_TRUE(set_recording_paused(rec, false).ok());

  // A watch its owner closed before the stop keeps Closed.
  EXPECT_TRUE(post_monitor_event(*closed_watch, WatchEndSignal::closed()));
  auto summary = stop_recording_handle(rec);
  ASSERT_TRUE(summary.ok()) << summary.error().text;
  EXPECT_GT(summary->frames_written, 0u);
  EXPECT_EQ(rec.state.load(), 2);
  EXPECT_FALSE(rec.handle.has_value());
  // Both monitor threads have ended (the stop waited for them).
  status_mon.thread.join();
  closed_mon.thread.join();
  EXPECT_EQ(status_mon.got().back().kind, Kind::Stopped);
  EXPECT_EQ(closed_mon.got().back().kind, Kind::Closed);
  EXPECT_EQ(status_watch->current_end_signal(), WatchEndSignal::stopped());
  EXPECT_EQ(closed_watch->current_end_signal(), WatchEndSignal::closed());

  auto again = stop_recording_handle(rec);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text, "recording is stopping or already stopped");
  EXPECT_FALSE(again.error().error.has_value());
  auto pause = set_recording_paused(rec, true);
  ASSERT_FALSE(pause.ok());
  EXPECT_EQ(pause.error().text, "recording is stopping or stopped");
  // Running, but with nothing in the slot.
  RecordingControlRecord empty;
  EXPECT_EQ(set_recording_paused(empty, true).error().text, "recording already stopped");
}

// The recording's first write failure ends every watch that follows its fault at once with
// Failed and the failure's text (the encoder raises it where it happens; here it is raised by
// hand), a watch opened after it as well; the stop's own end signal does not replace it.
TEST(RecordingControl, AWriteFailureEndsEveryWatchAtOnce) {
  test_support::GloveSession g;
  auto dir = std::move(tovi_core::platform::PrivateTempDir::create("tovi-recf-").value());
  auto cfg = recorder::RecordingConfig::make(0, recorder::RecordingCompression::Lz4);
  ASSERT_TRUE(cfg.add_channel({.topic = g.serial + "/imu", .resource = "imu", .device_sn = g.serial, .schema_id = 0x0105}));
  auto h = recorder::start_recording_blocking(dir.path() / "f.mcap", cfg, {{g.serial, *g.device}});
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  RecordingControlRecord rec;
  auto status_src = h->status_watch();
  auto alert_tx = h->alert_sender();
  auto fault = h->fault();
  rec.handle.emplace(std::move(*h));
  auto before = std::make_shared<RecordingWatch>();
  rec.watches.push_back(before);
  follow_recording_fault(rec, before);
  Monitor before_mon(before, status_src);
  fault->raise("disk full: /x/f.mcap");
  ASSERT_TRUE(tovi_testing::eventually([&] {
    auto ev = before_mon.got();
    return !ev.empty() && ev.back().kind == Kind::Failed;
  }));
  EXPECT_EQ(before_mon.got().back().text, "disk full: /x/f.mcap");
  auto after = std::make_shared<RecordingWatch>();
  rec.watches.push_back(after);
  follow_recording_fault(rec, after);
  EXPECT_EQ(after->current_end_signal(), WatchEndSignal::failed("disk full: /x/f.mcap"));
  Monitor after_mon(after, alert_tx.subscribe());
  auto summary = stop_recording_handle(rec);
  ASSERT_TRUE(summary.ok()) << summary.error().text;
  before_mon.thread.join();
  after_mon.thread.join();
  EXPECT_EQ(after_mon.got().back().kind, Kind::Failed);
  EXPECT_EQ(before->current_end_signal(), WatchEndSignal::failed("disk full: /x/f.mcap"));
}

// The status counts every message written, whatever the chunk size: with the default 4 MiB chunks
// the glove's 100 Hz stream fills no chunk for minutes, and still the status grows within 2 s of
// the first message (statuses go out once a second) and keeps growing while the file holds no
// message; at the stop the summary's count is at least the last status's.
TEST(RecordingControl, TheStatusCountsEveryMessageWrittenWhateverTheChunkSize) {
  constexpr std::uint64_t kDefault = 4194304;
  for (const std::uint64_t chunk : {std::uint64_t{0}, std::uint64_t{1024}, std::uint64_t{65536}, 4 * kDefault}) {
    SCOPED_TRACE("chunk size " + std::to_string(chunk));
    test_support::GloveSession g;
    auto dir = std::move(tovi_core::platform::PrivateTempDir::create("tovi-recs-").value());
    const auto path = dir.path() / "s.mcap";
    auto cfg = recorder::RecordingConfig::make(chunk, recorder::RecordingCompression::Lz4);
    ASSERT_TRUE(cfg.add_channel({.topic = g.serial + "/imu", .resource = "imu", .device_sn = g.serial, .schema_id = 0x0105}));
    auto h = recorder::start_recording_blocking(path, cfg, {{g.serial, *g.device}});
    ASSERT_TRUE(h.ok()) << h.error().to_string();
    const auto opened_size = std::filesystem::file_size(path);
    RecordingControlRecord rec;
    auto status_src = h->status_watch();
    rec.handle.emplace(std::move(*h));
    auto watch = std::make_shared<RecordingWatch>();
    rec.watches = {watch};
    Monitor mon(watch, status_src);
    // Two statuses that count messages, the second more than the first.
    auto counted = [&] {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> out;  // (frames_written, arrival)
      const auto ev = mon.got();
      const auto at = mon.arrivals();
      for (std::size_t i = 0; i < ev.size() && i < at.size(); ++i) {
        if (ev[i].kind == Kind::Status && ev[i].status.frames_written > 0) out.emplace_back(ev[i].status.frames_written, at[i]);
      }
      return out;
    };
    ASSERT_TRUE(tovi_testing::eventually([&] {
      const auto c = counted();
      return c.size() >= 2 && c.back().first > c.front().first;
    }));
    const auto seen = counted();
    const bool none_in_file_yet = chunk == 0 || chunk >= kDefault;
    // No chunk has reached the file, yet the status counted.
    if (none_in_file_yet) {
      EXPECT_EQ(std::filesystem::file_size(path), opened_size);
    }
    auto summary = stop_recording_handle(rec);
    ASSERT_TRUE(summary.ok()) << summary.error().text;
    mon.thread.join();
    const auto f = test_support::parse_mcap(path);
    ASSERT_FALSE(f.messages.empty());
    EXPECT_EQ(f.messages.size(), summary->frames_written);
    EXPECT_GE(summary->frames_written, seen.back().first);
    // The first counting status came within 2 s of the first message's arrival (its log time).
    const std::uint64_t first_ns = f.messages.front().log_time;
    EXPECT_LE(seen.front().second, first_ns + 2'000'000'000) << (seen.front().second - first_ns) / 1'000'000 << " ms";
    // Counts never go back while the recording runs.
    std::uint64_t last = 0;
    for (const auto& e : mon.got()) {
      if (e.kind != Kind::Status) continue;
      EXPECT_GE(e.status.frames_written, last);
      last = e.status.frames_written;
      EXPECT_EQ(e.status.frames_dropped, 0u);
    }
  }
}
