#pragma once
// The hand's rigid frames and the glove's inverse kinematics over a hand URDF.
//
//   auto t = wrist_to_emf_tx_transform(urdf_text);        // joint emf_tx_base_fixed's origin
//
//   auto solver = build_hand_ik_solver(urdf_text, HandSide::Right);   // 21 movable joints
//   auto r = solve_hand_ik(*solver, emf_pose_array);                    // 5 poses in
//
// Solved angles are never clamped; one beyond its URDF limit by more than 1e-6 rad is warned
// about at most once per joint in 10 s (target "tovi_sdk::algorithms::hand_solver").
// Transform3f: a rigid transform in 32-bit floats, rotation quaternion (x, y, z, w) then
// translation. A URDF without emf_tx_base_fixed gives the identity after a WARN (each call);
// only a text that does not parse is an error. Log target: "tovi_sdk::algorithms::hand_ik_solver".

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_core/schemas/generated/emf_pose_array.hpp"
#include "tovi_core/schemas/generated/finger_joint_angles.hpp"
#include "tovi_core/schemas/generated/frame_header.hpp"

#include "tovi_sdk/error.hpp"
#include "tovi_sdk/users/hand_side.hpp"

namespace tovi_sdk::algorithms::hand_ik_solver {

inline constexpr std::string_view kHandIkTarget = "tovi_sdk::algorithms::hand_ik_solver";

struct Transform3f {
  std::array<float, 4> rotation{0, 0, 0, 1};  // x, y, z, w
  std::array<float, 3> translation{0, 0, 0};
  friend bool operator==(const Transform3f&, const Transform3f&) = default;
};

/// Rz(yaw)·Ry(pitch)·Rx(roll) as (x, y, z, w), computed in f64 and stored as f32.
std::array<float, 4> quat_from_urdf_rpy(const std::array<double, 3>& rpy);

SdkResult<Transform3f> wrist_to_emf_tx_transform(std::string_view urdf);

inline constexpr std::size_t kIkJointCount = 21;
inline constexpr std::string_view kHandSolverTarget = "tovi_sdk::algorithms::hand_solver";

struct NamedFrame {
  std::string name;
  Transform3f transform;
};

struct IkJointInfo {
  std::string name;
  bool has_limits = false;
  double lower = 0, upper = 0;
};

struct HandIkResult {
  tovi_core::schemas::generated::frame_header::FrameHeader header;
  std::array<tovi_core::schemas::generated::finger_joint_angles::FingerJointAngles, 5> fingers{};
  std::array<Transform3f, 5> tip_poses{};
  std::vector<NamedFrame> frames;  // "wrist", then 4 per finger
  std::array<double, 5> confidences{};
};

class HandIkSolver;
struct HandIkSolverDelete {
  void operator()(HandIkSolver* s) const;
};
using HandIkSolverPtr = std::unique_ptr<HandIkSolver, HandIkSolverDelete>;
/// The URDF text's 21 movable joints behind the five coil joints, root first per finger.
tovi_core::Result<std::vector<IkJointInfo>, std::string> hand_ik_joint_table(std::string_view urdf);
SdkResult<HandIkSolverPtr> build_hand_ik_solver(std::string_view urdf, users::HandSide side);
SdkResult<HandIkResult> solve_hand_ik(HandIkSolver& solver,
                                      const tovi_core::schemas::generated::emf_pose_array::EmfPoseArray& input);
const std::vector<IkJointInfo>& hand_ik_joints(const HandIkSolver& solver);

/// The overshoot check of one solved angle (used by solve_hand_ik): warns when the angle is
/// beyond the joint's limits by more than 1e-6 and its last warning is 10 whole seconds old.
void check_overshoot(const IkJointInfo& j, std::size_t index, double angle, users::HandSide side,
                     std::optional<std::chrono::steady_clock::time_point>& last,
                     std::chrono::steady_clock::time_point now);

}  // namespace tovi_sdk::algorithms::hand_ik_solver
