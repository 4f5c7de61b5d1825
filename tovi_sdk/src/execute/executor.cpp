/*
 * Small helpers around running an operation: they unpack a request into a context, wrap JSON text
 * as output bytes, deliver feedback, build errors, test for cancellation and read boolean
 * parameters. They keep no state of their own.
 */
#include "tovi_sdk/execute/executor.hpp"

namespace tovi_sdk::execute {

// Device, params, callback and pose review are moved out of req, so the caller must not go on
// using those fields.
ExecuteContext execute_context_from(device::ExecuteRequest&& req) {
  return ExecuteContext{std::move(req.device), std::move(req.params), req.cancel, std::move(req.on_feedback),
                        std::move(req.pose_review)};
}

ExecuteOutput execute_output_json(std::string_view operation, std::string_view json) {
  return device::ExecuteOutputPayload{std::string(operation), device::Bytes(json.begin(), json.end())};
}

void emit_feedback(const device::FeedbackFn& sink, ExecuteFeedback record) {
  if (!sink) return;
  try {
    sink(std::move(record));
  } catch (...) {
    // A caller's callback that throws costs only its own record.
  }
}

SdkError execute_error_from_text(std::string_view operation, std::uint32_t code, std::string_view text) {
  return SdkError::execute_error(std::string(operation), code, std::string(text));
}

SdkError execute_error_from_string(std::string_view operation, std::uint32_t code, std::string text) {
  return SdkError::execute_error(std::string(operation), code, std::move(text));
}

SdkError calibration_cancelled_error() {
  return execute_error_from_text(kCalibrate, kCancelledCode, "Calibration cancelled by user");
}

// Tests the token once and does not interrupt running work, so a long operation has to call this
// between its steps.
SdkResult<void> ensure_not_cancelled(const tovi_core::rt::CancellationToken& token) {
  if (token.is_cancelled()) return tovi_core::make_err(calibration_cancelled_error());
  return {};
}

// A missing name and a value that can't be read as a boolean both give false, so callers can't
// tell either from an explicit false.
bool bool_param(const std::unordered_map<std::string, TypedValue>& params, std::string_view name) {
  auto it = params.find(std::string(name));
  if (it == params.end()) return false;
  return device::typed_value_as_bool(it->second).value_or(false);
}

}  // namespace tovi_sdk::execute
