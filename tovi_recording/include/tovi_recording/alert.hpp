#pragma once
// Alert rules over the published metrics. A rule fires when its metric has stayed above the
// threshold for `hold_ns` (two evaluations at least), then again no sooner than `cooldown_ns`
// after its last alert for as long as it stays above. Alerts go out on a broadcast of 64; one
// raised without receivers still counts and starts the cooldown. Log target
// "tovi_recording::alert".
//
//   auto [engine, rx] = default_alert_rules();   // drop rate, sync offset, jitter
//   evaluate_alerts(engine, metrics);            // once per published metrics record

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovi_recording/status.hpp"

namespace tovi_recording::alert {

inline constexpr std::string_view kTarget = "tovi_recording::alert";

struct AlertRule {
  std::optional<std::uint64_t> exceeded_since;  // metrics time of the first evaluation above
  std::optional<std::uint64_t> last_fired;      // never cleared
  std::string metric;
  double threshold = 0.0;
  std::uint64_t hold_ns = 0;
  std::uint64_t cooldown_ns = 0;
};

struct AlertEngine {
  std::vector<AlertRule> rules;  // evaluated in order
  std::optional<AlertSender> alert_tx;
  std::uint32_t alerts_fired = 0;
};

// "frame_drop_rate" > 0.05, "sync_offset_ms" > 10.0, "frame_jitter_us" > 5000.0; hold 1 s,
// cooldown 30 s. Returns the receiver made with the channel.
std::pair<AlertEngine, AlertReceiver> default_alert_rules();
AlertSender clone_alert_sender(const AlertEngine& engine);

// The value a rule reads: one of the three overall figures by exact name, else 0.0.
double metric_value(const RecordingMetrics& m, std::string_view name);

// "{metric} = {value:.4} exceeded threshold {threshold:.4}"
std::string alert_message(std::string_view metric, double value, double threshold);

// Evaluates every rule against one metrics record, at its timestamp.
void evaluate_alerts(AlertEngine& engine, const RecordingMetrics& metrics);

}  // namespace tovi_recording::alert
