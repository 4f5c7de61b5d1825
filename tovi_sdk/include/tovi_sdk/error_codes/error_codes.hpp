#pragma once
// Error codes as text, and their descriptions from the built-in catalogues.
//
// An `ErrorCode` names a fault by family (AA), component id (BB) and device
// code (CCCC). It is written "AA-BB-CCCC" (AA and CCCC upper-case hex, BB
// decimal with at least two digits) or, listing several components, in the
// full form "E-AA-BB/BB-CCCC". Family 0x11 is the glove, 0x01 the
// second-generation hand; only these two have catalogues.
//
// Everything here is a pure function, callable from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tovi_core/catalogue/error_catalogue.hpp"
#include "tovi_core/result.hpp"

namespace tovi_sdk::error_codes {

using tovi_core::catalogue::ErrorCatalogueEntry;

inline constexpr std::uint8_t kGloveFamily = 0x11;
inline constexpr std::uint8_t kHandFamily = 0x01;

// Log level numbers used by the (level, line) pairs.
inline constexpr std::uint8_t kLevelError = 1;
inline constexpr std::uint8_t kLevelWarn = 2;
inline constexpr std::uint8_t kLevelInfo = 3;

struct ErrorCode {
  std::uint8_t family = 0;
  std::uint8_t component = 0;
  std::uint16_t code = 0;
  friend bool operator==(const ErrorCode&, const ErrorCode&) = default;
};

// "AA-BB-CCCC": format_error_code(0x11, 3, 0x104) is "11-03-0104",
// format_error_code(0x01, 123, 0xABCD) is "01-123-ABCD".
std::string format_error_code(std::uint8_t family, std::uint8_t component, std::uint16_t code);
std::string format_error_code(const ErrorCode& code);

// "E-AA-<ids>-CCCC" with each id written "{:02}" and the ids joined by "/", in
// the order given (callers pass them sorted ascending, without repeats).
std::string full_error_code(std::uint8_t family, std::span<const std::uint8_t> components, std::uint16_t code);

// Why a text is not an error code.
enum class ParseErrorKind {
  Empty,           // nothing but white space
  InvalidUtf8,     // the bytes are not UTF-8
  NotAscii,        // a character outside ASCII after trimming
  TooLong,         // more than 32 characters after trimming
  WrongShape,      // not AA-BB-CCCC or AABB-CCCC
  BadFamily,       // AA is not two hexadecimal digits
  ComponentPath,   // BB lists several components ("03/05")
  BadComponent,    // BB is not a decimal number from 0 to 255
  BadCode,         // CCCC is not four hexadecimal digits
};

struct ParseError {
  ParseErrorKind kind;
  // A fixed, human-readable reason, e.g. "error code text is empty".
  std::string_view message() const noexcept;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// Reads "AA-BB-CCCC", "AABB-CCCC", either with an optional "E-" (or "e-")
// prefix and white space around it. AA and CCCC take hex digits of either
// case; BB is 1 to 3 decimal digits. Never throws; any byte sequence is safe.
tovi_core::Result<ErrorCode, ParseError> try_parse_error_code(std::string_view text) noexcept;
// The same, with the reason dropped.
std::optional<ErrorCode> parse_error_code(std::string_view text) noexcept;

// Family 0x11 looks in the glove catalogue, 0x01 in the hand catalogue; any
// other family, or an uncatalogued code, gives nullptr.
const ErrorCatalogueEntry* catalogue_entry_for(std::uint8_t family, std::uint16_t code) noexcept;

// kLevelWarn when the entry's level is exactly "Warning"; kLevelError for any
// other level and for no entry.
std::uint8_t display_level_of(const ErrorCatalogueEntry* entry) noexcept;

// Texts for a code that no catalogue describes.
namespace fallback {
inline constexpr std::string_view kName = "Unknown";
inline constexpr std::string_view kTitle = "Unknown device fault code";
inline constexpr std::string_view kDescription = "Cause information is unavailable";
inline constexpr std::string_view kAction = "Update the SDK, or contact technical support with this code";
inline constexpr std::string_view kClearPolicy = "Unknown";
}  // namespace fallback

// The texts of an entry, or the fallback texts when there is none.
struct CodeTexts {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::string_view action;
  std::string_view clear_policy;
};
CodeTexts texts_or_fallback(const ErrorCatalogueEntry* entry) noexcept;

// A line to log and the log level number to log it at.
struct LevelLine {
  std::uint8_t level;
  std::string line;
  friend bool operator==(const LevelLine&, const LevelLine&) = default;
};

// The family-generic forms behind the glove and hand variants below.
std::optional<bool> is_test_only_code(std::uint8_t family, std::uint16_t code) noexcept;
std::string_view error_code_name(std::uint8_t family, std::uint16_t code) noexcept;
// The state-change line of an error code:
// "{label} {component_text} state={state} error={AA-BB-CCCC}({name}) component_id={id}
//  desc={title} cause={description} resolution={action} clear_policy={policy}"
// at the code's display level, from the entry or the fallback texts. None for
// a test-only code: those never produce a line.
std::optional<LevelLine> error_code_lookup_or_unknown(std::uint8_t family, std::string_view label,
                                                      std::string_view component_text, std::uint8_t component_id,
                                                      std::uint16_t code, std::string_view state);

// Glove variants (family 0x11).
namespace glove {
std::string format_error_code(std::uint8_t component, std::uint16_t code);
std::string full_error_code(std::span<const std::uint8_t> components, std::uint16_t code);
std::optional<bool> is_test_only_code(std::uint16_t code) noexcept;
std::string_view error_code_name(std::uint16_t code) noexcept;
std::optional<LevelLine> error_code_lookup_or_unknown(std::string_view label, std::string_view component_text,
                                                      std::uint8_t component_id, std::uint16_t code,
                                                      std::string_view state);
}  // namespace glove

// Second-generation hand variants (family 0x01).
namespace hand {
std::string format_error_code(std::uint8_t component, std::uint16_t code);
std::string full_error_code(std::span<const std::uint8_t> components, std::uint16_t code);
std::optional<bool> is_test_only_code(std::uint16_t code) noexcept;
std::string_view error_code_name(std::uint16_t code) noexcept;
std::optional<LevelLine> error_code_lookup_or_unknown(std::string_view label, std::string_view component_text,
                                                      std::uint8_t component_id, std::uint16_t code,
                                                      std::string_view state);
}  // namespace hand

}  // namespace tovi_sdk::error_codes
