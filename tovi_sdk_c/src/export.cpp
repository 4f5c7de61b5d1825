#include "export.hpp"

#include <fmt/format.h>

namespace tovi_sdk_c {

ToviStatus Export::null_arg(std::string_view parameter) const {
  return report_error(TOVI_ERR_INVALID_ARG, fmt::format("{}: NULL {}", name_, parameter));
}

ToviStatus Export::invalid_arg(std::string_view reason) const {
  return report_error(TOVI_ERR_INVALID_ARG, fmt::format("{}: {}", name_, reason));
}

void report_internal_failure(std::string_view export_name) noexcept {
  try {
    set_last_error_owned(fmt::format("{}: operation failed due to an internal error", export_name));
  } catch (...) {
    // Out of memory while reporting: nothing more can be done.
  }
}

}  // namespace tovi_sdk_c

extern "C" TOVI_API const char* tovi_last_error(void) {
  return tovi_sdk_c::c_export("tovi_last_error", static_cast<const char*>(nullptr),
                              [](const tovi_sdk_c::Export&) { return tovi_sdk_c::last_error(); });
}
