#pragma once
// Text helpers that reproduce the exact texts the SDK prints and parses.
//
// Floats:    f64_display(1e20) == "100000000000000000000", f32_display(0.1f) == "0.1"
//            (shortest round trip, never an exponent, "NaN", "inf", "-inf", "-0").
//            f64_debug / f32_debug give the debug form ("1.0", "1e-7", "1e16").
//            f64_fixed(x, 1) is "{:.1}", f64_fixed(x, 4, true) "{:+.4}", f64_exp(x, 2) "{:.2e}".
// Debug:     debug_str("a\"b\n") == "\"a\\\"b\\n\""; debug_option(std::optional<std::string>)
//            == "Some(\"x\")" / "None"; debug_list({"a","b"}) == "[\"a\", \"b\"]";
//            debug_duration(4.25 s) == "4.25s" ("60ms", "1.5µs", "0ns").
// Hex:       hex(255, 6) == "0x00ff" (the "{:#06x}" form; width counts the "0x").
//            Use this instead of fmt's "{:#X}", which prints "0X" where we want "0x".
// UTF-8:     from_utf8(bytes) -> Result<string_view, Utf8Error>; Utf8Error::to_string() gives
//            "invalid utf-8 sequence of 1 bytes from index 3" / "incomplete utf-8 byte
//            sequence from index 5". from_utf8_lossy() puts one U+FFFD per maximal invalid
//            subpart. floor_char_boundary() cuts at a character boundary.
// C strings: c_str_view(p) (NULL and invalid UTF-8 give the error texts the C layer stores),
//            copy_to_char_array() (fixed char arrays: cut at a boundary, zero-filled),
//            copy_to_buffer() (caller buffers: needed = len + 1).
// Trim:      trim / trim_start / trim_end drop Unicode white space (char::is_whitespace set).
//
// For fmt: fmt::format("{}", text::disp(x)) and fmt::format("{}", text::dbg(s)) use the same
// rules. Float adapters take Rust's float formats: "{:.1}", "{:+.4}", "{:.2e}", "{:8.2}",
// "{:08.3}", "{:<6}" (numbers align right by default, like Rust). String adapters take
// fmt's string formats (width/alignment, left by default).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tovi_core/result.hpp"

namespace tovi_core::text {

// ---- floats -------------------------------------------------------------------------------

// "{}" of an f64 / f32: shortest digits that read back to the same value, never an exponent.
std::string f64_display(double v);
std::string f32_display(float v);
// "{:?}" of an f64 / f32: like display but with at least one fractional digit ("1.0"), and in
// exponent form ("1e-7", "1.5e16") below 1e-4 or from 1e16 on.
std::string f64_debug(double v);
std::string f32_debug(float v);
// "{:.N}": exactly N fractional digits of the exact binary value, ties to even ("-0.00",
// "NaN", "inf"). plus: "{:+.N}" ("+0.5000", "+inf"; NaN stays "NaN").
std::string f64_fixed(double v, int precision, bool plus = false);
std::string f32_fixed(float v, int precision, bool plus = false);
// "{:e}" (precision < 0: shortest digits, "1.2345e3", "1e-7") and "{:.Ne}" ("1.23e3"):
// no '+' and no leading zeros in the exponent.
std::string f64_exp(double v, int precision = -1);
std::string f32_exp(float v, int precision = -1);

// Everything of a float format that Rust's float formatting honours:
// [[fill]align][+][0][width][.precision][e|?]. Used by the fmt adapters below.
struct FloatFormat {
  char fill = ' ';
  char align = 0;  // '<', '>', '^'; 0: right (numbers align right by default)
  bool plus = false;
  bool zero = false;  // sign-aware zero padding
  int width = 0;
  int precision = -1;
  char type = 0;  // 0 display, 'e' exponent, '?' debug
};
std::string format_float(double v, bool is_f32, const FloatFormat& ff);
// Parses the ff between ':' and '}'; returns the position of '}'. Throws fmt::format_error
// (at compile time for checked format strings).
constexpr const char* parse_float_format(const char* it, const char* end, FloatFormat& ff) {
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^'; };
  auto digits = [&](int& out) {
    out = 0;
    while (it != end && *it >= '0' && *it <= '9') {
      out = out * 10 + (*it - '0');
      if (out > 1000) throw fmt::format_error("float width or precision too large");
      ++it;
    }
  };
  if (it != end && it + 1 != end && *(it + 1) != '}' && is_align(*(it + 1))) {
    ff.fill = *it;
    ff.align = *(it + 1);
    it += 2;
  } else if (it != end && is_align(*it)) {
    ff.align = *it++;
  }
  if (it != end && *it == '+') {
    ff.plus = true;
    ++it;
  }
  if (it != end && *it == '0') {
    ff.zero = true;
    ++it;
  }
  digits(ff.width);
  if (it != end && *it == '.') {
    ++it;
    if (it == end || *it < '0' || *it > '9') throw fmt::format_error("missing float precision");
    digits(ff.precision);
  }
  if (it != end && (*it == 'e' || *it == '?')) ff.type = *it++;
  if (it != end && *it != '}') throw fmt::format_error("invalid float format");
  return it;
}

// ---- debug text ---------------------------------------------------------------------------

// "{:?}" of a string: quoted, with \0 \t \r \n \\ \" and \u{..} for characters that are not
// printable (control, format, separators other than ' ', unassigned, grapheme extenders).
// Invalid UTF-8 is shown as U+FFFD per maximal invalid subpart.
std::string debug_str(std::string_view s);
void append_debug_str(std::string& out, std::string_view s);

// "Some(\"x\")" or "None".
std::string debug_option(const std::optional<std::string>& v);
std::string debug_option(const std::optional<std::string_view>& v);

// "[\"a\", \"b\"]" (strings in debug form); "[]" when empty.
std::string debug_list(std::span<const std::string> items);
std::string debug_list(std::span<const std::string_view> items);

// Any list: each element turned to text by `item` (which already returns the element's
// debug text), joined as "[a, b]".
template <class Range, class F>
std::string debug_list_with(const Range& items, F&& item) {
  std::string out = "[";
  bool first = true;
  for (const auto& e : items) {
    if (!first) out += ", ";
    first = false;
    out += item(e);
  }
  out += ']';
  return out;
}

// "Some(<item(v)>)" or "None".
template <class T, class F>
std::string debug_option_with(const std::optional<T>& v, F&& item) {
  if (!v) return "None";
  std::string out = "Some(";
  out += item(*v);
  out += ')';
  return out;
}

// "{:02X?}"-style list of bytes: "[0A, FF]" (upper) or "[0a, ff]".
std::string debug_hex_list(std::span<const std::uint8_t> bytes, unsigned width = 2, bool upper = true);

// "{:?}" of a duration: "4.25s", "60ms", "2s", "1.5µs", "0ns". With precision >= 0 it is
// "{:.N?}": N fractional digits, rounded half to even.
std::string debug_duration(std::uint64_t secs, std::uint32_t nanos, int precision = -1);
// Negative durations are shown as zero.
std::string debug_duration(std::chrono::nanoseconds d, int precision = -1);

// ---- hex ----------------------------------------------------------------------------------

enum class HexCase { Lower, Upper };
// alternate = true: "{:#0<width>x}" ("0x" + digits, zero-padded so the whole text has at
// least `width` characters). alternate = false: "{:0<width>x}". Signed values: pass them cast
// to the unsigned type of their width (as Rust prints two's complement).
std::string hex(std::uint64_t v, unsigned width = 0, HexCase c = HexCase::Lower, bool alternate = true);

// ---- UTF-8 --------------------------------------------------------------------------------

struct Utf8Error {
  std::size_t valid_up_to = 0;               // index where the bad sequence starts
  std::optional<std::uint8_t> error_len;     // bytes of the bad sequence; none when the input ends inside it
  // "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}".
  std::string to_string() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

Result<std::string_view, Utf8Error> from_utf8(std::string_view bytes);
Result<std::string_view, Utf8Error> from_utf8(std::span<const std::uint8_t> bytes);
bool is_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string from_utf8_lossy(std::string_view bytes);
std::string from_utf8_lossy(std::span<const std::uint8_t> bytes);
// Appends the UTF-8 bytes of the scalar value c (at most 0x10FFFF; surrogates are written as
// their three bytes, so callers that take code points from outside check those first).
void append_utf8(std::string& out, char32_t c);

// The largest n <= max_bytes such that s[..n] does not split a character: moves back over
// continuation bytes (0x80..0xBF). n == s.size() when max_bytes >= s.size().
std::size_t floor_char_boundary(std::string_view s, std::size_t max_bytes);
// s cut to at most max_bytes at a character boundary.
std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes);

// ---- C strings and buffers -----------------------------------------------------------------

// Bytes up to the first NUL, checked to be UTF-8, without copying. Errors carry the exact text:
// "null string pointer", or "invalid UTF-8 in C string: " + Utf8Error::to_string().
Result<std::string_view, std::string> c_str_view(const char* p);

// Copies text into a fixed char array of `size` bytes: at most size - 1 bytes, cut back to a
// character boundary, then a NUL and zeros up to the end. size 0 writes nothing. Never fails.
void copy_to_char_array(char* dst, std::size_t size, std::string_view text);

struct BufferCopy {
  std::size_t needed;  // text length + 1 (for the NUL)
  bool copied;         // false when buf is NULL or size < needed; buf is then untouched
};
// Copies text and a NUL into buf when it fits; bytes after the NUL are left as they were.
BufferCopy copy_to_buffer(char* buf, std::size_t size, std::string_view text);

// ---- white space --------------------------------------------------------------------------

// Unicode White_Space (Rust's char::is_whitespace).
bool is_whitespace(char32_t c);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// ---- fmt adapters -------------------------------------------------------------------------

struct FloatDisplay {
  double v;
  bool is_f32;
};
inline FloatDisplay disp(double v) { return {v, false}; }
inline FloatDisplay disp(float v) { return {static_cast<double>(v), true}; }

struct FloatDebug {
  double v;
  bool is_f32;
};
inline FloatDebug dbg(double v) { return {v, false}; }
inline FloatDebug dbg(float v) { return {static_cast<double>(v), true}; }

struct StrDebug {
  std::string_view s;
};
inline StrDebug dbg(std::string_view s) { return {s}; }
inline StrDebug dbg(const std::string& s) { return {s}; }
inline StrDebug dbg(const char* s) { return {s != nullptr ? std::string_view(s) : std::string_view()}; }

std::string to_string(FloatDisplay f);
std::string to_string(FloatDebug f);

}  // namespace tovi_core::text

template <>
struct fmt::formatter<tovi_core::text::FloatDisplay> {
  tovi_core::text::FloatFormat ff;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    return ctx.begin() == ctx.end() ? ctx.begin() : tovi_core::text::parse_float_format(ctx.begin(), ctx.end(), ff);
  }
  template <class Ctx>
  auto format(tovi_core::text::FloatDisplay f, Ctx& ctx) const {
    const std::string s = tovi_core::text::format_float(f.v, f.is_f32, ff);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
template <>
struct fmt::formatter<tovi_core::text::FloatDebug> {
  tovi_core::text::FloatFormat ff;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin() == ctx.end() ? ctx.begin() : tovi_core::text::parse_float_format(ctx.begin(), ctx.end(), ff);
    if (ff.type == 0) ff.type = '?';
    return it;
  }
  template <class Ctx>
  auto format(tovi_core::text::FloatDebug f, Ctx& ctx) const {
    const std::string s = tovi_core::text::format_float(f.v, f.is_f32, ff);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
template <>
struct fmt::formatter<tovi_core::text::StrDebug> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tovi_core::text::StrDebug d, Ctx& ctx) const {
    const std::string s = tovi_core::text::debug_str(d.s);
    return fmt::formatter<std::string_view>::format(std::string_view(s), ctx);
  }
};
