#pragma once
// Random bytes from the system source (getrandom) and UUID v4.
//
//   platform::random_bytes(span)          Result<void, IoError>
//   platform::random_u64()                throws std::system_error if the source fails
//   platform::Uuid::new_v4().hyphenated() "1b4e28ba-2fa1-41d2-883f-0016d3cca427" (lower case)
//   platform::Uuid::new_v4().simple()     the same 32 hex digits without hyphens

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "tovi_core/platform/io_error.hpp"
#include "tovi_core/result.hpp"

namespace tovi_core::platform {

Result<void, IoError> random_bytes(std::span<std::uint8_t> out);
std::uint64_t random_u64();

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Throws std::system_error if the system source fails.
  static Uuid new_v4();
  std::string hyphenated() const;
  std::string simple() const;
  unsigned version() const { return bytes[6] >> 4; }
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace tovi_core::platform
