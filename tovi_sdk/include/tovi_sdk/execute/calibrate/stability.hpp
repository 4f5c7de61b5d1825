#pragma once
// Whether the hand has held still: the largest per-axis population variance of every point over
// the last window_size frames, against a threshold.
//
//   StabilityDetector still(20, 0.0002);
//   bool ok = check_pose_stability(still, frame_positions(frame));
//   still.last_variance   // the largest double until the window is full
//
// A window holding a frame with a non-finite coordinate has no verdict (lost tracking is never
// still); one whose frames differ in point count has none either (with a warning).

#include <array>
#include <cstddef>
#include <deque>
#include <limits>
#include <vector>

#include "tovi_core/schemas/generated/emf_pose_array.hpp"

namespace tovi_sdk::execute::calibrate {

using EmfPoseArray = tovi_core::schemas::generated::emf_pose_array::EmfPoseArray;
using Point3 = std::array<double, 3>;

inline constexpr std::size_t kStabilityWindow = 20;
inline constexpr double kStabilityThreshold = 0.0002;
inline constexpr std::size_t kMovementWindow = 10;
inline constexpr double kMovementThreshold = 0.00002;

struct StabilityDetector {
  std::deque<std::vector<Point3>> window;
  std::size_t window_size = kStabilityWindow;
  double variance_threshold = kStabilityThreshold;
  double last_variance = std::numeric_limits<double>::max();

  StabilityDetector(std::size_t size, double threshold) : window_size(size), variance_threshold(threshold) {}
  /// Empty window, no verdict.
  void clear();
  bool has_verdict() const { return last_variance != std::numeric_limits<double>::max(); }
};

/// Every pose's position, in list order, widened from the frame's 32-bit values.
std::vector<std::array<float, 3>> frame_positions(const EmfPoseArray& frame);

bool check_pose_stability(StabilityDetector& detector, const std::vector<std::array<float, 3>>& points);

}  // namespace tovi_sdk::execute::calibrate
