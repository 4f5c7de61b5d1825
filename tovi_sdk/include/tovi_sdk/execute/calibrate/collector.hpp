#pragma once
// The per-pose walk of a calibration: wait for movement (after the first pose), hold still and
// correct for 1 s, record for 1 s, done. Fed one EMF frame at a time with the instant it was read;
// it says which progress records to send and when a pose is finished.
//
//   PoseCollector c(poses, skip_constraints, Handedness::Right, /*with_progress=*/true);
//   c.begin_pose(now, out);                         // "waiting_movement" for poses after the first
//   if (c.on_frame(frame, now, out)) {              // the pose is done
//     auto step = c.finish_pose();                  // frames, attempts, discarded
//   }
//
// Records are built only when progress is wanted; the timing and the logs do not depend on it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovi_sdk/device/execute.hpp"
#include "tovi_sdk/execute/calibrate/poses.hpp"
#include "tovi_sdk/execute/calibrate/stability.hpp"

namespace tovi_sdk::execute::calibrate {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::nanoseconds kHoldTarget{1'000'000'000};
inline constexpr std::chrono::nanoseconds kCollectTarget{1'000'000'000};
/// The 32-bit float 0.3 as a duration.
inline constexpr std::chrono::nanoseconds kProgressInterval{300'000'012};
inline constexpr std::chrono::seconds kPoseTimeout{120};

struct CollectedPose {
  std::size_t index = 0;
  std::string name;
  std::vector<EmfPoseArray> frames;
  std::uint32_t attempts = 0;
  std::uint64_t discarded = 0;
};

class PoseCollector {
 public:
  PoseCollector(std::vector<const PoseSpec*> poses, bool skip_constraints, Handedness handedness, bool with_progress);

  std::size_t pose_count() const { return poses_.size(); }
  std::size_t pose_index() const { return index_; }
  bool finished() const { return index_ >= poses_.size(); }
  const PoseSpec& pose() const { return *poses_[index_]; }

  /// Starts the current pose at `now`; appends its "waiting_movement" record (poses after the first).
  void begin_pose(Clock::time_point now, std::vector<device::ExecuteFeedback>& out);
  /// One frame of the current pose; true when the pose is done (its "done" record appended).
  bool on_frame(const EmfPoseArray& frame, Clock::time_point now, std::vector<device::ExecuteFeedback>& out);
  /// The done pose's frames and counts; moves on to the next pose.
  CollectedPose finish_pose();

 private:
  device::ExecuteFeedback base(std::string_view state) const;
  device::ExecuteFeedback verdicts(device::ExecuteFeedback rec, bool stable, bool ok, const EmfPoseArray& frame) const;
  bool throttle(Clock::time_point now);
  void enter_waiting_stable(Clock::time_point now);

  std::vector<const PoseSpec*> poses_;
  bool skip_constraints_;
  Handedness handedness_;
  bool with_progress_;
  StabilityDetector stability_{kStabilityWindow, kStabilityThreshold};
  std::optional<StabilityDetector> movement_;

  std::size_t index_ = 0;
  bool waiting_movement_ = false;
  std::optional<Clock::time_point> hold_start_, collect_start_;
  Clock::time_point last_progress_{};
  std::vector<EmfPoseArray> collected_;
  std::uint32_t attempts_ = 0;
  std::uint64_t discarded_ = 0;
  std::chrono::nanoseconds collected_for_{0};
};

/// Whole seconds plus nanoseconds / 10^9, as a 32-bit float.
float duration_secs_f32(std::chrono::nanoseconds d);

}  // namespace tovi_sdk::execute::calibrate
