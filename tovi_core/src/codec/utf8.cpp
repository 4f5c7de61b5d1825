/*
 * Checks a byte range for well-formed UTF-8, skipping ASCII in eight-byte steps and checking other
 * sequences by their lead byte.
 */
#include "tovi_core/codec/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tovi_core::codec::utf8 {

bool valid(const char* str, std::size_t n) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(str);
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Range of the second byte, narrowed below to refuse overlong forms, surrogates and values
    // above U+10FFFF: ED A0 80 (U+D800) fails because A0 exceeds 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must come before s[i + 1] is read; a sequence cut off by the end is invalid.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace tovi_core::codec::utf8
