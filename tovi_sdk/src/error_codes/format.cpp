// Writing error codes as text.
#include <fmt/format.h>

#include <iterator>

#include "tovi_sdk/error_codes/error_codes.hpp"

namespace tovi_sdk::error_codes {

// Family and code come out in upper-case hex but the component in decimal, so family 1, component
// 12 and code 0x2A give "01-12-002A". The widths are minimums: component 200 takes three digits.
std::string format_error_code(std::uint8_t family, std::uint8_t component, std::uint16_t code) {
  return fmt::format("{:02X}-{:02}-{:04X}", family, component, code);
}

std::string format_error_code(const ErrorCode& code) {
  return format_error_code(code.family, code.component, code.code);
}

// Keeps the components in the order given, duplicates included: family 1, components 3 and 12 and
// code 0x2A give "E-01-03/12-002A". try_parse_error_code refuses such a list.
std::string full_error_code(std::uint8_t family, std::span<const std::uint8_t> components, std::uint16_t code) {
  std::string out = fmt::format("E-{:02X}-", family);
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out += '/';
    fmt::format_to(std::back_inserter(out), "{:02}", components[i]);
  }
  fmt::format_to(std::back_inserter(out), "-{:04X}", code);
  return out;
}

namespace glove {
std::string format_error_code(std::uint8_t component, std::uint16_t code) {
  // The error_codes:: qualifier is needed because the function declared in this namespace hides
  // the three-argument one.
  return error_codes::format_error_code(kGloveFamily, component, code);
}
std::string full_error_code(std::span<const std::uint8_t> components, std::uint16_t code) {
  return error_codes::full_error_code(kGloveFamily, components, code);
}
}  // namespace glove

namespace hand {
std::string format_error_code(std::uint8_t component, std::uint16_t code) {
  return error_codes::format_error_code(kHandFamily, component, code);
}
std::string full_error_code(std::span<const std::uint8_t> components, std::uint16_t code) {
  return error_codes::full_error_code(kHandFamily, components, code);
}
}  // namespace hand

}  // namespace tovi_sdk::error_codes
