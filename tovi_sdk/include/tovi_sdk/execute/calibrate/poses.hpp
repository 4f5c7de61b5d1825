#pragma once
// The calibration poses and the geometric tests that say whether one EMF frame shows the pose.
//
//   const PoseSpec* pose = find_calibration_pose("pinch_index");
//   bool ok = check_pose_constraints(pose->constraints, frame, Handedness::Right);
//   record = add_pose_diagnostics(std::move(record), pose->constraints, frame, Handedness::Right);
//
// Angle ranges are written for a left hand; a right hand tests roll and yaw mirrored. A finger
// outside the frame fails its constraint (and adds no diagnostics). A measurement that is not a
// number (lost tracking, a zero quaternion) fails every comparison: it is never correct.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "tovi_sdk/device/execute.hpp"
#include "tovi_sdk/execute/calibrate/stability.hpp"

namespace tovi_sdk::execute::calibrate {

enum class Handedness : std::uint8_t { Left = 0, Right = 1 };
std::string_view handedness_name(Handedness h);  // "Left" / "Right"

struct AngleRange {
  float min = 0.0f, max = 0.0f;
};

struct FingertipDistance {
  std::size_t a = 0, b = 0;
  float max = 0.0f;
};
struct OrientationRpy {
  std::vector<std::size_t> fingers;
  std::optional<AngleRange> roll, pitch, yaw;
};
struct RelativeOrientationRpy {
  std::size_t a = 0, b = 0;
  std::optional<AngleRange> roll, pitch, yaw;
};
struct FingerAxisAngle {
  std::size_t a = 0, b = 0;
  float min = 0.0f, max = 0.0f;
};
struct PositionRange {
  std::size_t finger = 0;
  std::size_t axis = 0;  // 0 x, 1 y, 2 z
  float min = 0.0f, max = 0.0f;
};
using PoseConstraint = std::variant<FingertipDistance, OrientationRpy, RelativeOrientationRpy, FingerAxisAngle, PositionRange>;

struct PoseSpec {
  std::string_view name;
  std::string_view description;
  std::vector<PoseConstraint> constraints;
};

/// The eight built-in poses in table order.
const std::vector<PoseSpec>& calibration_poses();
const PoseSpec* find_calibration_pose(std::string_view name);

/// "thumb", "index", "middle", "ring", "pinky"; "unknown" beyond.
std::string_view finger_name(std::size_t index);

/// Roll, pitch and yaw in degrees of the unit quaternion (x, y, z, w).
std::array<float, 3> quaternion_rpy_deg(const std::array<double, 4>& q);
/// The constraint's roll and yaw ranges negated and swapped for a right hand.
PoseConstraint mirror_rpy_ranges(const PoseConstraint& c, Handedness h);

bool check_pose_constraints(std::span<const PoseConstraint> constraints, const EmfPoseArray& frame, Handedness h);
device::ExecuteFeedback add_pose_diagnostics(device::ExecuteFeedback record, std::span<const PoseConstraint> constraints,
                                             const EmfPoseArray& frame, Handedness h);

}  // namespace tovi_sdk::execute::calibrate
