#include "guard.hpp"

namespace tovi_sdk_c {

void report_internal_failure(std::string_view export_name) noexcept {
  try {
    set_last_error_owned(fmt::format("{}: operation failed due to an internal error", export_name));
  } catch (...) {
    // Out of memory while reporting: nothing more can be done.
  }
}

}  // namespace tovi_sdk_c
