#pragma once
// The calibrate procedure as an executor task: set-up, the pose walk over the glove's emf_poses
// at full rate, the solve on the blocking pool, the published hand model and the summary.
//
//   bind_calibrate_executor();                    // once: execute(req "calibrate") runs it
//   auto out = co_await run_calibrate(execute_context_from(std::move(req)));
//
// The emf_poses rate is put back when the last pose is collected, on every failure, on
// cancellation and when the task is dropped (EmfInputGuard).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "tovi_core/rt/task.hpp"
#include "tovi_sdk/execute/calibrate/recording.hpp"
#include "tovi_sdk/execute/executor.hpp"
#include "tovi_sdk/subscription/subscription.hpp"
#include "tovi_core/schemas/generated/emf_pose_array.hpp"

namespace tovi_sdk::execute::calibrate {

using EmfSubscription = subscription::Subscription<tovi_core::schemas::generated::emf_pose_array::EmfPoseArray>;

/// Owns the run's emf_poses subscription; released, it restores the rate it forced.
class EmfInputGuard {
 public:
  explicit EmfInputGuard(EmfSubscription sub) : sub_(std::move(sub)) {}
  EmfInputGuard(EmfInputGuard&& o) noexcept
      : sub_(std::exchange(o.sub_, std::nullopt)), forced_(std::exchange(o.forced_, false)), restore_rate_(o.restore_rate_) {}
  EmfInputGuard& operator=(EmfInputGuard&&) = delete;
  ~EmfInputGuard() { release(); }

  void mark_forced(std::uint16_t restore_rate) {
    forced_ = true;
    restore_rate_ = restore_rate;
  }
  bool forced() const { return forced_; }
  std::uint16_t restore_rate() const { return restore_rate_; }
  EmfSubscription& subscription() { return *sub_; }
  /// Restores the rate when it was forced (a failure is logged), then ends the subscription.
  void release();

 private:
  std::optional<EmfSubscription> sub_;
  bool forced_ = false;
  std::uint16_t restore_rate_ = 0;
};

/// Forces the subscription's stream to full rate, remembering the configured rate to restore.
SdkResult<void> force_emf_poses_full_rate(const std::string& device, EmfInputGuard& guard);

struct CalibrateSettings {
  std::chrono::nanoseconds pose_timeout = std::chrono::seconds(120);
  recording::RecordingSettings recording;                // the 5 s handoff and finalize waits
  std::optional<std::filesystem::path> recordings_root;  // none: <home>/.tovi/calibration/recordings
};

tovi_core::rt::Task<SdkResult<ExecuteOutput>> run_calibrate(ExecuteContext ctx, CalibrateSettings settings = {});

/// Binds run_calibrate as the "calibrate" procedure; returns the previously bound factory.
device::ExecutorFactory bind_calibrate_executor(CalibrateSettings settings = {});

}  // namespace tovi_sdk::execute::calibrate
