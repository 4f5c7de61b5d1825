// Library lifecycle exports.

#include "tovi/tovi.h"

namespace {
constexpr char kVersionText[] = "2026.11.23";
}  // namespace

extern "C" TOVI_API const char* tovi_version(void) { return kVersionText; }
