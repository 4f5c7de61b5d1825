// Reading "AA-BB-CCCC" texts back into error codes.
#include <cstddef>

#include "tovi_core/catalogue/parse_decimal.hpp"
#include "tovi_sdk/error_codes/error_codes.hpp"

namespace tovi_sdk::error_codes {
namespace {

// The longest code text is 13 characters ("E-" + AA + "-" + BBB + "-" +
// CCCC). Texts far beyond that are refused as too long before they are taken
// apart; those just beyond it get the more telling reason of their shape.
constexpr std::size_t kTooLong = 32;

// Decodes the UTF-8 sequence at text[i]. Returns its length and stores the
// code point, or returns 0 for an ill-formed sequence (overlong forms,
// surrogates and values above U+10FFFF included).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// Reads exactly `digits` hexadecimal digits.
std::optional<unsigned> read_hex(std::string_view text, std::size_t digits) noexcept {
  if (text.size() != digits) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (!is_hex(c)) return std::nullopt;
    v = (v << 4) | hex_value(c);
  }
  return v;
}

tovi_core::Err<ParseError> fail(ParseErrorKind kind) noexcept { return tovi_core::Err<ParseError>{ParseError{kind}}; }

}  // namespace

std::string_view ParseError::message() const noexcept {
  switch (kind) {
    case ParseErrorKind::Empty:
      return "error code text is empty";
    case ParseErrorKind::InvalidUtf8:
      return "error code text is not valid UTF-8";
    case ParseErrorKind::NotAscii:
      return "error code text contains a character outside ASCII";
    case ParseErrorKind::TooLong:
      return "error code text is too long";
    case ParseErrorKind::WrongShape:
      return "error code text is not of the form AA-BB-CCCC or AABB-CCCC";
    case ParseErrorKind::BadFamily:
      return "error code family AA must be two hexadecimal digits";
    case ParseErrorKind::ComponentPath:
      return "error code component BB must be a single component id, not a list";
    case ParseErrorKind::BadComponent:
      return "error code component BB must be a decimal number from 0 to 255";
    case ParseErrorKind::BadCode:
      return "error code CCCC must be four hexadecimal digits";
  }
  return "error code text is not valid";
}

tovi_core::Result<ErrorCode, ParseError> try_parse_error_code(std::string_view text) noexcept {
  // Trim white space (Unicode's, as any host text may carry it), checking
  // that the whole text is UTF-8 on the way.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) return fail(ParseErrorKind::InvalidUtf8);
    if (!is_unicode_space(cp)) {
      if (begin == text.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin >= end) return fail(ParseErrorKind::Empty);
  std::string_view s = text.substr(begin, end - begin);
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return fail(ParseErrorKind::NotAscii);
  }
  if (s.size() > kTooLong) return fail(ParseErrorKind::TooLong);

  // One prefix at most: "E-", or else "e-".
  if (s.substr(0, 2) == "E-" || s.substr(0, 2) == "e-") s.remove_prefix(2);

  std::string_view pieces[3];
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dash = s.find('-', start);
    if (count == 3) return fail(ParseErrorKind::WrongShape);
    pieces[count++] = s.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }

  std::string_view aa, bb, cccc;
  if (count == 3) {
    aa = pieces[0], bb = pieces[1], cccc = pieces[2];
  } else if (count == 2) {
    // The AABB-CCCC form; the text is ASCII already.
    if (pieces[0].size() != 4) return fail(ParseErrorKind::WrongShape);
    aa = pieces[0].substr(0, 2), bb = pieces[0].substr(2, 2), cccc = pieces[1];
  } else {
    return fail(ParseErrorKind::WrongShape);
  }

  const auto family = read_hex(aa, 2);
  if (!family) return fail(ParseErrorKind::BadFamily);
  const auto code = read_hex(cccc, 4);
  if (!code) return fail(ParseErrorKind::BadCode);
  if (bb.find('/') != std::string_view::npos) return fail(ParseErrorKind::ComponentPath);
  const auto component = tovi_core::catalogue::parse_decimal_u8(bb);
  if (!component) return fail(ParseErrorKind::BadComponent);

  return ErrorCode{static_cast<std::uint8_t>(*family), *component, static_cast<std::uint16_t>(*code)};
}

std::optional<ErrorCode> parse_error_code(std::string_view text) noexcept {
  auto r = try_parse_error_code(text);
  if (!r.ok()) return std::nullopt;
  return r.value();
}

}  // namespace tovi_sdk::error_codes
