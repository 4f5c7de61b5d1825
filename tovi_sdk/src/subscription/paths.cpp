/*
 * Checks topic paths before use and makes text fit for log lines.
 */
#include "tovi_sdk/subscription/paths.hpp"

#include "tovi_core/text.hpp"
#include "tovi_sdk/background_task/background_task.hpp"

namespace tovi_sdk::subscription {

using tovi_core::make_err;

// Emptiness is tested before front(), which is undefined on an empty view. Other slashes are not
// examined.
SdkResult<void> validate_topic_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    return make_err(SdkError::invalid_path_format(
        std::string(path),
        "topic path must not start with '/'. Use 'sensor/tactile_matrix' instead of '/sensor/tactile_matrix'."));
  }
  if (path.empty()) return make_err(SdkError::invalid_path_format({}, "path cannot be empty"));
  return {};
}

std::string log_text(std::string_view s) {
  // Invalid UTF-8 is replaced first, so escape_control works on well-formed text.
  return background_task::escape_control(tovi_core::text::from_utf8_lossy(s));
}

}  // namespace tovi_sdk::subscription
