#pragma once
// Strict UTF-8 validation (no overlongs, no surrogates, nothing above U+10FFFF).

#include <cstddef>

namespace tovi_core::codec::utf8 {

bool valid(const char* s, std::size_t n) noexcept;

}  // namespace tovi_core::codec::utf8
