/*
 * Turns metrics snapshots into threshold alerts on a broadcast channel. default_alert_rules builds
 * the engine and its first receiver, and evaluate_alerts runs the engine's rules over one snapshot
 * at a time. Hold and cooldown state stays in the rules between calls, and time comes from the
 * snapshot's timestamp_ns, not from a clock.
 */
#include <fmt/format.h>

#include "tovi_core/log.hpp"
#include "tovi_recording/alert.hpp"

namespace tovi_recording::alert {

namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;

// A timestamp that steps back counts as no time passed; plain unsigned subtraction would wrap to a
// huge span and end a hold or cooldown at once.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

std::pair<AlertEngine, AlertReceiver> default_alert_rules() {
  auto [tx, rx] = tovi_core::rt::broadcast::channel<RecordingAlert>(kAlertCapacity);
  AlertEngine e;
  for (auto [metric, threshold] : {std::pair<const char*, double>{"frame_drop_rate", 0.05},
                                   {"sync_offset_ms", 10.0},
                                   {"frame_jitter_us", 5000.0}})
    e.rules.push_back(AlertRule{std::nullopt, std::nullopt, metric, threshold, kSecond, 30 * kSecond});
  e.alert_tx.emplace(std::move(tx));
  return {std::move(e), std::move(rx)};
}

AlertSender clone_alert_sender(const AlertEngine& engine) { return *engine.alert_tx; }

double metric_value(const RecordingMetrics& m, std::string_view name) {
  if (name == "frame_drop_rate") return m.frame_drop_rate;
  if (name == "sync_offset_ms") return m.sync_offset_ms;
  if (name == "frame_jitter_us") return m.frame_jitter_us;
  return 0.0;
}

std::string alert_message(std::string_view metric, double value, double threshold) {
  return fmt::format("{} = {:.4f} exceeded threshold {:.4f}", metric, value, threshold);
}

void evaluate_alerts(AlertEngine& g, const RecordingMetrics& m) {
  const std::uint64_t now = m.timestamp_ns;
  for (auto& r : g.rules) {
    const double v = metric_value(m, r.metric);
    // Written as a negation so that NaN also counts as not exceeded. One such snapshot restarts
    // the hold, while last_fired stays, so a dip does not shorten the cooldown.
    if (!(v > r.threshold)) {
      r.exceeded_since.reset();
      continue;
    }
    if (!r.exceeded_since) {
      r.exceeded_since = now;
      continue;
    }
    // With hold_ns of 1 s and cooldown_ns of 30 s, a metric above its threshold from t=5 s fires
    // at 6 s and again at 36 s at the earliest.
    if (since(now, *r.exceeded_since) < r.hold_ns) continue;
    if (r.last_fired && since(now, *r.last_fired) < r.cooldown_ns) continue;
    RecordingAlert a{r.metric, alert_message(r.metric, v, r.threshold), v, r.threshold};
    ++g.alerts_fired;
    if (!g.alert_tx || !g.alert_tx->send(std::move(a)).ok())
      TOVI_LOG_WARN(kTarget, "Failed to send recording alert: no active receivers (channel closed) metric={}",
                    r.metric);
    r.last_fired = now;
  }
}

}  // namespace tovi_recording::alert
