// Error-code texts: formatting, the parser's accepts and rejects, round trips
// and hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "tovi_sdk/error_codes/error_codes.hpp"

namespace tovi_sdk::error_codes {
namespace {

using K = ParseErrorKind;

TEST(FormatErrorCode, Texts) {
  EXPECT_EQ(format_error_code(0x11, 3, 0x104), "11-03-0104");
  EXPECT_EQ(format_error_code(0x01, 123, 0xABCD), "01-123-ABCD");
  EXPECT_EQ(format_error_code(0x00, 0, 0), "00-00-0000");
  EXPECT_EQ(format_error_code(0xFF, 255, 0xFFFF), "FF-255-FFFF");
  EXPECT_EQ(format_error_code(ErrorCode{0x0A, 9, 0x00BC}), "0A-09-00BC");
  EXPECT_EQ(glove::format_error_code(3, 0x104), "11-03-0104");
  EXPECT_EQ(hand::format_error_code(20, 0x1002), "01-20-1002");
}

TEST(FormatErrorCode, FullForm) {
  const std::vector<std::uint8_t> two = {3, 20};
  const std::vector<std::uint8_t> one = {7};
  const std::vector<std::uint8_t> many = {1, 3, 100, 255};
  EXPECT_EQ(full_error_code(0x01, two, 0x104), "E-01-03/20-0104");
  EXPECT_EQ(full_error_code(0x01, one, 0x104), "E-01-07-0104");
  EXPECT_EQ(full_error_code(0x11, many, 0x2001), "E-11-01/03/100/255-2001");
  EXPECT_EQ(glove::full_error_code(two, 0x10), "E-11-03/20-0010");
  EXPECT_EQ(hand::full_error_code(one, 0xabc), "E-01-07-0ABC");
}

TEST(ParseErrorCode, Table) {
  struct Case {
    std::string text;
    std::optional<ErrorCode> want;
    std::optional<K> reason;  // set on rejects
  };
  const std::string big_space(100000, ' ');
  const Case cases[] = {
      // Accepted.
      {"11-03-0104", ErrorCode{0x11, 3, 0x104}, {}},
      {" e-11-03-0104 ", ErrorCode{0x11, 3, 0x104}, {}},
      {"E-11-3-0104", ErrorCode{0x11, 3, 0x104}, {}},
      {"E-1103-0104", ErrorCode{0x11, 3, 0x104}, {}},
      {"11-003-01aF", ErrorCode{0x11, 3, 0x01AF}, {}},
      {"1103-0104", ErrorCode{0x11, 3, 0x104}, {}},
      {"E-01-07-0104", ErrorCode{0x01, 7, 0x104}, {}},
      {"01-123-ABCD", ErrorCode{0x01, 123, 0xABCD}, {}},
      {"ff-255-ffff", ErrorCode{0xFF, 255, 0xFFFF}, {}},
      {"11-0-0000", ErrorCode{0x11, 0, 0}, {}},
      {"\t\r\n11-03-0104\v\f", ErrorCode{0x11, 3, 0x104}, {}},
      {"\u3000\u00a011-03-0104\u2028\u0085", ErrorCode{0x11, 3, 0x104}, {}},  // Unicode white space
      {big_space + "11-03-0104" + big_space, ErrorCode{0x11, 3, 0x104}, {}},
      // Rejected.
      {"11-3-104", {}, K::BadCode},
      {"1-03-0104", {}, K::BadFamily},
      {"11-256-0104", {}, K::BadComponent},
      {"11-03/05-0104", {}, K::ComponentPath},
      {"E-01-03/20-0104", {}, K::ComponentPath},
      {"E-E-11-03-0104", {}, K::WrongShape},
      {"E-e-11-03-0104", {}, K::WrongShape},
      {"11-+3-0104", {}, K::BadComponent},
      {"11--3-0104", {}, K::WrongShape},
      {"11-03-0104-", {}, K::WrongShape},
      {"-11-03-0104", {}, K::WrongShape},
      {"11030104", {}, K::WrongShape},
      {"11-03", {}, K::WrongShape},
      {"110-3-0104", {}, K::BadFamily},
      {"E11-03-0104", {}, K::BadFamily},
      {"G1-03-0104", {}, K::BadFamily},
      {"11-03-010G", {}, K::BadCode},
      {"11-03-01040", {}, K::BadCode},
      {"1103-01041", {}, K::BadCode},
      {"11--0104", {}, K::BadComponent},
      {"11- 3-0104", {}, K::BadComponent},
      {"11-0x3-0104", {}, K::BadComponent},
      {"11-1234-0104", {}, K::BadComponent},
      {"11-03-0104 x", {}, K::BadCode},
      {std::string("11-03\0-0104", 11), {}, K::BadComponent},
      {"", {}, K::Empty},
      {"   \t\n", {}, K::Empty},
      {"\u3000", {}, K::Empty},
      {"E-", {}, K::WrongShape},
      {"11-\u0663-0104", {}, K::NotAscii},           // Arabic-Indic digit three
      {"\uff11\uff11-03-0104", {}, K::NotAscii},     // full-width digits
      {"11-03-0104\xff", {}, K::InvalidUtf8},
      {"\xc0\xaf" "11-03-0104", {}, K::InvalidUtf8},  // overlong '/'
      {"\xed\xa0\x80", {}, K::InvalidUtf8},            // surrogate
      {"\xf4\x90\x80\x80", {}, K::InvalidUtf8},        // above U+10FFFF
      {"11-03-0104\xe4\xb8", {}, K::InvalidUtf8},      // truncated sequence
      {"\x80", {}, K::InvalidUtf8},                    // lone continuation byte
      {std::string(100000, '1'), {}, K::TooLong},
      {std::string(100000, '-'), {}, K::TooLong},
      {"11-03-0104" + std::string(30, '0'), {}, K::TooLong},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text.size() > 40 ? c.text.substr(0, 40) + "..." : c.text;
    SCOPED_TRACE("text '" + shown + "'");
    EXPECT_EQ(parse_error_code(c.text), c.want);
    auto r = try_parse_error_code(c.text);
    ASSERT_EQ(r.ok(), c.want.has_value());
    if (r.ok()) {
      EXPECT_EQ(r.value(), *c.want);
    } else {
      EXPECT_EQ(r.error().kind, *c.reason) << r.error().message();
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

TEST(ParseErrorCode, RoundTrips) {
  for (std::uint8_t family : {0x00, 0x01, 0x11, 0x7F, 0xFF}) {
    for (std::uint8_t component : {0, 1, 9, 10, 99, 100, 255}) {
      for (std::uint16_t code : {0x0000, 0x0001, 0x0104, 0xABCD, 0xFFFF}) {
        const ErrorCode want{family, component, code};
        const std::string text = format_error_code(want);
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_error_code(text), want);
        EXPECT_EQ(parse_error_code("E-" + text), want);
        std::string lower = text;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(parse_error_code(lower), want);
        const std::uint8_t one[] = {component};
        EXPECT_EQ(parse_error_code(full_error_code(family, one, code)), want);
        EXPECT_EQ(format_error_code(*parse_error_code(text)), text);
      }
    }
  }
  // A full code naming several components is a path, never a single code.
  const std::uint8_t two[] = {3, 20};
  auto r = try_parse_error_code(full_error_code(0x11, two, 0x2001));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, K::ComponentPath);
}

// An independent reading of the same rules for ASCII texts: the trimmed text,
// less one prefix, must fit one of four fixed shapes character by character
// (H a hexadecimal digit, D a decimal digit).
std::optional<ErrorCode> reference_parse(std::string_view text) {
  const auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  for (unsigned char c : text) {
    if (c >= 0x80) return std::nullopt;
  }
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  if (text.substr(0, 2) == "E-" || text.substr(0, 2) == "e-") text.remove_prefix(2);
  for (std::string_view shape : {"HH-D-HHHH", "HH-DD-HHHH", "HH-DDD-HHHH", "HHDD-HHHH"}) {
    if (shape.size() != text.size()) continue;
    std::string hex, dec;
    bool fits = true;
    for (std::size_t i = 0; i < shape.size() && fits; ++i) {
      const char c = text[i];
      if (shape[i] == 'H') {
        fits = std::isxdigit(static_cast<unsigned char>(c)) != 0;
        hex += c;
      } else if (shape[i] == 'D') {
        fits = c >= '0' && c <= '9';
        dec += c;
      } else {
        fits = c == shape[i];
      }
    }
    if (!fits || std::stoul(dec) > 255) continue;
    return ErrorCode{static_cast<std::uint8_t>(std::stoul(hex.substr(0, 2), nullptr, 16)),
                     static_cast<std::uint8_t>(std::stoul(dec)),
                     static_cast<std::uint16_t>(std::stoul(hex.substr(2), nullptr, 16))};
  }
  return std::nullopt;
}

// Random texts built from the characters that matter plus arbitrary bytes:
// the parser never throws or reads out of bounds (the sanitizer build checks
// the latter), agrees with the reference on ASCII texts, and whatever it
// accepts formats and parses back to itself.
TEST(ParseErrorCode, ArbitraryBytesAreSafe) {
  std::mt19937 rng(20260105);
  const std::string alphabet = "0123456789abcdefABCDEFEe-/+ \t";
  std::uniform_int_distribution<int> len_dist(0, 20);
  std::uniform_int_distribution<int> pick(0, static_cast<int>(alphabet.size()) + 3);
  std::uniform_int_distribution<int> byte(0, 255);
  int accepted = 0;
  for (int i = 0; i < 100000; ++i) {
    const auto random_char = [&] {
      const int p = pick(rng);
      return p < static_cast<int>(alphabet.size()) ? alphabet[static_cast<std::size_t>(p)]
                                                   : static_cast<char>(byte(rng));
    };
    std::string text;
    if (i % 2 == 0) {
      const int len = len_dist(rng);
      for (int k = 0; k < len; ++k) text += random_char();
    } else {
      // A valid text, in any of its forms, with up to two characters changed,
      // inserted or removed: the cases near the edge of the rules.
      const ErrorCode code{static_cast<std::uint8_t>(byte(rng)), static_cast<std::uint8_t>(byte(rng)),
                           static_cast<std::uint16_t>(byte(rng) << 8 | byte(rng))};
      text = format_error_code(code);
      if (byte(rng) % 3 == 0) text = "E-" + text;
      if (byte(rng) % 4 == 0 && text.size() > 2 && code.component < 100) {
        text.erase(text.find('-', text.rfind("E-", 0) == 0 ? 2 : 0), 1);  // the AABB-CCCC form
      }
      const int edits = byte(rng) % 3;
      for (int k = 0; k < edits; ++k) {
        const std::size_t at = static_cast<std::size_t>(byte(rng)) % (text.size() + 1);
        switch (byte(rng) % 3) {
          case 0:
            text.insert(at, 1, random_char());
            break;
          case 1:
            if (at < text.size()) text.erase(at, 1);
            break;
          default:
            if (at < text.size()) text[at] = random_char();
            break;
        }
      }
    }
    auto r = try_parse_error_code(text);
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      EXPECT_EQ(parse_error_code(text), reference_parse(text)) << text;
    }
    if (r.ok()) {
      ++accepted;
      EXPECT_EQ(parse_error_code(format_error_code(r.value())), r.value()) << text;
    } else {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
  EXPECT_GT(accepted, 5000);
}

}  // namespace
}  // namespace tovi_sdk::error_codes
