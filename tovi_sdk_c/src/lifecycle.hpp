#pragma once
// The library's set-up, once per process.
//
//   init_once(level);                 // the body of tovi_init: the first call runs it, racing
//                                     // callers wait for it, later ones return at once
//   telemetry_disabled_by(getenv(..)) // "1" or "true" in any letter case

#include <cstdint>

#include "tovi_core/log.hpp"

namespace tovi_sdk_c {

inline constexpr const char* kTelemetryDisableEnv = "TOVI_TELEMETRY_DISABLE";

// NULL is info; values of 5 and above (as unsigned) are trace.
tovi_core::log::LogLevel init_level(const std::uint32_t* level) noexcept;
bool telemetry_disabled_by(const char* value) noexcept;
// True for the one call that ran the set-up.
bool init_once(const std::uint32_t* level);

}  // namespace tovi_sdk_c
