#include "helpers.hpp"

#include <fmt/format.h>

#include "status.hpp"

namespace tovi_sdk_c {

CapturedError capture_sdk_error(tovi_sdk::SdkError error) {
  const ToviStatus status = status_from_sdk_error(error);
  return CapturedError{error.to_string(), status};
}

ToviStatus report_captured(const CapturedError& error) { return report_error(error.status, error.message); }

std::string le_bytes_unsupported_error() { return fmt::format("{} does not support le_bytes serialization", "f64"); }

}  // namespace tovi_sdk_c
