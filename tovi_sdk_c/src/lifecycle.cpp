// Library lifecycle exports.

#include "export.hpp"
#include "tovi/tovi.h"
#include "tovi_core/version.hpp"

using tovi_sdk_c::c_export;
using tovi_sdk_c::Export;

extern "C" TOVI_API const char* tovi_version(void) {
  return c_export("tovi_version", static_cast<const char*>(nullptr),
                  [](const Export&) -> const char* { return tovi_core::kVersionText; });
}
