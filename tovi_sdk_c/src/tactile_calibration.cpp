// The tactile calibration as one blocking call: the procedure "calibrate_tactile" runs on the
// calling thread (inside the SDK runtime's block_on), a timer asks it to stop at the deadline,
// and the call returns once it has ended, so no callback runs afterwards.

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "calibration_records.hpp"
#include "devices.hpp"
#include "export.hpp"
#include "tovi/tovi.h"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_sdk/device/execute.hpp"
#include "tovi_sdk/manager/manager.hpp"

namespace tovi_sdk_c {
namespace {

namespace rt = tovi_core::rt;
using tovi_sdk::device::ExecuteFeedback;
using tovi_sdk::device::ExecuteRequest;
using tovi_sdk::device::TypedValue;

// Runs the tactile calibration for a C caller and gives back only once it has ended. The export
// checks its arguments, packs them into one ExecuteRequest, attaches whichever callbacks were
// given and blocks on execute_with_deadline. That coroutine races the run against a timer, and
// both the timer and the progress callback stop the run through the request's own cancel token.
// The outcome comes back as a TactileEnd, from which the export picks a timeout, the run's own
// error or a decoded summary.
bool positive_finite(double v) noexcept { return v > 0.0 && std::isfinite(v); }

// The request's parameters, in the order the procedure documents them.
void with_arg(ExecuteRequest& req, const char* name, TypedValue value) { req.params[name] = std::move(value); }

void with_progress(ExecuteRequest& req, const ToviTactileCalibrationCallbacks& cb) {
  // The token, function pointer and user data are captured by value, so the stored closure needs
  // neither the request, which is moved later, nor the caller's callbacks struct.
  req.on_feedback = [token = req.cancel_token(), fn = cb.on_progress, ud = cb.progress_user_data](ExecuteFeedback f) {
    const TactileProgressRecord rec(f);
    // The record lives on this stack frame, so the pointer is good only while the callback runs.
    // Any non-zero return asks the run to stop; the wait goes on until the run has ended.
    if (fn(&rec.record, ud) != 0) token.cancel();
  };
}

void with_pose_review(ExecuteRequest& req, const ToviTactileCalibrationCallbacks& cb) {
  req.pose_review = std::make_shared<tovi_sdk::device::PoseReviewFn>(
      [fn = cb.on_pose_review, ud = cb.pose_review_user_data](std::string_view kind, std::string_view payload) {
        // The record is built around the borrowed kind and payload views and dies with this call,
        // so the C callback must copy what it wants to keep.
        const TactilePoseReview rec(kind, payload);
        return pose_review_decision(fn(&rec.record, ud));
      });
}

struct TactileEnd {
  tovi_sdk::SdkResult<tovi_sdk::device::ExecuteOutput> result;
  // Read by the export only when the run failed; a run that succeeds late still counts as a
  // success.
  bool after_deadline = false;
};

// Runs the procedure to its end; at the deadline its token is cancelled and the wait goes on.
rt::Task<TactileEnd> execute_with_deadline(rt::Handle runtime, ExecuteRequest req, rt::Duration timeout) {
  const rt::Instant now = rt::Clock::now();
  // Adding first could overflow, so the timeout is compared with the room left: with 100 ticks
  // left before the maximum, a timeout of 101 gives the maximum itself, while 100 is added
  // normally.
  const rt::Instant deadline = timeout > rt::Instant::max() - now ? rt::Instant::max() : now + timeout;
  // The token has to be taken before the request is moved into execute below.
  auto timer = runtime.spawn([token = req.cancel_token(), deadline]() -> rt::Task<void> {
    co_await rt::sleep_until(deadline);
    token.cancel();
  });
  auto result = co_await tovi_sdk::device::execute(std::move(req));
  // Without this, a run that ends early would leave the timer sleeping until the deadline.
  timer.abort();
  co_return TactileEnd{std::move(result), rt::Clock::now() >= deadline};
}

// Beyond the representable range the call ends as an internal failure.
rt::Duration tactile_timeout(double seconds) {
  const auto d = duration_from_seconds(seconds);
  if (!d) throw std::overflow_error("timeout_s beyond the duration range");
  return *d;
}

}  // namespace
}  // namespace tovi_sdk_c

using tovi_sdk_c::c_export;
using tovi_sdk_c::Export;

extern "C" TOVI_API ToviStatus tovi_glove_calibrate_tactile_blocking(ToviDevice* device,
                                                                     const ToviTactileCalibrationOptions* options,
                                                                     const ToviTactileCalibrationCallbacks* callbacks,
                                                                     ToviTactileCalibrationSummary* out) {
  return c_export("tovi_glove_calibrate_tactile_blocking", [&](const Export& x) {
    if (out == nullptr) return x.null_arg("out");
    // Cleared before the other checks, so a refused argument or a failed run leaves a zeroed
    // summary and no stale bytes.
    std::memset(out, 0, sizeof *out);
    if (device == nullptr) return x.null_arg("device");
    if (options == nullptr) return x.null_arg("options");
    if (!tovi_sdk_c::positive_finite(options->seconds_per_pose)) {
      return x.invalid_arg("seconds_per_pose must be positive and finite");
    }
    if (options->epochs == 0) return x.invalid_arg("epochs must be >= 1");
    if (!tovi_sdk_c::positive_finite(options->timeout_s)) return x.invalid_arg("timeout_s must be positive and finite");
    // Only the value 1 switches the sensitivity on. With any other value it is neither checked nor
    // sent, unlike install, where everything but 0 means true.
    if (options->has_sensitivity == 1 && !tovi_sdk_c::positive_finite(options->sensitivity)) {
      return x.invalid_arg("sensitivity must be positive and finite");
    }

    tovi_sdk::device::ExecuteRequest req(ToviDevice::object(device), "calibrate_tactile");
    using tovi_sdk::device::TypedValue;
    tovi_sdk_c::with_arg(req, "seconds_per_pose", TypedValue::from_f32(options->seconds_per_pose));
    tovi_sdk_c::with_arg(req, "epochs", TypedValue::from_u32(options->epochs));
    tovi_sdk_c::with_arg(req, "install", TypedValue::from_bool(options->install != 0));
    if (options->has_sensitivity == 1) {
      tovi_sdk_c::with_arg(req, "sensitivity", TypedValue::from_f64(options->sensitivity));
    }
    if (callbacks != nullptr && callbacks->on_progress != nullptr) tovi_sdk_c::with_progress(req, *callbacks);
    if (callbacks != nullptr && callbacks->on_pose_review != nullptr) tovi_sdk_c::with_pose_review(req, *callbacks);
    // Converted before the run starts, so a timeout that is too large throws with no calibration
    // begun.
    const auto timeout = tovi_sdk_c::tactile_timeout(options->timeout_s);

    tovi_sdk::manager::SdkManager::global();
    const auto runtime = tovi_sdk::manager::sdk_runtime_handle();
    auto end = runtime.block_on(tovi_sdk_c::execute_with_deadline(runtime, std::move(req), timeout));
    if (!end.result) {
      // A run that failed once the limit had passed failed because of it.
      if (end.after_deadline) return x.fail(tovi_sdk::SdkError::operation_timeout());
      return x.fail(end.result.error());
    }
    // A run can succeed and still carry no payload; that is reported as a protocol error, as there
    // is nothing to fill the summary from.
    const auto payload = tovi_sdk::device::execute_output_payload(*end.result);
    if (!payload) return tovi_sdk_c::report_error(TOVI_ERR_PROTOCOL, fmt::format("{}: no result data", x.name()));
    return tovi_sdk_c::read_tactile_summary(*payload, out);
  });
}

extern "C" TOVI_API void tovi_tactile_calibration_summary_free(ToviTactileCalibrationSummary* summary) {
  c_export("tovi_tactile_calibration_summary_free", [&](const Export&) { tovi_sdk_c::free_tactile_summary(summary); });
}
