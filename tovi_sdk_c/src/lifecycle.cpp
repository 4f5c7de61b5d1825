// Library lifecycle exports.

#include "lifecycle.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "export.hpp"
#include "tovi/tovi.h"
#include "tovi_core/version.hpp"
#include "tovi_sdk/log/sdk_logger.hpp"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_sdk/telemetry/telemetry.hpp"

namespace tovi_sdk_c {
namespace {

constexpr const char* kTarget = "tovi_sdk_c";

void start_telemetry() {
  auto cfg = tovi_sdk::telemetry::telemetry_config();
  cfg.show_privacy_notice = true;
  tovi_sdk::telemetry::start_telemetry(cfg);
}

void run_init_once(const std::uint32_t* level) {
  tovi_sdk::log::sdk_logger_init(init_level(level));
  start_telemetry();
  // The manager, with the SDK runtime and its background task.
  (void)tovi_sdk::manager::SdkManager::global();
}

}  // namespace

tovi_core::log::LogLevel init_level(const std::uint32_t* level) noexcept {
  if (level == nullptr) return tovi_core::log::LogLevel::Info;
  return static_cast<tovi_core::log::LogLevel>(*level >= 5 ? 5 : *level);
}

bool init_once(const std::uint32_t* level) {
  static std::once_flag once;
  bool ran = false;
  // A set-up that throws leaves the flag unset, so a later call tries again.
  std::call_once(once, [&] {
    run_init_once(level);
    ran = true;
  });
  return ran;
}

}  // namespace tovi_sdk_c

using tovi_sdk_c::c_export;
using tovi_sdk_c::Export;

extern "C" TOVI_API ToviStatus tovi_init(const uint32_t* level) {
  // Never a failure and never a stored text: a set-up that cannot complete is the logger's and
  // telemetry's own to report.
  try {
    (void)tovi_sdk_c::init_once(level);
  } catch (...) {
  }
  return TOVI_OK;
}

extern "C" TOVI_API void tovi_shutdown(void) {
  c_export("tovi_shutdown", [](const Export&) {
    TOVI_LOG_INFO(tovi_sdk_c::kTarget, "tovi_shutdown called");
    tovi_sdk::log::shutdown_logger();
  });
}

extern "C" TOVI_API const char* tovi_version(void) {
  return c_export("tovi_version", static_cast<const char*>(nullptr),
                  [](const Export&) -> const char* { return tovi_core::kVersionText; });
}
