#pragma once
// The emf_poses task's pieces that tests and other tasks use: the pose validity rule, the
// change of axes, and where its EmfConfidenceLow warning (code 0x0003, parts 20..24) goes.
//
//   auto old = set_emf_warning_hook([](const std::string& sn, uint8_t part, bool active) {...});
//
// The task raises a part's warning on every frame once its confidence stayed below 0.85 for
// 0.5 s, clears it on a frame at or above 0.85, and clears all five parts when it ends. Each
// raise and clear reaches the glove's error-code state only while that is still the state the
// task found at its start (a replaced or removed one, and its successor, get nothing); the hook
// observes every one of them.

#include <cstdint>
#include <functional>
#include <string>

#include "tovi_core/schemas/generated/emf_pose.hpp"
#include "tovi_core/schemas/generated/emf_pose_array.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_side.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

using tovi_core::schemas::generated::emf_pose::EmfPose;
using tovi_core::schemas::generated::emf_pose_array::EmfPoseArray;

inline constexpr std::uint16_t kEmfConfidenceLow = 0x0003;
inline constexpr std::uint8_t kFirstEmfPart = 20;  // thumb; index 21 ... pinky 24

using EmfWarningHook = std::function<void(const std::string& serial, std::uint8_t part, bool active)>;
/// Installs the hook (empty: none) and returns the previous one.
EmfWarningHook set_emf_warning_hook(EmfWarningHook hook);
/// Raises (active) or clears the warning of `part` for the serial through the hook.
void update_emf_confidence_warning(const std::string& serial, std::uint8_t part, bool active);

/// Finite confidence above 0 and a finite position.
bool emf_pose_is_valid(const EmfPose& pose);

/// The solver's frame to the hand's: position (-x, z, y), orientation QB ⊗ q ⊗ QA; then, for
/// a right hand, the half turn about z (x and y of position and orientation negated).
void emf_change_of_axes(EmfPose& pose, HandSide side);
/// The right hand's half turn about z alone.
void emf_mirror_right(EmfPose& pose);

}  // namespace tovi_sdk::devices::tovi_glove::handlers
