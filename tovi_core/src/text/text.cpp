/*
 * Formats floats, durations, hex and quoted strings in Rust's style, and checks, repairs, cuts and
 * trims UTF-8. Floats go through shortest_digits when no precision is given, and through fmt when
 * one is. utf8_step is the shared decoder behind validation with error positions, lossy repair,
 * quoting and trimming; is_utf8 is a separate, faster check that must accept the same sequences.
 * The functions share no changing state, and those returning views point into the caller's bytes.
 */
#include "tovi_core/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tovi_core::text {

namespace {

// ---- floats -------------------------------------------------------------------------------

// Shortest round-trip digits of a finite, non-negative value: digits without a point and
// the decimal exponent of the first digit (value = 0.d1d2... * 10^(exp10 + 1)).
struct Digits {
  // Ample room: the shortest form of a double has at most 17 significant digits.
  char buf[40];
  int len = 0;
  int exp10 = 0;
};

// to_chars without a precision yields the shortest text that reads back as v. 0.125 comes out as
// "1.25e-01", which gives the digits "125" and exp10 -1.
template <class F>
Digits shortest_digits(F v) {
  char tmp[64];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
  Digits d;
  const char* p = tmp;
  const char* end = r.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') d.buf[d.len++] = *p;
    ++p;
  }
  if (p < end) {
    ++p;  // 'e'
    // from_chars does not accept a leading plus, so it is stepped over.
    std::from_chars(*p == '+' ? p + 1 : p, end, d.exp10);
  }
  return d;
}

// Fixed notation with at least `min_frac` fractional digits.
template <class F>
void append_fixed(std::string& out, F v, int min_frac) {
  // signbit also catches negative zero, which a comparison with 0 would miss, so -0.0 keeps its
  // sign.
  if (std::signbit(v)) out += '-';
  Digits d = shortest_digits(std::fabs(v));
  int point = d.exp10 + 1;  // digits before the decimal point
  std::string_view digits(d.buf, static_cast<std::size_t>(d.len));
  // For 0.00125 the digits are "125" and point is -2: "0." is followed by two zeros and the
  // digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
    int frac = -point + d.len;
    if (frac < min_frac) out.append(static_cast<std::size_t>(min_frac - frac), '0');
  } else if (point >= d.len) {
    // For 1500 the digits are "15" and point is 4, so two zeros follow; with min_frac 1 the result
    // is "1500.0".
    out += digits;
    out.append(static_cast<std::size_t>(point - d.len), '0');
    if (min_frac > 0) {
      out += '.';
      out.append(static_cast<std::size_t>(min_frac), '0');
    }
  } else {
    // The point falls inside the digits: 12.5 has "125" with point 2 and splits into "12" and "5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
    int frac = d.len - point;
    if (frac < min_frac) out.append(static_cast<std::size_t>(min_frac - frac), '0');
  }
}

// Writes the exponent without padding or plus sign: "1.5e16", or "2e-7" when there is a single
// digit.
template <class F>
void append_exponent(std::string& out, F v) {
  if (std::signbit(v)) out += '-';
  Digits d = shortest_digits(std::fabs(v));
  out += d.buf[0];
  if (d.len > 1) {
    out += '.';
    out.append(d.buf + 1, static_cast<std::size_t>(d.len - 1));
  }
  out += 'e';
  out += std::to_string(d.exp10);
}

// Returns true when v was NaN or infinite and is already written; the digit code must not see such
// values.
template <class F>
bool special(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

template <class F>
std::string display_impl(F v) {
  std::string out;
  if (!special(out, v)) append_fixed(out, v, 0);
  return out;
}

template <class F>
std::string debug_impl(F v) {
  std::string out;
  if (special(out, v)) return out;
  const F a = std::fabs(v);
  // Zero is below 1e-4 but must print as "0.0", hence its own test. 0.0001 stays fixed, while 1e16
  // already switches to an exponent.
  if ((a != F(0) && a < F(1e-4)) || a >= F(1e16)) append_exponent(out, v);
  else append_fixed(out, v, 1);
  return out;
}

// ---- UTF-8 --------------------------------------------------------------------------------

const std::uint32_t kEscapeRanges[][2] = {
#include "debug_escape_table.inc"
};

// The table must be sorted with ranges that do not overlap, both ends inclusive, or the binary
// search misses entries.
bool needs_unicode_escape(char32_t c) {
  const auto* b = std::begin(kEscapeRanges);
  const auto* e = std::end(kEscapeRanges);
  // First range whose upper end is >= c.
  const auto* it = std::lower_bound(b, e, c, [](const std::uint32_t(&r)[2], char32_t x) { return r[1] < x; });
  return it != e && (*it)[0] <= c;
}

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// One step of validation at s[i]: returns the length of a valid character (1..4), or 0 with
// `bad_len` set to the maximal invalid subpart length (0 means the input ended inside a
// sequence that was valid so far).
int utf8_step(const unsigned char* s, std::size_t n, std::size_t i, int& bad_len, char32_t& cp) {
  const unsigned char first = s[i];
  if (first < 0x80) {
    cp = first;
    return 1;
  }
  // Returns -1 past the end, which lets the checks below tell truncated input from a wrong byte.
  auto at = [&](std::size_t k) -> int { return i + k < n ? s[i + k] : -1; };
  int width = 0;
  // C0 and C1 could only start overlong forms, and F5 upward would exceed U+10FFFF. These, and a
  // stray continuation byte, keep width 0 and count as one bad byte.
  if (first >= 0xC2 && first <= 0xDF) width = 2;
  else if (first >= 0xE0 && first <= 0xEF) width = 3;
  else if (first >= 0xF0 && first <= 0xF4) width = 4;
  if (width == 0) {
    bad_len = 1;
    return 0;
  }
  int b1 = at(1);
  if (b1 < 0) {
    bad_len = 0;
    return 0;
  }
  bool ok1;
  switch (width) {
    case 2: ok1 = is_cont(static_cast<unsigned char>(b1)); break;
    case 3:
      // After E0 a byte below A0 would be an overlong form; after ED a byte above 9F would encode
      // a surrogate.
      ok1 = first == 0xE0   ? (b1 >= 0xA0 && b1 <= 0xBF)
            : first == 0xED ? (b1 >= 0x80 && b1 <= 0x9F)
                            : is_cont(static_cast<unsigned char>(b1));
      break;
    default:
      // After F0 a byte below 90 would be overlong; after F4 a byte above 8F would pass U+10FFFF.
      ok1 = first == 0xF0   ? (b1 >= 0x90 && b1 <= 0xBF)
            : first == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F)
                            : is_cont(static_cast<unsigned char>(b1));
      break;
  }
  if (!ok1) {
    // Only the lead byte is counted, so the offending byte is tried again as a start: E2 41 yields
    // one U+FFFD and then "A".
    bad_len = 1;
    return 0;
  }
  if (width == 2) {
    cp = (char32_t(first & 0x1F) << 6) | char32_t(b1 & 0x3F);
    return 2;
  }
  int b2 = at(2);
  if (b2 < 0) {
    bad_len = 0;
    return 0;
  }
  if (!is_cont(static_cast<unsigned char>(b2))) {
    bad_len = 2;
    return 0;
  }
  if (width == 3) {
    // E2 82 AC gives 0x2000, 0x80 and 0x2C, together U+20AC.
    cp = (char32_t(first & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | char32_t(b2 & 0x3F);
    return 3;
  }
  int b3 = at(3);
  if (b3 < 0) {
    bad_len = 0;
    return 0;
  }
  if (!is_cont(static_cast<unsigned char>(b3))) {
    bad_len = 3;
    return 0;
  }
  cp = (char32_t(first & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(b2 & 0x3F) << 6) |
       char32_t(b3 & 0x3F);
  return 4;
}

// Calls f(code point, byte offset, byte length) for each character; an invalid subpart is
// reported as U+FFFD with the subpart's length (the rest of the input when incomplete).
template <class F>
void for_each_char_lossy(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    int bad = 0;
    char32_t cp = 0;
    int w = utf8_step(p, n, i, bad, cp);
    if (w > 0) {
      f(cp, i, static_cast<std::size_t>(w));
      i += static_cast<std::size_t>(w);
    } else {
      // A bad length of 0 means the input broke off, so the rest is taken as one piece. The length
      // is at least 1 either way, so the loop moves on.
      std::size_t len = bad == 0 ? n - i : static_cast<std::size_t>(bad);
      f(char32_t(0xFFFD), i, len);
      i += len;
    }
  }
}

}  // namespace

// The limits are what fits in 7, 11 and 16 payload bits; U+20AC takes the three-byte branch and
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// The text of |v| (finite) in the requested style, without a sign.
std::string float_body(double a, bool is_f32, char type, int precision) {
  std::string out;
  if (type == 'e') {
    // A negative precision asks for the shortest digits. An f32 is narrowed first, or 0.1f would
    // show the digits of its widened double, 0.10000000149011612.
    if (precision < 0) {
      if (is_f32) append_exponent(out, static_cast<float>(a));
      else append_exponent(out, a);
      return out;
    }
    // fmt gives the exact digits ("1.25e-01"); Rust writes the exponent plainly ("1.25e-1").
    std::string t = fmt::format("{:.{}e}", a, precision);
    const auto e = t.find('e');
    int exp10 = 0;
    const char* p = t.data() + e + 1;
    if (*p == '+') ++p;
    std::from_chars(p, t.data() + t.size(), exp10);
    out = t.substr(0, e);
    out += 'e';
    out += std::to_string(exp10);
    return out;
  }
  // Tested before the '?' style, so a given precision rules out the switch to exponent form.
  if (precision >= 0) return fmt::format("{:.{}f}", a, precision);  // exact value, ties to even
  if (type == '?') {
    const double lo = 1e-4, hi = 1e16;
    // Compared in the value's own width, because 1e-4f and the double 1e-4 are different numbers.
    const bool expo = is_f32 ? ((static_cast<float>(a) != 0.0f && static_cast<float>(a) < 1e-4f) ||
                                static_cast<float>(a) >= 1e16f)
                             : ((a != 0.0 && a < lo) || a >= hi);
    if (expo) {
      if (is_f32) append_exponent(out, static_cast<float>(a));
      else append_exponent(out, a);
      return out;
    }
    if (is_f32) append_fixed(out, static_cast<float>(a), 1);
    else append_fixed(out, a, 1);
    return out;
  }
  if (is_f32) append_fixed(out, static_cast<float>(a), 0);
  else append_fixed(out, a, 0);
  return out;
}

}  // namespace

// Builds the sign apart from the body so that zero padding can go between them: -1.5 in width 6
// with the zero flag is "-001.5". NaN carries no sign, even when plus is set.
std::string format_float(double v, bool is_f32, const FloatFormat& ff) {
  std::string sign;
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
  } else {
    if (std::signbit(v)) sign = "-";
    else if (ff.plus) sign = "+";
    body = std::isinf(v) ? std::string("inf") : float_body(std::fabs(v), is_f32, ff.type, ff.precision);
  }
  const std::size_t len = sign.size() + body.size();
  const std::size_t width = ff.width > 0 ? static_cast<std::size_t>(ff.width) : 0;
  if (width <= len) return sign + body;
  const std::size_t pad = width - len;
  // The zero flag overrides both fill and alignment.
  if (ff.zero) return sign + std::string(pad, '0') + body;
  const char align = ff.align == 0 ? '>' : ff.align;
  // Right-aligned by default. When centred, an odd surplus goes to the right: a pad of 3 puts 1 on
  // the left and 2 on the right.
  const std::size_t left = align == '<' ? 0 : align == '^' ? pad / 2 : pad;
  return std::string(left, ff.fill) + sign + body + std::string(pad - left, ff.fill);
}

std::string f64_fixed(double v, int precision, bool plus) {
  FloatFormat s;
  // A negative precision becomes 0 here, whereas the exponent functions pass it on to mean the
  // shortest digits.
  s.precision = precision < 0 ? 0 : precision;
  s.plus = plus;
  return format_float(v, false, s);
}
std::string f32_fixed(float v, int precision, bool plus) {
  FloatFormat s;
  s.precision = precision < 0 ? 0 : precision;
  s.plus = plus;
  // Widening a float to double is exact, so the printed digits are those of the float.
  return format_float(static_cast<double>(v), true, s);
}
std::string f64_exp(double v, int precision) {
  FloatFormat s;
  s.precision = precision;
  s.type = 'e';
  return format_float(v, false, s);
}
std::string f32_exp(float v, int precision) {
  FloatFormat s;
  s.precision = precision;
  s.type = 'e';
  return format_float(static_cast<double>(v), true, s);
}

std::string f64_display(double v) { return display_impl(v); }
std::string f32_display(float v) { return display_impl(v); }
std::string f64_debug(double v) { return debug_impl(v); }
std::string f32_debug(float v) { return debug_impl(v); }

std::string to_string(FloatDisplay f) {
  // The value is held as a double; narrowing restores the float it came from, so the shortest
  // digits are right for its type.
  return f.is_f32 ? f32_display(static_cast<float>(f.v)) : f64_display(f.v);
}
std::string to_string(FloatDebug f) {
  return f.is_f32 ? f32_debug(static_cast<float>(f.v)) : f64_debug(f.v);
}

// Appends s in quotes, with escapes where needed. Invalid bytes show up as U+FFFD, so out stays
// valid UTF-8 if it was before.
void append_debug_str(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for_each_char_lossy(s, [&](char32_t c, std::size_t off, std::size_t len) {
    switch (c) {
      case U'\0': out += "\\0"; return;
      case U'\t': out += "\\t"; return;
      case U'\r': out += "\\r"; return;
      case U'\n': out += "\\n"; return;
      case U'\\': out += "\\\\"; return;
      case U'"': out += "\\\""; return;
      default: break;
    }
    if (needs_unicode_escape(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else if (c == 0xFFFD) {
      append_utf8(out, c);  // also stands for invalid input bytes
    } else {
      // Copied from the source at its offset, which avoids encoding the character again.
      out.append(s.data() + off, len);
    }
  });
  out += '"';
}

std::string debug_str(std::string_view s) {
  std::string out;
  append_debug_str(out, s);
  return out;
}

std::string debug_option(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_str(*v) + ")" : std::string("None");
}
std::string debug_option(const std::optional<std::string_view>& v) {
  return v ? "Some(" + debug_str(*v) + ")" : std::string("None");
}

std::string debug_list(std::span<const std::string> items) {
  return debug_list_with(items, [](const std::string& s) { return debug_str(s); });
}
std::string debug_list(std::span<const std::string_view> items) {
  return debug_list_with(items, [](std::string_view s) { return debug_str(s); });
}

std::string debug_hex_list(std::span<const std::uint8_t> bytes, unsigned width, bool upper) {
  return debug_list_with(bytes, [&](std::uint8_t b) {
    return hex(b, width, upper ? HexCase::Upper : HexCase::Lower, false);
  });
}

// Picks the largest unit that leaves a nonzero integer part, or ns. divisor is the weight of the
// first fractional digit: 1500 ns has integer 1, frac 500 and divisor 100, and prints as "1.5µs".
std::string debug_duration(std::uint64_t secs, std::uint32_t nanos, int precision) {
  if (nanos >= 1'000'000'000u) {  // normalise like Duration::new
    secs += nanos / 1'000'000'000u;
    nanos %= 1'000'000'000u;
  }
  std::uint64_t integer;
  std::uint32_t frac;
  std::uint32_t divisor;
  const char* suffix;
  if (secs > 0) {
    integer = secs, frac = nanos, divisor = 100'000'000u, suffix = "s";
  } else if (nanos >= 1'000'000u) {
    integer = nanos / 1'000'000u, frac = nanos % 1'000'000u, divisor = 100'000u, suffix = "ms";
  } else if (nanos >= 1'000u) {
    integer = nanos / 1'000u, frac = nanos % 1'000u, divisor = 100u, suffix = "\xC2\xB5s";
  } else {
    integer = nanos, frac = 0, divisor = 1, suffix = "ns";
  }

  char buf[9];
  // Filled with '0' so that a precision longer than the digits produced shows trailing zeros.
  std::memset(buf, '0', sizeof buf);
  int pos = 0;
  const int limit = precision < 0 ? 9 : std::min(precision, 9);
  // Stops when frac reaches 0, which drops trailing zeros if no precision was asked for.
  while (frac > 0 && pos < limit && divisor > 0) {
    buf[pos] = static_cast<char>('0' + frac / divisor);
    frac %= divisor;
    divisor /= 10;
    ++pos;
  }
  bool overflow = false;
  // Round what is left (only possible with a precision), half to even.
  const bool tie = frac == divisor * 5;
  // On an exact tie the last kept digit decides, or the integer if none is kept: at precision 0,
  // 1.5ms gives "2ms" and 2.5ms also gives "2ms".
  const bool last_odd = pos > 0 ? ((buf[pos - 1] - '0') & 1) != 0 : (integer & 1) != 0;
  if (frac > 0 && divisor > 0 && frac >= divisor * 5 && (!tie || last_odd)) {
    int rev = pos;
    bool carry = true;
    // Carries leftwards through nines: 1.9996 s at precision 3 has the digits 999 with 600000 left
    // over, so they turn to 000 and the integer to 2, giving "2.000s".
    while (carry && rev > 0) {
      --rev;
      if (buf[rev] < '9') {
        ++buf[rev];
        carry = false;
      } else {
        buf[rev] = '0';
      }
    }
    if (carry) {
      // One more would wrap to 0, so the sum, 2^64, is written as fixed text below.
      if (integer == UINT64_MAX) overflow = true;
      else ++integer;
    }
  }
  const int end = precision < 0 ? pos : std::min(precision, 9);
  std::string out = overflow ? std::string("18446744073709551616") : std::to_string(integer);
  if (end > 0) {
    out += '.';
    out.append(buf, static_cast<std::size_t>(end));
    if (precision > 9) out.append(static_cast<std::size_t>(precision - 9), '0');
  }
  out += suffix;
  return out;
}

std::string debug_duration(std::chrono::nanoseconds d, int precision) {
  const auto ns = d.count();
  // Negative durations are shown as zero.
  if (ns <= 0) return debug_duration(0, 0, precision);
  const auto u = static_cast<std::uint64_t>(ns);
  return debug_duration(u / 1'000'000'000u, static_cast<std::uint32_t>(u % 1'000'000'000u), precision);
}

// width includes the "0x" prefix: 0x1F with width 6 and alternate set gives "0x001f". It is a
// minimum, so longer values are not cut.
std::string hex(std::uint64_t v, unsigned width, HexCase c, bool alternate) {
  char digits[16];
  int n = 0;
  const char* tab = c == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Runs at least once, so 0 yields one digit; 64 bits need at most the 16 that digits holds.
  do {
    digits[n++] = tab[v & 0xF];
    v >>= 4;
  } while (v != 0);
  std::string out;
  const unsigned body = static_cast<unsigned>(n) + (alternate ? 2u : 0u);
  if (alternate) out += "0x";
  if (width > body) out.append(width - body, '0');
  while (n > 0) out += digits[--n];
  return out;
}

std::string Utf8Error::to_string() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

// Returns the input view itself when valid. Otherwise valid_up_to is the offset of the first bad
// sequence, and error_len stays unset if the input merely ended too early.
Result<std::string_view, Utf8Error> from_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Fast path over ASCII.
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    int bad = 0;
    char32_t cp;
    int w = utf8_step(p, n, i, bad, cp);
    if (w == 0) {
      Utf8Error e;
      e.valid_up_to = i;
      if (bad != 0) e.error_len = static_cast<std::uint8_t>(bad);
      return make_err(e);
    }
    i += static_cast<std::size_t>(w);
  }
  return bytes;
}

Result<std::string_view, Utf8Error> from_utf8(std::span<const std::uint8_t> bytes) {
  return from_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_utf8(std::string_view bytes) {
  // Strict validation (no overlongs, no surrogates, nothing above U+10FFFF),
  // eight ASCII bytes at a time; the decoders of outside input call it per string.
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      // Tests the top bit of eight bytes at once. The break leaves a non-ASCII byte somewhere in
      // the next eight, which the code below reaches one character at a time.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // The narrowed bounds apply to the second byte only; later ones take the full continuation
    // range.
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
    // Must come before the reads below, which would otherwise pass the end.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  // Valid input is copied whole; only damaged text pays for decoding by character.
  if (is_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for_each_char_lossy(bytes, [&](char32_t c, std::size_t off, std::size_t len) {
    if (c == 0xFFFD) append_utf8(out, c);
    else out.append(bytes.data() + off, len);
  });
  return out;
}

std::string from_utf8_lossy(std::span<const std::uint8_t> bytes) {
  return from_utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Steps back while the cut would fall inside a character: "é" has two bytes, so a limit of 1 gives
// 0. s[n] is in range, as max_bytes is below the size here.
std::size_t floor_char_boundary(std::string_view s, std::size_t max_bytes) {
  if (max_bytes >= s.size()) return s.size();
  std::size_t n = max_bytes;
  while (n > 0 && is_cont(static_cast<unsigned char>(s[n]))) --n;
  return n;
}

std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes) {
  return s.substr(0, floor_char_boundary(s, max_bytes));
}

// The returned view points at the caller's string, which must outlive it.
Result<std::string_view, std::string> c_str_view(const char* p) {
  if (p == nullptr) return make_err(std::string("null string pointer"));
  std::string_view s(p);
  auto r = from_utf8(s);
  if (!r) return make_err("invalid UTF-8 in C string: " + r.error().to_string());
  return s;
}

// Keeps one byte for the terminator and cuts at a character boundary. The whole remainder is
// zeroed, so no old bytes stay behind the text.
void copy_to_char_array(char* dst, std::size_t size, std::string_view text) {
  if (size == 0 || dst == nullptr) return;
  const std::size_t n = floor_char_boundary(text, size - 1);
  if (n != 0) std::memcpy(dst, text.data(), n);  // an empty view may carry a null data()
  std::memset(dst + n, 0, size - n);
}

// Copies all or nothing. The needed size, terminator included, is returned either way, so a call
// with a null buffer asks for it.
BufferCopy copy_to_buffer(char* buf, std::size_t size, std::string_view text) {
  const std::size_t needed = text.size() + 1;
  if (buf == nullptr || size < needed) return {needed, false};
  if (!text.empty()) std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return {needed, true};
}

bool is_whitespace(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  // Quick way out for the printable ASCII range above the space.
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    int bad = 0;
    char32_t cp = 0;
    int w = utf8_step(p, s.size(), i, bad, cp);
    // Invalid bytes end the trim and remain in the result.
    if (w == 0 || !is_whitespace(cp)) break;
    i += static_cast<std::size_t>(w);
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t end = s.size();
  while (end > 0) {
    // Start of the last character: back over at most 3 continuation bytes.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_cont(p[start])) --start;
    int bad = 0;
    char32_t cp = 0;
    // end is passed as the input size, so the decoder cannot read into characters already trimmed.
    // The character must also finish exactly at end; otherwise the tail holds stray bytes and is
    // kept.
    int w = utf8_step(p, end, start, bad, cp);
    if (w == 0 || start + static_cast<std::size_t>(w) != end || !is_whitespace(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

}  // namespace tovi_core::text
