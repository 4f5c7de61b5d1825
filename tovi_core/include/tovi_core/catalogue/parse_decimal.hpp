#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovi_core::catalogue {

// A component id written in decimal: 1 to 3 ASCII digits with a value of at
// most 255 ("007" gives 7). Anything else, including the empty text, a sign,
// a blank, "256" and "1234", gives none.
std::optional<std::uint8_t> parse_decimal_u8(std::string_view text) noexcept;

}  // namespace tovi_core::catalogue
