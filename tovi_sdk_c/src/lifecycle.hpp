#pragma once
// The library's set-up, once per process.
//
//   init_once(level);                 // the body of tovi_init: the first call runs it, racing
//                                     // callers wait for it, later ones return at once

#include <cstdint>

#include "tovi_core/log.hpp"

namespace tovi_sdk_c {

// NULL is info; values of 5 and above (as unsigned) are trace.
tovi_core::log::LogLevel init_level(const std::uint32_t* level) noexcept;
// True for the one call that ran the set-up.
bool init_once(const std::uint32_t* level);

}  // namespace tovi_sdk_c
