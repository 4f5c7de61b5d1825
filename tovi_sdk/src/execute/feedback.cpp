/*
 * Turns calibration feedback records into a CalibrateProgress. Plain fields are copied, the
 * metrics text is parsed as JSON into hints, and a fraction from 0 to 1 is worked out from the
 * state and its timers. Missing fields become empty optionals instead of errors, so a partial
 * record still gives a usable result. The last function goes the other way and builds the record
 * with the fields shared by the IMU mount steps, to which callers add their own.
 */
#include "tovi_sdk/execute/feedback.hpp"

#include <charconv>
#include <cmath>

#include "tovi_sdk/execute/executor.hpp"
#include "tovi_sdk/log/sdk_logger.hpp"

namespace tovi_sdk::execute {

namespace json = tovi_core::codec::json;

namespace {
constexpr std::string_view kFeedbackTarget = "tovi_sdk::execute::feedback";

// present tells whether the key exists, out whether it held a usable number. A "min" given as a
// string therefore leaves present true and out empty, while a missing key leaves both unset.
void read_number(const json::Value* v, std::optional<double>& out, bool& present) {
  present = v != nullptr;
  if (!v || v->type != json::Value::Type::Number) return;
  double d = 0.0;
  const auto* first = v->text.data();
  const auto* last = first + v->text.size();
  auto [p, ec] = std::from_chars(first, last, d);
  // from_chars does not store a value in this case, so zero is set by hand with the sign of the
  // text: "-1e-400" becomes -0.0.
  if (ec == std::errc::result_out_of_range) {
    // The reader refuses numbers beyond f64, so this is an underflow: it reads as zero.
    d = (!v->text.empty() && v->text.front() == '-') ? -0.0 : 0.0;
  } else if (ec != std::errc() || p != last) {
    return;
  }
  out = d;
}

void read_text(const json::Value* v, std::optional<std::string>& out, bool& present) {
  present = v != nullptr;
  if (v && v->type == json::Value::Type::String) out = v->text;
}
}  // namespace

// Picks the timer pair that belongs to the state: "collecting" with 1.5 elapsed of 6 gives 0.25.
// "done" is 1 without looking at timers, and an unknown state gives 0.
float calibrate_progress_fraction(const device::ExecuteFeedback& record) {
  const auto state = record.get_str("state");
  if (!state) return 0.0f;
  if (*state == "done") return 1.0f;
  std::optional<float> elapsed, target;
  if (*state == "collecting") {
    elapsed = record.get_f32("collect_elapsed");
    target = record.get_f32("collect_target");
  } else if (*state == "waiting_stable") {
    elapsed = record.get_f32("hold_elapsed");
    target = record.get_f32("hold_target");
  } else {
    return 0.0f;
  }
  const float e = elapsed.value_or(0.0f);
  // Without a target the elapsed value itself serves as the fraction: 0.4 stays 0.4 and 3.0 is
  // clamped to 1.
  const float t = target.value_or(1.0f);
  if (!(t > 0.0f)) return 0.0f;  // a NaN target gives 0 as well
  const float f = e / t;
  // NaN would slip through the clamp below, because both of its comparisons are false for NaN.
  if (std::isnan(f)) return 0.0f;
  return f < 0.0f ? 0.0f : (f > 1.0f ? 1.0f : f);
}

// A record without the metrics key returns nullopt silently; text that doesn't parse, or isn't an
// array, also logs a warning. An empty array is still a result, so has_pose_hints becomes true
// with zero hints.
std::optional<std::vector<json::Value>> parse_pose_hints_json(const device::ExecuteFeedback& record) {
  const auto text = record.get_str("diag_metrics_json");
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed || parsed.value().type != json::Value::Type::Array) {
    TOVI_LOG_WARN(kFeedbackTarget, "Failed to parse calibrate diagnostic metrics");
    return std::nullopt;
  }
  return std::move(std::move(parsed).value().items);
}

ParsedPoseHint parse_pose_hint(const json::Value& value) {
  ParsedPoseHint h;
  // A value that isn't an object yields an empty hint instead of being skipped, which keeps
  // parsed_hints aligned index for index with pose_hints.
  if (value.type != json::Value::Type::Object) return h;
  read_text(value.find("label"), h.label, h.has_label);
  read_text(value.find("finger"), h.finger, h.has_finger);
  read_text(value.find("finger_b"), h.finger_b, h.has_finger_b);
  read_number(value.find("value"), h.value, h.has_value);
  read_number(value.find("min"), h.min, h.has_min);
  read_number(value.find("max"), h.max, h.has_max);
  read_number(value.find("error"), h.error, h.has_error);
  read_text(value.find("unit"), h.unit, h.has_unit);
  read_text(value.find("hint"), h.hint, h.has_hint);
  return h;
}

std::vector<std::string> collect_active_hints(const std::vector<ParsedPoseHint>& hints) {
  std::vector<std::string> out;
  for (const auto& h : hints) {
    // The error has to be above 1e-4 for its hint to show; a missing, negative or NaN error drops
    // it, as does empty hint text.
    if (h.error && *h.error > 1e-4 && h.hint && !h.hint->empty()) out.push_back(*h.hint);
  }
  return out;
}

CalibrateProgress parse_calibrate_progress(const device::ExecuteFeedback& record) {
  CalibrateProgress p;
  if (auto hints = parse_pose_hints_json(record)) {
    p.has_pose_hints = true;
    p.pose_hints = std::move(*hints);
  }
  p.parsed_hints.reserve(p.pose_hints.size());
  for (const auto& v : p.pose_hints) p.parsed_hints.push_back(parse_pose_hint(v));
  p.active_hints = collect_active_hints(p.parsed_hints);
  p.step_index = record.get_u32("step_index");
  p.step_total = record.get_u32("step_total");
  p.step_name = record.get_str("step_name");
  p.state = record.get_str("state");
  p.progress = calibrate_progress_fraction(record);
  p.hold_elapsed = record.get_f32("hold_elapsed");
  p.hold_target = record.get_f32("hold_target");
  p.collect_elapsed = record.get_f32("collect_elapsed");
  p.collect_target = record.get_f32("collect_target");
  p.frames_collected = record.get_u32("frames_collected");
  p.variance_ok = record.get_bool("variance_ok");
  p.constraints_ok = record.get_bool("constraints_ok");
  p.variance = record.get_f32("variance");
  p.variance_target = record.get_f32("variance_target");
  return p;
}

device::ExecuteFeedback imu_mount_step_feedback(std::uint32_t step_index, std::uint32_t step_total,
                                                std::string_view step_name, std::string_view state) {
  return device::ExecuteFeedback(std::string(kCalibrateImuMount))
      .with_u32("step_index", step_index)
      .with_u32("step_total", step_total)
      .with_str("step_name", step_name)
      .with_str("state", state);
}

}  // namespace tovi_sdk::execute
