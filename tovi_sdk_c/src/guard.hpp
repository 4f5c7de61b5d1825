#pragma once
// The panic guard of the exports: no exception crosses the C boundary.

#include <fmt/format.h>

#include <string_view>
#include <type_traits>

#include "status.hpp"

namespace tovi_sdk_c {

// Stores "{export}: operation failed due to an internal error" as the last error.
void report_internal_failure(std::string_view export_name) noexcept;

// Runs body; an exception becomes ErrInternal with the text above.
template <class F>
ToviStatus guarded(std::string_view export_name, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    report_internal_failure(export_name);
    return TOVI_ERR_INTERNAL;
  }
}

// The same for exports without a result.
template <class F>
void guarded_void(std::string_view export_name, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    report_internal_failure(export_name);
  }
}

}  // namespace tovi_sdk_c
