#pragma once
// The calibrate_tactile procedure as an executor task: four recorded poses, the bag check, the
// training, and with install the verification, the installation and the sensitivity.
//
//   bind_calibrate_tactile_executor();      // once: execute(req "calibrate_tactile") runs it
//   auto out = co_await run_calibrate_tactile(execute_context_from(std::move(req)));
//
// Every blocking step (recording, check, training, verification, installation, the host's pose
// prompt) runs on the runtime's blocking pool and is awaited one at a time. The device
// connection's tactile-calibration permit is held for the whole run.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tovi_core/result.hpp"
#include "tovi_core/rt/task.hpp"
#include "tovi_sdk/execute/executor.hpp"
#include "tovi_sdk/execute/tactile/collect.hpp"

namespace tovi_sdk::execute::tactile {

inline constexpr std::uint32_t kTactileStepTotal = 4;
inline constexpr std::string_view kTactilePoses[kTactileStepTotal] = {"four_finger_L_thumb_in", "claw_curl", "abduction",
                                                                      "finger_to_palm"};

/// A number parameter: schema 10, 9, 8, 3 or 7 as f64; anything else counts as absent.
std::optional<double> numeric_param(const std::unordered_map<std::string, TypedValue>& params, std::string_view name);
tovi_core::Result<float, std::string> check_seconds_per_pose(double v);
tovi_core::Result<std::uint32_t, std::string> check_epochs(double v);
tovi_core::Result<double, std::string> check_sensitivity(double v);

/// Holds the connection's tactile-calibration permit; logs and returns it when it goes.
class TactileCalibrationGuard {
 public:
  TactileCalibrationGuard(std::shared_ptr<std::atomic<bool>> permit, std::string device_name)
      : permit_(std::move(permit)), device_name_(std::move(device_name)) {}
  TactileCalibrationGuard(TactileCalibrationGuard&& o) noexcept
      : permit_(std::move(o.permit_)), device_name_(std::move(o.device_name_)) {}
  TactileCalibrationGuard& operator=(TactileCalibrationGuard&&) = delete;
  ~TactileCalibrationGuard();

 private:
  std::shared_ptr<std::atomic<bool>> permit_;
  std::string device_name_;
};
/// Takes the permit without waiting; TactileCalibrationAlreadyInProgress when it is taken.
SdkResult<TactileCalibrationGuard> acquire_tactile_calibration_lock(const device::ToviDevice& dev);

/// The pose prompts' quality texts for a recording, in their fixed order.
std::vector<std::string> pose_quality_warnings(const TactileCollectOutcome& outcome);

SdkError tactile_aborted_error();
SdkError tactile_cancelled_error();

struct CalibrateTactileSettings {
  TactileCollectLimits collect;
};

tovi_core::rt::Task<SdkResult<ExecuteOutput>> run_calibrate_tactile(ExecuteContext ctx,
                                                                    CalibrateTactileSettings settings = {});

/// Binds run_calibrate_tactile as the "calibrate_tactile" procedure; returns the previous factory.
device::ExecutorFactory bind_calibrate_tactile_executor(CalibrateTactileSettings settings = {});

}  // namespace tovi_sdk::execute::tactile
