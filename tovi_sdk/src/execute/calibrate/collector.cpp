/*
 * Collects hand frames pose by pose as a state machine driven by incoming frames and the times
 * passed with them. For each pose the caller runs begin_pose, then on_frame until it returns true,
 * then finish_pose, which moves on to the next index. From the second pose on, a movement must be
 * seen first; then the hand has to stay stable and within the constraints for a hold period and a
 * collection period. Progress records are appended to the caller's vector when with_progress_ is
 * set.
 */
#include "tovi_sdk/execute/calibrate/collector.hpp"

#include <limits>

#include "tovi_sdk/log/sdk_logger.hpp"

namespace tovi_sdk::execute::calibrate {

namespace {
constexpr std::string_view kCollectorTarget = "tovi_sdk::execute::executors::calibrate::collector";
// Seconds shown in the feedback records. The actual timing uses kHoldTarget and kCollectTarget, so
// these values, and the literals logged in enter_waiting_stable, must change along with them.
constexpr float kHoldTargetF = 1.0f, kCollectTargetF = 1.0f;

template <class T>
T saturating_add(T a, T b) {
  // Compares by subtraction so the test itself cannot overflow; it relies on b not being negative.
  // For 8 bits, 250 + 10 gives 250 > 245 and so 255.
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}

// The negated comparison also catches NaN, which a plain "greater than" would let through.
float variance_f32(double v) {
  // No verdict (the largest double) narrows to +infinity, as a narrowing cast would.
  if (!(v <= static_cast<double>(std::numeric_limits<float>::max()))) return std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}
}  // namespace

// Whole seconds and the remainder are joined in double before narrowing: 1,250,000,000 ns gives 1
// + 0.25 = 1.25.
float duration_secs_f32(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = (d - secs).count();
  return static_cast<float>(static_cast<double>(secs.count()) + static_cast<double>(nanos) / 1e9);
}

PoseCollector::PoseCollector(std::vector<const PoseSpec*> poses, bool skip_constraints, Handedness handedness,
                             bool with_progress)
    : poses_(std::move(poses)), skip_constraints_(skip_constraints), handedness_(handedness), with_progress_(with_progress) {}

// step_index counts from 0, while the log lines print index_ + 1. index_ must still refer to a
// pose, so this must not run after the last finish_pose.
device::ExecuteFeedback PoseCollector::base(std::string_view state) const {
  return device::ExecuteFeedback("calibrate")
      .with_u32("step_index", static_cast<std::uint32_t>(index_))
      .with_str("step_name", pose().name)
      .with_u32("step_total", static_cast<std::uint32_t>(poses_.size()))
      .with_str("state", state);
}

device::ExecuteFeedback PoseCollector::verdicts(device::ExecuteFeedback rec, bool stable, bool ok,
                                                const EmfPoseArray& frame) const {
  rec = std::move(rec)
            .with_bool("variance_ok", stable)
            .with_bool("constraints_ok", ok)
            .with_f32("variance", variance_f32(stability_.last_variance))
            .with_f32("variance_target", static_cast<float>(kStabilityThreshold));
  if (skip_constraints_) return rec;
  return add_pose_diagnostics(std::move(rec), pose().constraints, frame, handedness_);
}

// Has a side effect: a true result also restarts the interval, so call it once per frame.
bool PoseCollector::throttle(Clock::time_point now) {
  if (now - last_progress_ < kProgressInterval) return false;
  last_progress_ = now;
  return true;
}

void PoseCollector::enter_waiting_stable(Clock::time_point now) {
  TOVI_LOG_INFO(kCollectorTarget, "[calibrate] Pose {}/{}: '{}' waiting for stability (hold {:.1f}s, collect {:.1f}s)",
                index_ + 1, poses_.size(), pose().name, 1.0, 1.0);
  waiting_movement_ = false;
  hold_start_.reset();
  collect_start_.reset();
  collected_.clear();
  // Attempts and discarded frames are counted per pose, so they restart here and not when a hold
  // breaks.
  attempts_ = 0;
  discarded_ = 0;
  last_progress_ = now;
}

void PoseCollector::begin_pose(Clock::time_point now, std::vector<device::ExecuteFeedback>& out) {
  // Without the movement step, a hand still resting in the previous pose could pass as stable for
  // the next one. The first pose has no predecessor and skips it.
  if (index_ > 0) {
    if (with_progress_) out.push_back(base("waiting_movement"));
    TOVI_LOG_INFO(kCollectorTarget, "[calibrate] Pose {}/{}: '{}' waiting for movement", index_ + 1, poses_.size(),
                  pose().name);
    movement_.emplace(kMovementWindow, kMovementThreshold);
    waiting_movement_ = true;
    return;
  }
  enter_waiting_stable(now);
}

bool PoseCollector::on_frame(const EmfPoseArray& frame, Clock::time_point now, std::vector<device::ExecuteFeedback>& out) {
  const auto points = frame_positions(frame);
  if (waiting_movement_) {
    check_pose_stability(*movement_, points);
    // has_verdict must be tested too: before a verdict last_variance is the largest double, which
    // would look like movement.
    if (movement_->has_verdict() && movement_->last_variance > kMovementThreshold) {
      TOVI_LOG_INFO(kCollectorTarget, "[calibrate] Pose {}/{}: '{}' movement detected (variance={:.6f})", index_ + 1,
                    poses_.size(), pose().name, movement_->last_variance);
      // The window still holds frames of the previous pose, which must not count towards the new
      // pose's stability.
      stability_.clear();
      movement_.reset();
      enter_waiting_stable(now);
    }
    return false;
  }
  const bool stable = check_pose_stability(stability_, points);
  const std::span<const PoseConstraint> constraints =
      skip_constraints_ ? std::span<const PoseConstraint>() : std::span<const PoseConstraint>(pose().constraints);
  const bool ok = check_pose_constraints(constraints, frame, handedness_);
  if (stable && ok) {
    if (!collect_start_) {
      if (!hold_start_) hold_start_ = now;
      // With targets of 1 s, a hold begun at t = 0 leads to collecting at t = 1, and the pose
      // completes on the first good frame at or after t = 2. The frame that confirms the hold is
      // already the first one collected.
      if (now - *hold_start_ >= kHoldTarget) {
        TOVI_LOG_INFO(kCollectorTarget, "[calibrate] Pose {}/{}: '{}' stability confirmed (variance={:.6f}), collecting",
                      index_ + 1, poses_.size(), pose().name, stability_.last_variance);
        collect_start_ = now;
        attempts_ = saturating_add<std::uint32_t>(attempts_, 1);
        collected_.clear();
        if (with_progress_) {
          out.push_back(verdicts(base("collecting").with_f32("collect_elapsed", 0.0f).with_f32("collect_target", kCollectTargetF),
                                 true, true, frame));
        }
        collected_.push_back(frame);
      } else if (throttle(now) && with_progress_) {
        out.push_back(verdicts(base("waiting_stable")
                                   .with_f32("hold_elapsed", duration_secs_f32(now - *hold_start_))
                                   .with_f32("hold_target", kHoldTargetF),
                               true, true, frame));
      }
      return false;
    }
    const auto elapsed = now - *collect_start_;
    if (throttle(now) && with_progress_) {
      out.push_back(verdicts(base("collecting")
                                 .with_f32("collect_elapsed", duration_secs_f32(elapsed))
                                 .with_f32("collect_target", kCollectTargetF),
                             true, true, frame));
    }
    // Stored before the time check, so the frame that completes the period is part of the result.
    collected_.push_back(frame);
    if (elapsed < kCollectTarget) return false;
    collected_for_ = elapsed;
    TOVI_LOG_INFO(kCollectorTarget, "[calibrate] Pose {}/{}: '{}' collection complete ({} frames in {:.1f}s)",
                  index_ + 1, poses_.size(), pose().name, collected_.size(), duration_secs_f32(elapsed));
    if (with_progress_) {
      out.push_back(base("done").with_u32("frames_collected", static_cast<std::uint32_t>(collected_.size())));
    }
    return true;
  }
  if (collect_start_) {
    TOVI_LOG_WARN(kCollectorTarget, "[calibrate] Pose '{}' moved during collection, discarding {} frames and restarting hold",
                  pose().name, collected_.size());
    // Counted before the clear, which would otherwise make it 0. If 40 frames are lost, discarded_
    // grows by 40 and the next collection is a new attempt.
    discarded_ = saturating_add<std::uint64_t>(discarded_, collected_.size());
    collect_start_.reset();
    collected_.clear();
  }
  if (throttle(now) && with_progress_) {
    out.push_back(verdicts(base("waiting_stable").with_f32("hold_elapsed", 0.0f).with_f32("hold_target", kHoldTargetF),
                           stable, ok, frame));
  }
  // One bad frame is enough to restart the hold, which has to be unbroken.
  hold_start_.reset();
  return false;
}

CollectedPose PoseCollector::finish_pose() {
  // Reads the name and index before ++index_ moves on. The collected frames are moved out, not
  // copied, so this is called once per completed pose.
  CollectedPose done{index_, std::string(pose().name), std::move(collected_), attempts_, discarded_};
  collected_.clear();
  collect_start_.reset();
  hold_start_.reset();
  ++index_;
  return done;
}

}  // namespace tovi_sdk::execute::calibrate
