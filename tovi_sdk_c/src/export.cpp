#include "export.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>

#include "tovi_core/rt/exit.hpp"

namespace tovi_sdk_c {

ToviStatus Export::null_arg(std::string_view parameter) const {
  return report_error(TOVI_ERR_INVALID_ARG, fmt::format("{}: NULL {}", name_, parameter));
}

ToviStatus Export::invalid_arg(std::string_view reason) const {
  return report_error(TOVI_ERR_INVALID_ARG, fmt::format("{}: {}", name_, reason));
}

void report_internal_failure(std::string_view export_name) noexcept {
  try {
    std::string why = "operation failed due to an internal error";
    // A blocking call on the exiting thread after the exit stopped the runtimes (from a host's
    // atexit handler that runs after the library's): its own text.
    if (const auto caught = std::current_exception()) {
      try {
        std::rethrow_exception(caught);
      } catch (const tovi_core::rt::ProcessExitingError& e) {
        why = e.what();
      } catch (...) {
      }
    }
    set_last_error_owned(fmt::format("{}: {}", export_name, why));
  } catch (...) {
    // Out of memory while reporting: nothing more can be done.
  }
}

}  // namespace tovi_sdk_c

extern "C" TOVI_API const char* tovi_last_error(void) {
  return tovi_sdk_c::c_export("tovi_last_error", static_cast<const char*>(nullptr),
                              [](const tovi_sdk_c::Export&) { return tovi_sdk_c::last_error(); });
}
