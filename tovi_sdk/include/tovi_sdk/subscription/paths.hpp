#pragma once
// The topic-path rule every subscribe, observe and topic request checks first, and the form a
// device's text takes in a log line. The device object and the subscriptions both use them.
//
//   if (auto v = validate_topic_path("imu_raw/palm"); !v) return make_err(std::move(v).error());
//   TOVI_LOG_INFO(target, "[{}] SUBSCRIBE {}", log_text(name), log_text(path));

#include <string>
#include <string_view>

#include "tovi_sdk/error.hpp"

namespace tovi_sdk::subscription {

/// InvalidPathFormat for an empty path or one with a leading '/'.
SdkResult<void> validate_topic_path(std::string_view path);

/// Device text for a log line: invalid UTF-8 replaced, control characters escaped.
std::string log_text(std::string_view s);

}  // namespace tovi_sdk::subscription
