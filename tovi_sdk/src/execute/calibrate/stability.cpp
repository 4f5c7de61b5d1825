/*
 * Judges whether a set of tracked points is holding still. A sliding window keeps the latest
 * frames, and the largest variance of a single coordinate over that window is compared with a
 * threshold. The caller pushes one frame per call and gets the verdict back, while last_variance
 * keeps the number behind it. Until the window is full, or when its frames can't be compared, the
 * verdict is false and last_variance holds the largest double.
 */
#include "tovi_sdk/execute/calibrate/stability.hpp"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tovi_sdk/log/sdk_logger.hpp"

namespace tovi_sdk::execute::calibrate {

namespace {
constexpr std::string_view kStabilityTarget = "tovi_sdk::execute::executors::calibrate::stability";
constexpr double kNoVerdict = std::numeric_limits<double>::max();
}  // namespace

void StabilityDetector::clear() {
  window.clear();
  last_variance = kNoVerdict;
}

std::vector<std::array<float, 3>> frame_positions(const EmfPoseArray& frame) {
  std::vector<std::array<float, 3>> out;
  out.reserve(frame.poses.size());
  for (const auto& p : frame.poses) out.push_back(p.pose.position);
  return out;
}

bool check_pose_stability(StabilityDetector& d, const std::vector<std::array<float, 3>>& points) {
  std::vector<Point3> frame;
  frame.reserve(points.size());
  for (const auto& p : points) frame.push_back({p[0], p[1], p[2]});
  d.window.push_back(std::move(frame));
  while (d.window.size() > d.window_size) d.window.pop_front();
  // The empty test matters for a window_size of 0: the loop above then pops even the frame just
  // pushed, and front() below would have nothing to refer to.
  if (d.window.size() < d.window_size || d.window.empty()) {
    d.last_variance = kNoVerdict;
    return false;
  }
  const std::size_t n = d.window.front().size();
  if (n == 0) {
    d.last_variance = kNoVerdict;
    return false;
  }
  // A frame with another point count stays in the window, so the verdict remains false until the
  // sizes agree again through later pushes.
  for (const auto& f : d.window) {
    if (f.size() != n) {
      std::vector<std::size_t> sizes;
      sizes.reserve(d.window.size());
      for (const auto& g : d.window) sizes.push_back(g.size());
      TOVI_LOG_WARN(kStabilityTarget, "[stability] Inconsistent frame sizes in window: expected {} points, got {}", n,
                    fmt::format("[{}]", fmt::join(sizes, ", ")));
      d.last_variance = kNoVerdict;
      return false;
    }
  }
  const double len = static_cast<double>(d.window.size());
  double v_max = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      double sum = 0.0;
      for (const auto& f : d.window) sum += f[i][axis];
      const double mean = sum / len;
      double sq = 0.0;
      for (const auto& f : d.window) {
        const double dev = f[i][axis] - mean;
        sq += dev * dev;
      }
      // Divides by the frame count, not count minus one: values 1, 1, 4 have mean 2, squares 1 + 1
      // + 4 = 6, and variance 2.
      const double var = sq / len;
      if (!std::isfinite(var)) {
        // A coordinate that is not finite (lost tracking) makes the window say nothing about
        // stillness: it is not still until the frame has left the window.
        d.last_variance = kNoVerdict;
        return false;
      }
      if (var > v_max) v_max = var;
    }
  }
  d.last_variance = v_max;
  // One restless axis of one point is enough to fail, since the maximum is tested and not an
  // average. A variance equal to the threshold passes.
  return v_max <= d.variance_threshold;
}

}  // namespace tovi_sdk::execute::calibrate
