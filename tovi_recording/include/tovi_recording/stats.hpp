#pragma once
// What the encoder knows of the channels it writes: a 5 s window of frame times per channel
// (rate, jitter, late frames and drops), liveness (timeouts and recoveries), the cross-channel
// sync window, and the status, metrics and alerts published from them.
//
//   auto st = new_statistics(std::move(status_tx), std::move(metrics_tx), std::move(alerts),
//                            {{ch_a, 100}, {ch_b, 0}}, {ch_a, ch_b}, {{ch_a, "S1/imu"}, ...});
//   track_frame_rate(st, ch, t);   // every written frame
//   track_sync_frame(st, ch, t);
//   if (note_channel_frame(st, ch, t)) publish_metrics_and_reset(st);   // first frame, recovery
//   flush_stale_sync(st, now_ns);
//   on_tick(st, paused, started_at, frames_written);   // every 100 ms
//
// Drops: a frame that comes more than 1.5 expected intervals after the previous one (after the
// channel's first second) is a late frame, and a channel's drop rate is late frames / frames. A
// channel without an expected rate (every channel of the C interface) counts none.
// Lost frames are another count: the messages of a recorded channel that never reached the file,
// because its recorder lost them (a lagging subscription, a full frame queue: the channel's
// ChannelLoss) or their write failed. The status carries them as frames_dropped, and the summary
// as total_lost, so that frames received = frames in the file + lost for the recorded channels.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tovi_core/rt/watch.hpp"
#include "tovi_recording/alert.hpp"
#include "tovi_recording/error.hpp"
#include "tovi_recording/recorder.hpp"
#include "tovi_recording/status.hpp"
#include "tovi_recording/sync.hpp"

namespace tovi_recording::stats {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t kWindowSpanNs = 5'000'000'000;
inline constexpr std::uint64_t kGraceNs = 1'000'000'000;

struct RateWindow {
  std::optional<std::uint64_t> grace_until;  // first frame + 1 s: no late frames, rate 0.0
  std::deque<std::uint64_t> times;           // oldest first, at most span_ns apart
  std::uint64_t expected_interval_us = 0;    // 0: no expected rate, no late-frame test
  std::uint64_t span_ns = kWindowSpanNs;
  std::uint64_t gap_count = 0;    // frames that came late
  std::uint64_t frame_count = 0;  // frames since the window was made
};

RateWindow new_rate_window(std::uint32_t expected_rate_hz);
// Adds a frame time; true when the frame came late (more than 1.5 expected intervals after the
// previous one, after the first second). Without an expected rate no frame is late.
bool record_frame_time(RateWindow& w, std::uint64_t t);
std::optional<std::uint64_t> last_timestamp(const RateWindow& w);
double estimate_rate_hz(const RateWindow& w);
double compute_frame_jitter_us(const RateWindow& w);  // population standard deviation of intervals
double frame_drop_rate(const RateWindow& w);  // late frames / frames

struct TimeoutConfig {
  double intervals = 48.0;
  std::uint64_t min_ms = 300;
  std::uint64_t max_ms = 5000;
};
// clamp(ceil(1000 / rate * intervals), min, max) ms; max for a rate not above 0. Throws
// std::invalid_argument "min > max. min = {}, max = {}" for a configuration with min > max.
std::uint64_t window_len_from_rate(const TimeoutConfig& k, double rate_hz);

struct ChannelLiveness {
  std::optional<std::uint64_t> timed_out_since;
  std::optional<std::uint64_t> last_outage_ms;
  bool timed_out = false;
  bool seen = false;
};

struct ChannelTracker {
  std::map<std::uint16_t, ChannelLiveness> entries;
  TimeoutConfig config;
};

ChannelTracker new_channel_tracker(TimeoutConfig config);
void register_liveness(ChannelTracker& l, std::uint16_t channel);
// True on a channel's first frame and on a frame later than its timeout (its outage is noted).
bool note_channel_frame(ChannelTracker& l, std::uint16_t channel, std::uint64_t t);
// Declares timed out every live channel whose newest frame is older than its timeout length;
// true when one was. Throws what window_len_from_rate throws.
bool check_timeouts(ChannelTracker& l, std::uint64_t now_ns, const std::map<std::uint16_t, RateWindow>& windows);
bool is_timed_out(const ChannelTracker& l, std::uint16_t channel);
std::optional<std::uint64_t> channel_last_outage(const ChannelTracker& l, std::uint16_t channel);

// The statistics side of the encoder's state. Only the encoder task touches it.
struct Statistics {
  Clock::time_point last_metrics_at = Clock::now();
  std::map<std::uint16_t, RateWindow> rate_windows;  // a channel's window comes with its first frame
  std::set<std::uint16_t> excluded_channels;         // written, never counted (companion channels)
  std::map<std::uint16_t, std::uint32_t> expected_rates;
  std::map<std::uint16_t, std::uint16_t> sync_slots;  // configured channels, slot = position
  std::map<std::uint16_t, std::string> channel_topics;
  unsigned __int128 sync_spread_sum_ns = 0;
  alert::AlertEngine alert_engine;
  std::optional<tovi_core::rt::watch::Sender<RecordingStatus>> status_tx;
  std::optional<tovi_core::rt::watch::Sender<RecordingMetrics>> metrics_tx;
  sync::SyncWindow sync = sync::new_sync_window(100.0, 0);
  ChannelTracker channel_tracker;
  std::uint64_t sync_channel_count = 0;
  std::uint64_t last_sync_spread_ns = 0;
  std::uint64_t max_sync_spread_ns = 0;
  std::uint64_t sync_frames = 0;
  std::uint64_t complete_sync_frames = 0;
  // What each recorded channel's recorder lost (shared with it), and its frames whose write failed.
  std::map<std::uint16_t, std::shared_ptr<recorder::ChannelLoss>> producer_losses;
  std::map<std::uint16_t, std::uint64_t> write_losses;
};

// `channel_ids`: the configured channels in configuration order (their sync slots); every key of
// `expected_rates` gets a liveness entry.
Statistics new_statistics(std::optional<tovi_core::rt::watch::Sender<RecordingStatus>> status_tx,
                          std::optional<tovi_core::rt::watch::Sender<RecordingMetrics>> metrics_tx,
                          alert::AlertEngine alerts, std::map<std::uint16_t, std::uint32_t> expected_rates,
                          const std::vector<std::uint16_t>& channel_ids,
                          std::map<std::uint16_t, std::string> channel_topics);

void track_frame_rate(Statistics& s, std::uint16_t channel, std::uint64_t t);
void track_sync_frame(Statistics& s, std::uint16_t channel, std::uint64_t t);
bool note_channel_frame(Statistics& s, std::uint16_t channel, std::uint64_t t);
void flush_stale_sync(Statistics& s, std::uint64_t now_ns);
void apply_sync_frame(Statistics& s, const sync::SyncFrame& f);

// The periodic step: the timeout scan (a failure is logged and changes nothing), then metrics
// and status once a second has passed since the last metrics, or at once on a timeout.
// `frames_written`: the writer's message count; `torn`: frames a failed output tore off (lost as
// well).
void on_tick(Statistics& s, bool paused, Clock::time_point started_at, std::uint64_t frames_written,
             std::uint64_t torn = 0);
void publish_status(Statistics& s, bool paused, Clock::time_point started_at, std::uint64_t frames_written,
                    std::uint64_t torn = 0);
// The frames of a recorded channel that never reached the file (see above); of all of them.
std::uint64_t channel_lost(const Statistics& s, std::uint16_t channel);
std::uint64_t lost_frames(const Statistics& s);
// A write of a recorded channel's frame failed.
void note_write_loss(Statistics& s, std::uint16_t channel);
void publish_metrics_and_reset(Statistics& s);
// The metrics as of `now_ns`; none before the first counted frame.
std::optional<RecordingMetrics> compute_metrics(const Statistics& s, std::uint64_t now_ns);

// The summary's figures: drops, rates and sync totals over the windows, the alerts fired.
RecordingStats summary_statistics(const Statistics& s, double duration_s);

// Whole seconds plus nanoseconds / 1e9.
double elapsed_seconds(Clock::duration d);

}  // namespace tovi_recording::stats
