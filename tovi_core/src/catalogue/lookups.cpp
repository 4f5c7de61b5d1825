// Error-code lookups and the decimal component-id parser.
#include "tovi_core/catalogue/error_catalogue.hpp"
#include "tovi_core/catalogue/parse_decimal.hpp"

namespace tovi_core::catalogue {
namespace {

// Resolves error codes by scanning the glove or hand catalogue for the first row with that code,
// and returns a pointer into the table or null. A hand code's name goes through the same scan,
// with "Unknown" for an unlisted code.
const ErrorCatalogueEntry* find_code(std::span<const ErrorCatalogueEntry> table, std::uint16_t code) noexcept {
  for (const auto& e : table) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

}  // namespace

const ErrorCatalogueEntry* lookup_glove_error_code(std::uint16_t code) noexcept {
  return find_code(glove_error_catalogue(), code);
}

const ErrorCatalogueEntry* lookup_hand_error_code(std::uint16_t code) noexcept {
  return find_code(hand_error_catalogue(), code);
}

std::string_view hand_error_code_name(std::uint16_t code) noexcept {
  const ErrorCatalogueEntry* e = lookup_hand_error_code(code);
  return e != nullptr ? e->name : std::string_view("Unknown");
}

std::optional<std::uint8_t> parse_decimal_u8(std::string_view text) noexcept {
  // Three characters keep the sum at 999 or less, so it cannot overflow before the range check:
  // "007" gives 7, "256" and "0007" give none.
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

}  // namespace tovi_core::catalogue
