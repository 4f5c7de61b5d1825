#pragma once
// The calibrate progress record read back into plain fields, as the C progress callback needs.
//
//   CalibrateProgress p = parse_calibrate_progress(record);
//   p.progress        // 0..1 from the state and its elapsed/target pair
//   p.active_hints    // hint texts of the hints whose error is above 1e-4
//
// Every field is read with the record's typed getters: a missing key, a value of another type or
// bytes that do not decode read as absent. A diag_metrics_json that is not a JSON array costs only
// the hints (with a warning); nothing fails.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovi_core/codec/json.hpp"
#include "tovi_sdk/device/execute.hpp"

namespace tovi_sdk::execute {

struct ParsedPoseHint {
  std::optional<double> value, min, max, error;
  std::optional<std::string> label, finger, finger_b, unit, hint;
  bool has_label = false, has_finger = false, has_finger_b = false, has_value = false, has_min = false,
       has_max = false, has_error = false, has_unit = false, has_hint = false;
  friend bool operator==(const ParsedPoseHint&, const ParsedPoseHint&) = default;
};

struct CalibrateProgress {
  std::vector<tovi_core::codec::json::Value> pose_hints;
  std::vector<ParsedPoseHint> parsed_hints;
  std::vector<std::string> active_hints;
  std::optional<std::string> step_name;
  std::optional<std::string> state;
  std::optional<std::uint32_t> step_index, step_total;
  std::optional<float> hold_elapsed, hold_target, collect_elapsed, collect_target;
  std::optional<std::uint32_t> frames_collected;
  std::optional<float> variance, variance_target;
  float progress = 0.0f;
  bool has_pose_hints = false;
  std::optional<bool> variance_ok, constraints_ok;
};

/// 0 without a state, 1 for "done"; "collecting" and "waiting_stable" give their elapsed over
/// target clamped to [0, 1] (a missing elapsed counts 0, a missing target 1, a target <= 0 gives 0).
float calibrate_progress_fraction(const device::ExecuteFeedback& record);
/// The elements of diag_metrics_json when it is a JSON array; none (with a warning when the text
/// is there but is not an array) otherwise.
std::optional<std::vector<tovi_core::codec::json::Value>> parse_pose_hints_json(const device::ExecuteFeedback& record);
ParsedPoseHint parse_pose_hint(const tovi_core::codec::json::Value& value);
std::vector<std::string> collect_active_hints(const std::vector<ParsedPoseHint>& hints);
CalibrateProgress parse_calibrate_progress(const device::ExecuteFeedback& record);

/// A calibrate_imu_mount record of one step: step_index, step_total, step_name and state.
device::ExecuteFeedback imu_mount_step_feedback(std::uint32_t step_index, std::uint32_t step_total,
                                                std::string_view step_name, std::string_view state);

}  // namespace tovi_sdk::execute
