#pragma once
// Keypoint preparation: the 21 hand keypoints (wrist, then thumb, index,
// middle, ring and little finger, base to tip; metres) expressed in the
// robot palm frame of the chosen side, rotated, offset and pinch-attracted.

#include <Eigen/Core>
#include <array>

#include "tovi_retargeting/config.hpp"

namespace tovi_retargeting {

inline constexpr std::size_t kKeypointCount = 21;
using Keypoints = std::array<Eigen::Vector3d, kKeypointCount>;

struct KeypointSettings {
  bool is_right = true;
  std::array<double, 3> rotation_deg{0, 0, 0};
  std::array<double, 3> wrist_offset_m{0, 0, 0};
  std::array<double, 3> thumb_offset_m{0, 0, 0};
  bool offsets_active = false;
  PinchAttractor pinch;
};

// True when any of the six offset components is not exactly zero (NaN counts).
bool offsets_nonzero(const std::array<double, 3>& wrist_offset_m, const std::array<double, 3>& thumb_offset_m);

Keypoints prepare_keypoints(const KeypointSettings& settings, const Keypoints& keypoints);
Keypoints align_hand_frame(const Keypoints& keypoints, bool is_right);
void rotate_keypoints(Keypoints& points, const std::array<double, 3>& rotation_deg);
void apply_keypoint_offsets(Keypoints& points, const std::array<double, 3>& wrist_offset_m,
                            const std::array<double, 3>& thumb_offset_m);
void attract_pinch(const PinchAttractor& pinch, Keypoints& points);

// The pinch weight of one fingertip at distance d from the thumb tip.
double pinch_weight(double threshold_m, double sigmoid_scale_m, double d);

}  // namespace tovi_retargeting
