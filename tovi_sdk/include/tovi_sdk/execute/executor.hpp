#pragma once
// What a procedure receives and returns, and how it reports progress and fails.
//
//   ExecuteContext ctx = execute_context_from(std::move(req));
//   emit_feedback(ctx, ExecuteFeedback("calibrate").with_str("state", "collecting"));
//   if (auto c = ensure_not_cancelled(ctx.cancel); !c) co_return make_err(std::move(c).error());
//   co_return execute_output_json("calibrate", summary_text);
//
// A progress record reaches the caller only when the request carried a progress callback; it is
// delivered on the thread that runs the procedure. Nothing here fails.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "tovi_core/rt/cancel.hpp"
#include "tovi_sdk/device/execute.hpp"
#include "tovi_sdk/error.hpp"

namespace tovi_sdk::execute {

using device::ExecuteFeedback;
using device::ExecuteOutput;
using device::TypedValue;

inline constexpr std::string_view kCalibrate = "calibrate";
inline constexpr std::string_view kCalibrateTactile = "calibrate_tactile";
inline constexpr std::string_view kCalibrateImuMount = "calibrate_imu_mount";
inline constexpr std::uint32_t kCancelledCode = 0x4103;

/// A procedure's input, moved out of the request that started it.
struct ExecuteContext {
  device::ToviDevice device;
  std::unordered_map<std::string, TypedValue> params;
  tovi_core::rt::CancellationToken cancel;
  device::FeedbackFn on_feedback;
  std::shared_ptr<device::PoseReviewFn> pose_review;
};

ExecuteContext execute_context_from(device::ExecuteRequest&& req);

/// A procedure's summary: the operation name with the JSON object text as payload.
ExecuteOutput execute_output_json(std::string_view operation, std::string_view json);

/// Calls the progress callback with the record when there is one; otherwise drops it.
void emit_feedback(const device::FeedbackFn& sink, ExecuteFeedback record);
inline void emit_feedback(const ExecuteContext& ctx, ExecuteFeedback record) {
  emit_feedback(ctx.on_feedback, std::move(record));
}

/// ExecuteError {operation, code, message}.
SdkError execute_error_from_text(std::string_view operation, std::uint32_t code, std::string_view text);
SdkError execute_error_from_string(std::string_view operation, std::uint32_t code, std::string text);
/// The message is the error value's display text.
template <class E>
SdkError execute_error_from_error(std::string_view operation, std::uint32_t code, const E& error) {
  if constexpr (requires { error.to_string(); }) {
    return execute_error_from_string(operation, code, error.to_string());
  } else {
    return execute_error_from_string(operation, code, fmt::format("{}", error));
  }
}

/// ExecuteError {"calibrate", 0x4103, "Calibration cancelled by user"}.
SdkError calibration_cancelled_error();
SdkResult<void> ensure_not_cancelled(const tovi_core::rt::CancellationToken& token);

/// A value of the named bool parameter; absent, of another type or undecodable reads as false.
bool bool_param(const std::unordered_map<std::string, TypedValue>& params, std::string_view name);

}  // namespace tovi_sdk::execute
