#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "tovi_core/log.hpp"
#include "tovi_recording/recorder.hpp"
#include "tovi_recording/stats.hpp"

namespace tovi_recording::stats {

namespace {

constexpr std::string_view kEncoderTarget = "tovi_recording::encoder";

std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t to_u64_sat(double v) {
  if (!(v > 0.0)) return 0;  // negative or NaN
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

double ratio(std::uint64_t num, std::uint64_t den) {
  return den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den);
}

}  // namespace

RateWindow new_rate_window(std::uint32_t expected_rate_hz) {
  RateWindow w;
  w.expected_interval_us = expected_rate_hz == 0 ? 0 : 1'000'000u / expected_rate_hz;
  return w;
}

bool record_frame_time(RateWindow& w, std::uint64_t t) {
  if (!w.grace_until) w.grace_until = t + kGraceNs;
  ++w.frame_count;
  while (!w.times.empty() && sub_sat(t, w.times.front()) > w.span_ns) w.times.pop_front();
  bool gap = false;
  if (!w.times.empty() && w.expected_interval_us != 0) {
    const std::uint64_t interval_us = sub_sat(t, w.times.back()) / 1000;
    const std::uint64_t limit = (3 * w.expected_interval_us) / 2;
    if (interval_us > limit && t > *w.grace_until) {
      ++w.gap_count;
      gap = true;
    }
  }
  w.times.push_back(t);
  return gap;
}

std::optional<std::uint64_t> last_timestamp(const RateWindow& w) {
  if (w.times.empty()) return std::nullopt;
  return w.times.back();
}

double estimate_rate_hz(const RateWindow& w) {
  const std::size_t n = w.times.size();
  if (n < 2) return 0.0;
  const std::uint64_t first = w.times.front(), last = w.times.back();
  if (w.grace_until && last < *w.grace_until) return 0.0;
  const double span_s = static_cast<double>(last - first) / 1e9;
  return span_s > 0 ? static_cast<double>(n - 1) / span_s : 0.0;
}

double compute_frame_jitter_us(const RateWindow& w) {
  if (w.times.size() < 2) return 0.0;
  // Two passes over the window, the intervals worked out again in the second: a window holds up
  // to 5 s of frames, and a copy of its intervals at every publication would cost as much again.
  const std::size_t m = w.times.size() - 1;
  const auto interval_us = [&](std::size_t i) {
    return static_cast<double>(sub_sat(w.times[i + 1], w.times[i])) / 1000.0;
  };
  double sum = -0.0;
  for (std::size_t i = 0; i < m; ++i) sum += interval_us(i);
  const double mean = sum / static_cast<double>(m);
  double sq = -0.0;
  for (std::size_t i = 0; i < m; ++i) sq += (interval_us(i) - mean) * (interval_us(i) - mean);
  return std::sqrt(sq / static_cast<double>(m));
}

double frame_drop_rate(const RateWindow& w) { return ratio(w.gap_count, w.frame_count); }

std::uint64_t window_len_from_rate(const TimeoutConfig& k, double rate_hz) {
  if (rate_hz <= 0.0) return k.max_ms;
  if (k.min_ms > k.max_ms) throw std::invalid_argument(fmt::format("min > max. min = {}, max = {}", k.min_ms, k.max_ms));
  const std::uint64_t d = to_u64_sat(std::ceil(1000.0 / rate_hz * k.intervals));
  return std::clamp(d, k.min_ms, k.max_ms);
}

ChannelTracker new_channel_tracker(TimeoutConfig config) { return ChannelTracker{{}, config}; }

void register_liveness(ChannelTracker& l, std::uint16_t channel) { l.entries[channel] = ChannelLiveness{}; }

bool note_channel_frame(ChannelTracker& l, std::uint16_t channel, std::uint64_t t) {
  auto it = l.entries.find(channel);
  if (it == l.entries.end()) return false;
  auto& e = it->second;
  if (!e.seen) {
    e.seen = true;
    return true;
  }
  if (e.timed_out && e.timed_out_since && t > *e.timed_out_since) {
    e.last_outage_ms = (t - *e.timed_out_since) / 1'000'000;
    e.timed_out = false;
    e.timed_out_since.reset();
    return true;
  }
  return false;
}

bool check_timeouts(ChannelTracker& l, std::uint64_t now_ns, const std::map<std::uint16_t, RateWindow>& windows) {
  bool changed = false;
  for (auto& [c, e] : l.entries) {
    if (!e.seen || e.timed_out) continue;
    auto w = windows.find(c);
    if (w == windows.end() || w->second.times.empty()) continue;
    const std::uint64_t last = w->second.times.back();
    double rate = w->second.expected_interval_us != 0 ? 1'000'000.0 / static_cast<double>(w->second.expected_interval_us)
                                                      : 0.0;
    if (!(rate > 0)) rate = estimate_rate_hz(w->second);
    const std::uint64_t timeout_ms = window_len_from_rate(l.config, rate);
    const std::uint64_t age_ms = sub_sat(now_ns, last) / 1'000'000;
    if (age_ms > timeout_ms) {
      e.timed_out = true;
      e.timed_out_since = now_ns;
      changed = true;
    }
  }
  return changed;
}

bool is_timed_out(const ChannelTracker& l, std::uint16_t channel) {
  auto it = l.entries.find(channel);
  return it != l.entries.end() && it->second.timed_out;
}

std::optional<std::uint64_t> channel_last_outage(const ChannelTracker& l, std::uint16_t channel) {
  auto it = l.entries.find(channel);
  if (it == l.entries.end()) return std::nullopt;
  return it->second.last_outage_ms;
}

Statistics new_statistics(std::optional<tovi_core::rt::watch::Sender<RecordingStatus>> status_tx,
                          std::optional<tovi_core::rt::watch::Sender<RecordingMetrics>> metrics_tx,
                          alert::AlertEngine alerts, std::map<std::uint16_t, std::uint32_t> expected_rates,
                          const std::vector<std::uint16_t>& channel_ids,
                          std::map<std::uint16_t, std::string> channel_topics) {
  Statistics s;
  for (std::size_t i = 0; i < channel_ids.size(); ++i) s.sync_slots[channel_ids[i]] = static_cast<std::uint16_t>(i);
  s.sync = sync::new_sync_window(100.0, channel_ids.size());
  s.sync_channel_count = channel_ids.size();
  s.channel_tracker = new_channel_tracker(TimeoutConfig{});
  for (const auto& [c, _] : expected_rates) register_liveness(s.channel_tracker, c);
  s.expected_rates = std::move(expected_rates);
  s.channel_topics = std::move(channel_topics);
  s.alert_engine = std::move(alerts);
  s.status_tx = std::move(status_tx);
  s.metrics_tx = std::move(metrics_tx);
  s.last_metrics_at = Clock::now();
  return s;
}

void track_frame_rate(Statistics& s, std::uint16_t channel, std::uint64_t t) {
  if (s.excluded_channels.count(channel)) return;
  auto w = s.rate_windows.find(channel);
  if (w == s.rate_windows.end()) {
    auto r = s.expected_rates.find(channel);
    w = s.rate_windows.emplace(channel, new_rate_window(r == s.expected_rates.end() ? 0 : r->second)).first;
  }
  (void)record_frame_time(w->second, t);
}

namespace {

void apply_sync(Statistics& s, std::uint64_t spread_ns, std::uint64_t filled) {
  s.last_sync_spread_ns = spread_ns;
  s.sync_spread_sum_ns += spread_ns;
  s.max_sync_spread_ns = std::max(s.max_sync_spread_ns, spread_ns);
  ++s.sync_frames;
  if (filled >= s.sync_channel_count) ++s.complete_sync_frames;
}

}  // namespace

void apply_sync_frame(Statistics& s, const sync::SyncFrame& f) {
  std::uint64_t filled = 0;
  for (const auto& slot : f.slots) filled += slot.has_value();
  apply_sync(s, f.spread_ns, filled);
}

void track_sync_frame(Statistics& s, std::uint16_t channel, std::uint64_t t) {
  if (s.sync_slots.empty()) return;
  auto slot = s.sync_slots.find(channel);
  if (slot == s.sync_slots.end()) return;
  sync::SyncWindow& w = s.sync;
  const std::uint16_t k = slot->second;
  // A push that completes the frame is counted here as sync_push and sync_flush would count it,
  // without storing the push or building the frame.
  if (k < w.num_channels) {
    const auto same = w.pending.find(k);
    const std::size_t held = w.pending.size() - (same != w.pending.end() ? 1 : 0);
    if (held + 1 >= w.num_channels) {
      std::uint64_t lo = t, hi = t;
      std::uint64_t filled = 1;
      for (const auto& [other, e] : w.pending) {
        if (other == k) continue;
        lo = std::min(lo, e.first);
        hi = std::max(hi, e.first);
        filled += other < w.num_channels;
      }
      w.pending.clear();
      apply_sync(s, hi - lo, filled);
      return;
    }
  }
  if (auto f = sync::sync_push(w, k, t, {})) apply_sync_frame(s, *f);
}

bool note_channel_frame(Statistics& s, std::uint16_t channel, std::uint64_t t) {
  return note_channel_frame(s.channel_tracker, channel, t);
}

void flush_stale_sync(Statistics& s, std::uint64_t now_ns) {
  if (auto f = sync::sync_flush_stale(s.sync, now_ns)) apply_sync_frame(s, *f);
}

double elapsed_seconds(Clock::duration d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(secs.count()) +
         static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs).count()) / 1e9;
}

std::uint64_t channel_lost(const Statistics& s, std::uint16_t channel) {
  std::uint64_t n = 0;
  if (auto p = s.producer_losses.find(channel); p != s.producer_losses.end() && p->second)
    n += p->second->frames.load(std::memory_order_relaxed);
  if (auto w = s.write_losses.find(channel); w != s.write_losses.end()) n += w->second;
  return n;
}

std::uint64_t lost_frames(const Statistics& s) {
  std::uint64_t n = 0;
  for (const auto& [_, p] : s.producer_losses)
    if (p) n += p->frames.load(std::memory_order_relaxed);
  for (const auto& [_, w] : s.write_losses) n += w;
  return n;
}

void note_write_loss(Statistics& s, std::uint16_t channel) {
  if (!s.excluded_channels.count(channel)) ++s.write_losses[channel];
}

void publish_status(Statistics& s, bool paused, Clock::time_point started_at, std::uint64_t frames_written,
                    std::uint64_t torn) {
  if (!s.status_tx) return;
  (void)s.status_tx->send(
      RecordingStatus{paused, frames_written, elapsed_seconds(Clock::now() - started_at), lost_frames(s) + torn});
}

std::optional<RecordingMetrics> compute_metrics(const Statistics& s, std::uint64_t now_ns) {
  if (s.rate_windows.empty()) return std::nullopt;
  RecordingMetrics m;
  double drop_sum = -0.0;
  double jitter = 0.0;
  m.timestamp_ns = now_ns;
  for (const auto& [c, w] : s.rate_windows) {
    ChannelMetrics cm;
    if (auto last = last_timestamp(w)) cm.age_ms = sub_sat(now_ns, *last) / 1'000'000;
    cm.last_outage_ms = channel_last_outage(s.channel_tracker, c);
    if (auto t = s.channel_topics.find(c); t != s.channel_topics.end()) cm.topic = t->second;
    cm.rate_hz = estimate_rate_hz(w);
    cm.frame_drop_rate = frame_drop_rate(w);
    cm.frame_jitter_us = compute_frame_jitter_us(w);
    cm.channel_id = c;
    cm.timed_out = is_timed_out(s.channel_tracker, c);
    drop_sum += cm.frame_drop_rate;
    if (!std::isnan(cm.frame_jitter_us)) jitter = std::max(jitter, cm.frame_jitter_us);
    m.channels.push_back(std::move(cm));
  }
  m.frame_drop_rate = drop_sum / static_cast<double>(s.rate_windows.size());
  m.frame_jitter_us = jitter;
  m.sync_offset_ms = static_cast<double>(s.last_sync_spread_ns) / 1e6;
  m.sync_complete_ratio = s.sync_frames != 0 ? ratio(s.complete_sync_frames, s.sync_frames) : 1.0;
  return m;
}

void publish_metrics_and_reset(Statistics& s) {
  if (auto m = compute_metrics(s, recorder::now_unix_ns())) {
    alert::evaluate_alerts(s.alert_engine, *m);
    if (s.metrics_tx) (void)s.metrics_tx->send(std::move(*m));
  }
  s.last_metrics_at = Clock::now();
}

void on_tick(Statistics& s, bool paused, Clock::time_point started_at, std::uint64_t frames_written,
             std::uint64_t torn) {
  const std::uint64_t now = recorder::now_unix_ns();
  bool changed = false;
  try {
    changed = check_timeouts(s.channel_tracker, now, s.rate_windows);
  } catch (...) {
    TOVI_LOG_ERROR(kEncoderTarget, "panic in channel_tracker.check_timeouts: {}", "opaque failure");
  }
  if (!changed && Clock::now() - s.last_metrics_at < std::chrono::seconds(1)) return;
  publish_metrics_and_reset(s);
  publish_status(s, paused, started_at, frames_written, torn);
}

RecordingStats summary_statistics(const Statistics& s, double duration_s) {
  RecordingStats st;
  double rate_sum = 0.0;
  for (const auto& [_, w] : s.rate_windows) {
    st.total_frames += w.frame_count;
    st.total_gaps += w.gap_count;
    rate_sum += frame_drop_rate(w);
  }
  st.mean_drop_rate = s.rate_windows.empty() ? 0.0 : rate_sum / static_cast<double>(s.rate_windows.size());
  st.mean_sync_offset_ms =
      s.sync_frames == 0 ? 0.0 : static_cast<double>(s.sync_spread_sum_ns) / static_cast<double>(s.sync_frames) / 1e6;
  st.max_sync_offset_ms = static_cast<double>(s.max_sync_spread_ns) / 1e6;
  st.sync_complete_ratio = s.sync_frames != 0 ? ratio(s.complete_sync_frames, s.sync_frames)
                                              : (s.rate_windows.empty() ? 0.0 : 1.0);
  st.duration_s = duration_s;
  st.alert_count = s.alert_engine.alerts_fired;
  // Lost frames, and the drop rate with them, over every recorded channel that had a frame or a loss.
  std::set<std::uint16_t> channels;
  for (const auto& [c, _] : s.rate_windows) channels.insert(c);
  for (const auto& [c, _] : s.producer_losses) channels.insert(c);
  for (const auto& [c, _] : s.write_losses) channels.insert(c);
  double with_lost_sum = 0.0;
  std::size_t counted = 0;
  for (const auto c : channels) {
    if (s.excluded_channels.count(c)) continue;
    const std::uint64_t lost = channel_lost(s, c);
    std::uint64_t frames = 0, late = 0;
    if (auto w = s.rate_windows.find(c); w != s.rate_windows.end()) frames = w->second.frame_count, late = w->second.gap_count;
    if (frames == 0 && lost == 0) continue;
    st.total_lost += lost;
    with_lost_sum += ratio(late + lost, frames + lost);
    ++counted;
  }
  st.mean_drop_rate_with_lost = counted == 0 ? 0.0 : with_lost_sum / static_cast<double>(counted);
  return st;
}

}  // namespace tovi_recording::stats
