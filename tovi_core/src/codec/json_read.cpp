// JSON input: one recursive-descent reader that fills records through their field tables,
// builds value trees, and skips values it does not need. The error texts and the positions
// they name follow serde_json, which the SDK's peers and tools expect.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/text.hpp"
#include "escape.hpp"
#include "tovi_core/num.hpp"

namespace tovi_core::codec::json {

namespace {

// Reads JSON text in one forward pass, with a cursor that is not moved back to try another
// reading. Typed input is dispatched on the descriptor's kind and written straight into the
// caller's storage, while tree input builds Value nodes; both share the same token, sequence and
// map steps. Each step returns false on failure, and the first error recorded is the one reported.
// Strings may refer to the input or to a scratch buffer that later reads overwrite, so their text
// has to be used or copied first. The public functions also refuse anything but white space after
// the value.
constexpr int kEof = -1;
constexpr int kMaxDepth = 128;  // the 128th level of nesting is refused

// Bytes a string scan stops at: the quote, the backslash and control characters.
constexpr auto kStringStop = [] {
  // Indexed by unsigned byte value. Bytes from 0x80 up are not stops, so a multi-byte character
  // stays within one run and can be checked as a whole.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// kind tells which member holds the value: u for integers without a minus sign, i for those with
// one down to -2^63, f for the rest. An integer too large for its member moves to f, so
// 18446744073709551616 is reported as a floating point number.
struct Num {
  enum Kind : std::uint8_t { U, I, F } kind = U;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

std::string float_text(double f) {
  // Display with a decimal point, as "floating point `1.0`".
  std::string s = text::f64_display(f);
  // Display omits the point for whole values, so 1.0 would read like an integer in an error text.
  // NaN and infinities get no suffix.
  if (std::isfinite(f) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string describe(const Num& n) {
  switch (n.kind) {
    case Num::U: return fmt::format("integer `{}`", n.u);
    case Num::I: return fmt::format("integer `{}`", n.i);
    case Num::F: return fmt::format("floating point `{}`", float_text(n.f));
  }
  return {};
}

// One parser serves one text. After a failure the depth counter and the cursor are left where they
// were, so the object is good for its error and not for further reading.
class Parser {
 public:
  // Only pointers are kept, so the input has to outlive the parser. It needs no terminating NUL,
  // because reads are bounded by end_.
  Parser(std::string_view in) : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {}

  JsonError error;
  bool failed = false;

  // ---- positions and errors ----
  bool fail_at(const char* at, std::string msg) {
    // The first failure wins: a caller that fails again while unwinding cannot replace the
    // original message or position.
    if (failed) return false;
    failed = true;
    error.message = std::move(msg);
    // Line and column are found by rescanning from the start, so the normal path pays nothing for
    // tracking them. The line counts from 1, and the column is the number of bytes, not
    // characters, between the last newline and the given place.
    std::size_t line = 1, col = 0;
    for (const char* q = begin_; q < at; ++q) {
      if (*q == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    error.line = line;
    error.column = col;
    return false;
  }
  // Names the position just after the last consumed byte, which suits errors found once a token
  // has been read.
  bool fail(std::string msg) { return fail_at(p_, std::move(msg)); }
  // Counts the byte under the cursor as well, for errors caused by a byte that was looked at but
  // not consumed. In "[1,]" the bracket sits at offset 3, so the trailing comma is reported at
  // column 4. At the end of the input there is no such byte to count.
  bool fail_peek(std::string msg) { return fail_at(p_ < end_ ? p_ + 1 : p_, std::move(msg)); }

  // Skips white space and returns the next byte without consuming it. The cast to unsigned char
  // keeps bytes in 0 to 255, so none of them can be mistaken for kEof, which is -1.
  int ws() {
    while (p_ < end_) {
      const char c = *p_;
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++p_;
        continue;
      }
      return static_cast<unsigned char>(c);
    }
    return kEof;
  }

  bool at_end() { return ws() == kEof; }

  bool enter() {
    // The counter starts at 128 and is refused on reaching 0, so 127 nested levels pass. This
    // bounds the recursion of the reader. Each successful enter needs a leave on the success path,
    // otherwise sibling values would use up the budget.
    if (--depth_ == 0) return fail_peek("recursion limit exceeded");
    return true;
  }
  void leave() { ++depth_; }

  // ---- tokens ----
  bool literal(std::string_view word) {
    for (char w : word) {
      if (p_ == end_) return fail_peek("EOF while parsing a value");
      if (*p_ != w) return fail_peek("expected ident");
      ++p_;
    }
    return true;
  }

  // Called with the cursor on a minus sign or a digit. It checks the JSON grammar while collecting
  // two things: the integer magnitude in mag, and a decimal significand with its power of ten in
  // sig and exp10 for the quick float conversion.
  bool number(Num& n) {
    const char* start = p_;
    const bool neg = *p_ == '-';
    if (neg) ++p_;
    if (p_ == end_) return fail_peek("EOF while parsing a value");
    std::uint64_t mag = 0;
    bool overflow = false;
    // Decimal significand and exponent for the exact fast path (Clinger): a significand
    // below 2^53 times or divided by an exact power of ten up to 1e22 rounds once.
    std::uint64_t sig = 0;
    int sig_digits = 0;
    int exp10 = 0;
    if (*p_ == '0') {
      ++p_;
      sig_digits = 1;
      // A leading zero may not be followed by another digit, so "01" is refused here while "0" and
      // "0.5" go on.
      if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail_peek("invalid number");
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        if (!overflow) {
          // The test comes before the multiplication so that mag cannot wrap. At
          // 1844674407370955161 a next digit of 5 still fits, giving 18446744073709551615, and 6
          // sets overflow. The remaining digits are then just passed over.
          constexpr std::uint64_t kDiv = std::numeric_limits<std::uint64_t>::max() / 10;
          constexpr std::uint64_t kMod = std::numeric_limits<std::uint64_t>::max() % 10;
          if (mag < kDiv || (mag == kDiv && d <= kMod)) mag = mag * 10 + d;
          else overflow = true;
        }
        ++p_;
      }
      // From here sig_digits works as a flag: 1 means sig holds all digits exactly, 100 means the
      // quick path is given up and the text is converted in full.
      if (!overflow && mag < (std::uint64_t{1} << 53)) {
        sig = mag;
        sig_digits = 1;  // small enough: the fast path applies
      } else {
        sig_digits = 100;
      }
    } else {
      return fail_peek("invalid number");
    }
    bool is_float = overflow;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return fail_peek("EOF while parsing a value");
      if (!(*p_ >= '0' && *p_ <= '9')) return fail_peek("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        if (sig_digits < 100) {
          const auto d = static_cast<std::uint64_t>(*p_ - '0');
          // The bound keeps sig below 2^53 after another digit is added. Each digit taken moves
          // the exponent down by one, so "12.34" ends with sig 1234 and exp10 -2.
          if (sig < (std::uint64_t{1} << 53) / 10) {
            sig = sig * 10 + d;
            --exp10;
          } else {
            sig_digits = 100;
          }
        }
        ++p_;
      }
      is_float = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool eneg = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) eneg = *p_++ == '-';
      if (p_ == end_) return fail_peek("EOF while parsing a value");
      if (!(*p_ >= '0' && *p_ <= '9')) return fail_peek("invalid number");
      int ev = 0;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        // The exponent stops growing once it reaches 10000, which keeps the int from overflowing
        // on long digit runs while staying far outside the range of a double. The digits are still
        // consumed.
        if (ev < 10000) ev = ev * 10 + (*p_ - '0');
        ++p_;
      }
      exp10 += eneg ? -ev : ev;
      is_float = true;
    }
    if (!is_float) {
      if (!neg) {
        n.kind = Num::U;
        n.u = mag;
        return true;
      }
      // A magnitude of exactly 2^63 is valid for the minimum of int64 but cannot be negated as a
      // positive int64, so that case is given directly. Larger negative integers fall through to
      // the float conversion.
      if (mag <= (std::uint64_t{1} << 63)) {
        n.kind = Num::I;
        n.i = mag == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
        return true;
      }
    }
    n.kind = Num::F;
    // Both operands are exact here, so the single operation rounds once. For "12.34" it is 1234 /
    // 100; multiplying by 0.01 instead would bring in the rounding error of 0.01.
    if (sig_digits == 1 && exp10 >= -22 && exp10 <= 22) {
      static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      double f = static_cast<double>(sig);
      f = exp10 < 0 ? f / kPow10[-exp10] : f * kPow10[exp10];
      n.f = neg ? -f : f;
      return true;
    }
    // The whole token is converted again from its first character, sign included. Its grammar has
    // already been checked, so what is left to handle is the range.
    auto r = std::from_chars(start, p_, n.f);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars reports too large and too small with the same code. Too large is an error, too
      // small becomes a zero that keeps its sign.
      if (overflows(start, p_)) return fail("number out of range");
      n.f = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      return fail("invalid number");
    }
    return true;
  }

  // Whether an out-of-range decimal is too large (rather than too small).
  static bool overflows(const char* s, const char* e) {
    if (*s == '-') ++s;
    long long int_digits = 0;
    long long lead_frac_zeros = 0;
    bool nonzero_int = false;
    while (s < e && *s >= '0' && *s <= '9') {
      if (*s != '0' || nonzero_int) {
        nonzero_int = true;
        ++int_digits;
      }
      ++s;
    }
    if (s < e && *s == '.') {
      ++s;
      bool seen = false;
      while (s < e && *s >= '0' && *s <= '9') {
        if (*s != '0') seen = true;
        if (!seen) ++lead_frac_zeros;
        ++s;
      }
    }
    long long ex = 0;
    bool eneg = false;
    if (s < e && (*s == 'e' || *s == 'E')) {
      ++s;
      if (s < e && (*s == '+' || *s == '-')) eneg = *s++ == '-';
      while (s < e) {
        // Capped like the exponent in number(), so a very long exponent cannot overflow the sum
        // below.
        if (ex < 100000000) ex = ex * 10 + (*s - '0');
        ++s;
      }
    }
    if (eneg) ex = -ex;
    // Estimates the decimal magnitude, and its sign is enough because an out-of-range value is
    // hundreds of powers of ten away from 1. "1e400" gives 1 + 400 = 401, too large; "0.001e-400"
    // gives -400 - 2 = -402, too small.
    const long long mag = nonzero_int ? int_digits + ex : ex - lead_frac_zeros;
    return mag > 0;
  }

  // Reads exactly four hex digits in either case, with the cursor just past the "u". On success
  // the cursor is after the fourth digit, which the surrogate pair code relies on.
  bool hex4(std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail_peek("EOF while parsing a string");
      const char c = *p_;
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
      else return fail_peek("invalid escape");
      ++p_;
      v = v * 16 + d;
    }
    return true;
  }

  // At the opening quote. `out` refers into the input when the text has no escape,
  // otherwise into `scratch`. `borrowed` tells which.
  bool str(std::string_view& out, std::string& scratch, bool* borrowed = nullptr) {
    // Text is scanned in runs between stop bytes. Without an escape the result is a view of the
    // single run in the input; the first escape switches to scratch, where runs and decoded
    // characters are appended in turn. A view of scratch holds until the next string is read into
    // the same buffer.
    ++p_;
    const char* run = p_;
    bool escaped = false;
    for (;;) {
      bool high = false;
      while (p_ < end_ && !kStringStop[static_cast<unsigned char>(*p_)]) {
        high |= static_cast<unsigned char>(*p_) >= 0x80;
        ++p_;
      }
      if (p_ == end_) return fail("EOF while parsing a string");
      // UTF-8 is checked run by run, and skipped for pure ASCII runs. That is complete because
      // stop bytes are ASCII and cannot lie inside a valid multi-byte character.
      if (high && !text::is_utf8(std::string_view(run, static_cast<std::size_t>(p_ - run)))) {
        return fail("invalid unicode code point");
      }
      const char c = *p_;
      if (c == '"') {
        if (!escaped) {
          out = std::string_view(run, static_cast<std::size_t>(p_ - run));
          if (borrowed) *borrowed = true;
        } else {
          scratch.append(run, static_cast<std::size_t>(p_ - run));
          out = scratch;
          if (borrowed) *borrowed = false;
        }
        ++p_;
        return true;
      }
      if (c != '\\') {
        // The control character is consumed first, so that fail() counts it in the column.
        ++p_;
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (!escaped) {
        scratch.clear();
        escaped = true;
      }
      scratch.append(run, static_cast<std::size_t>(p_ - run));
      ++p_;
      if (p_ == end_) return fail("EOF while parsing a string");
      const char e = *p_++;
      switch (e) {
        case '/': scratch += '/'; break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          // A low surrogate may not come first, and a high one must be followed at once by a
          // second escape holding a low one. This also keeps lone surrogates away from
          // append_utf8, which would write them as they are.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
              if (p_ == end_) return fail("EOF while parsing a string");
              return fail("unexpected end of hex escape");
            }
            p_ += 2;
            std::uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            // Joins the pair into one code point: D83D and DE00 give 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          text::append_utf8(scratch, static_cast<char32_t>(cp));
          break;
        }
        default:
          if (const char c = short_unescape(e)) {
            scratch += c;
            break;
          }
          return fail("invalid escape");
      }
      // The next run starts after the escape, so the escape's own characters are not copied.
      run = p_;
    }
  }

  bool skip_string() {
    std::string_view sv;
    // The string is decoded although its text is dropped, so bad escapes and bad UTF-8 are refused
    // in ignored values too.
    return str(sv, scratch_);
  }

  // ---- sequences and maps (serde_json's SeqAccess / MapAccess) ----

  // 1: an element follows; 0: the closing bracket is next (not consumed); -1: error.
  int next_element(bool& first) {
    // A comma is accepted only after the first element. In "[,1]" the method answers 1 and the
    // value reader then refuses the comma. The closing bracket is left in place so that end_seq or
    // the caller can consume it.
    int c = ws();
    if (c == ']') return 0;
    if (c == ',' && !first) {
      ++p_;
      c = ws();
      if (c == ']') return fail_peek("trailing comma"), -1;
      if (c == kEof) return fail_peek("EOF while parsing a value"), -1;
      return 1;
    }
    if (c == kEof) return fail_peek("EOF while parsing a list"), -1;
    if (first) {
      first = false;
      return 1;
    }
    return fail_peek("expected `,` or `]`"), -1;
  }

  // Closes a sequence once the caller wants no more elements. A comma here means the input has
  // more: it is a trailing comma when the bracket follows, otherwise surplus elements.
  bool end_seq() {
    int c = ws();
    if (c == ']') {
      ++p_;
      return true;
    }
    if (c == ',') {
      ++p_;
      if (ws() == ']') return fail_peek("trailing comma");
      return fail_peek("trailing characters");
    }
    if (c == kEof) return fail_peek("EOF while parsing a list");
    return fail_peek("trailing characters");
  }

  // Answers like next_element, with the key in `key` on 1 and the cursor before the colon. The key
  // may live in key_scratch_, which the keys of a nested object overwrite, so callers compare,
  // copy or insert it before reading the member's value.
  int next_key(bool& first, std::string_view& key) {
    int c = ws();
    if (c == '}') return 0;
    if (c == ',' && !first) {
      ++p_;
      c = ws();
    } else if (c == kEof) {
      return fail_peek("EOF while parsing an object"), -1;
    } else if (first) {
      first = false;
    } else {
      return fail_peek("expected `,` or `}`"), -1;
    }
    if (c == '"') return str(key, key_scratch_) ? 1 : -1;
    if (c == '}') return fail_peek("trailing comma"), -1;
    if (c == kEof) return fail_peek("EOF while parsing a value"), -1;
    return fail_peek("key must be a string"), -1;
  }

  bool colon() {
    int c = ws();
    if (c == ':') {
      ++p_;
      return true;
    }
    if (c == kEof) return fail_peek("EOF while parsing an object");
    return fail_peek("expected `:`");
  }

  bool end_map() {
    int c = ws();
    if (c == '}') {
      ++p_;
      return true;
    }
    if (c == ',') return fail_peek("trailing comma");
    if (c == kEof) return fail_peek("EOF while parsing an object");
    return fail_peek("trailing characters");
  }

  // ---- skipping ----
  bool skip() {
    const int c = ws();
    switch (c) {
      case '"': return skip_string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '[': {
        if (!enter()) return false;
        ++p_;
        bool first = true;
        int r;
        while ((r = next_element(first)) == 1) {
          if (!skip()) return false;
        }
        if (r < 0 || !end_seq()) return false;
        leave();
        return true;
      }
      case '{': {
        if (!enter()) return false;
        ++p_;
        bool first = true;
        std::string_view k;
        int r;
        while ((r = next_key(first, k)) == 1) {
          if (!colon() || !skip()) return false;
        }
        if (r < 0 || !end_map()) return false;
        leave();
        return true;
      }
      case kEof: return fail_peek("EOF while parsing a value");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Num n;
          return number(n);
        }
        return fail_peek("expected value");
    }
  }

  // The invalid-type error for the value at the cursor.
  bool invalid_type(std::string_view expected) {
    const int c = ws();
    std::string found;
    switch (c) {
      case 'n':
        if (!literal("null")) return false;
        found = "null";
        break;
      case 't':
        if (!literal("true")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        if (!literal("false")) return false;
        found = "boolean `false`";
        break;
      case '"': {
        std::string_view sv;
        if (!str(sv, scratch_)) return false;
        found = "string " + text::debug_str(sv);
        break;
      }
      case '[': return fail_peek(fmt::format("invalid type: sequence, expected {}", expected));
      case '{': return fail_peek(fmt::format("invalid type: map, expected {}", expected));
      case kEof: return fail_peek("EOF while parsing a value");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Num n;
          if (!number(n)) return false;
          found = describe(n);
          break;
        }
        return fail_peek("expected value");
    }
    return fail(fmt::format("invalid type: {}, expected {}", found, expected));
  }

  // ---- typed values ----
  template <class I>
  bool integer(const TypeDesc& t, void* out) {
    const int c = ws();
    if (!(c == '-' || (c >= '0' && c <= '9'))) return invalid_type(t.name);
    Num n;
    if (!number(n)) return false;
    I v;
    if (n.kind == Num::F) return fail(fmt::format("invalid type: {}, expected {}", describe(n), t.name));
    if (n.kind == Num::U) {
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return fail(fmt::format("invalid value: {}, expected {}", describe(n), t.name));
      }
      v = static_cast<I>(n.u);
    } else {
      if constexpr (std::is_unsigned_v<I>) {
        return fail(fmt::format("invalid value: {}, expected {}", describe(n), t.name));
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          return fail(fmt::format("invalid value: {}, expected {}", describe(n), t.name));
        }
        v = static_cast<I>(n.i);
      }
    }
    // Copied bytewise because the destination may not be aligned for I; nothing is written unless
    // the value fits.
    std::memcpy(out, &v, sizeof v);
    return true;
  }

  bool floating(const TypeDesc& t, double& f) {
    const int c = ws();
    if (!(c == '-' || (c >= '0' && c <= '9'))) return invalid_type(t.name);
    Num n;
    if (!number(n)) return false;
    switch (n.kind) {
      // Integers are accepted for float fields. Beyond 2^53 the conversion rounds to a nearby
      // double.
      case Num::U: f = static_cast<double>(n.u); break;
      case Num::I: f = static_cast<double>(n.i); break;
      case Num::F: f = n.f; break;
    }
    return true;
  }

  // The tactile and joint lists: an f32 without the general dispatch.
  bool f32_element(const TypeDesc& et, std::uint8_t* at) {
    double d = 0;
    if (!floating(et, d)) return false;
    const float f = num::f64_to_f32(d);
    std::memcpy(at, &f, sizeof f);
    return true;
  }

  // The end of an array after the elements a value takes; with `count_extra` further elements
  // are skipped and counted into the refusal.
  bool end_seq_after(bool count_extra, std::size_t taken, bool& first) {
    // Without counting, a surplus element stops the read at once. With it, four elements for an
    // array of three are all read, and the refusal says "invalid length 4, expected fewer elements
    // in array".
    if (!count_extra) return end_seq();
    std::size_t n = taken;
    int r;
    while ((r = next_element(first)) == 1) {
      if (!skip()) return false;
      ++n;
    }
    if (r < 0) return false;
    ++p_;
    if (n > taken) return fail(fmt::format("invalid length {}, expected fewer elements in array", n));
    return true;
  }

  bool elements_fixed(const TypeDesc& t, std::uint8_t* data) {
    // The flag is taken and cleared before any element is read, so arrays nested inside this one
    // do not inherit it.
    const bool count_extra = std::exchange(count_extra_, false);
    const int c = ws();
    if (c != '[') {
      if (c == kEof) return fail_peek("EOF while parsing a value");
      return invalid_type(fmt::format("an array of length {}", t.count));
    }
    if (!enter()) return false;
    ++p_;
    bool first = true;
    const TypeDesc& et = *t.elem;
    for (std::uint32_t i = 0; i < t.count; ++i) {
      const int r = next_element(first);
      if (r < 0) return false;
      if (r == 0) {
        // The closing bracket is consumed so that the position lies after it. Two elements for a
        // length of three give "invalid length 2, expected an array of length 3".
        ++p_;
        return fail(fmt::format("invalid length {}, expected an array of length {}", i, t.count));
      }
      if (!value(et, data + static_cast<std::size_t>(i) * et.size)) return false;
    }
    if (!end_seq_after(count_extra, t.count, first)) return false;
    leave();
    return true;
  }

  bool list(const TypeDesc& t, void* out) {
    count_extra_ = false;  // not for the elements
    const int c = ws();
    if (c != '[') {
      if (c == kEof) return fail_peek("EOF while parsing a value");
      return invalid_type("a sequence");
    }
    if (!enter()) return false;
    ++p_;
    const ListOps& ops = *t.list;
    const TypeDesc& et = *t.elem;
    // Grown in doubling steps (only as elements actually arrive), trimmed at the end.
    ops.resize(out, 0);
    std::size_t n = 0, cap = 0;
    std::uint8_t* data = nullptr;
    bool first = true;
    int r;
    while ((r = next_element(first)) == 1) {
      if (n == cap) {
        // Capacity goes 8, 16, 32 and so on, so 20 elements take three growth steps and a final
        // trim to 20. The data pointer is fetched again after each growth because the storage may
        // have moved.
        cap = cap ? cap * 2 : 8;
        ops.resize(out, cap);
        data = static_cast<std::uint8_t*>(ops.mutable_data(out));
      }
      const bool ok = et.kind == Kind::F32 ? f32_element(et, data + n * 4) : value(et, data + n * et.size);
      if (!ok) {
        // The slots past n are dropped, including the one whose read failed, so a failed list
        // holds just its complete elements.
        ops.resize(out, n);
        return false;
      }
      ++n;
    }
    ops.resize(out, n);
    if (r < 0 || !end_seq()) return false;
    leave();
    return true;
  }

  bool map(const TypeDesc& t, void* out) {
    count_extra_ = false;
    const int c = ws();
    if (c != '{') {
      if (c == kEof) return fail_peek("EOF while parsing a value");
      return invalid_type("a map");
    }
    if (!enter()) return false;
    ++p_;
    t.map->clear(out);
    bool first = true;
    std::string_view k;
    int r;
    while ((r = next_key(first, k)) == 1) {
      // The key goes into the map before the value is read, because a nested object would
      // overwrite the buffer that k may refer to.
      void* slot = t.map->insert(out, k);
      if (!colon() || !value(*t.elem, slot)) return false;
    }
    if (r < 0 || !end_map()) return false;
    leave();
    return true;
  }

  bool enumeration(const TypeDesc& t, void* out) {
    const EnumDesc* ed = t.enumeration;
    auto set_variant = [&](std::string_view text) {
      for (std::size_t i = 0; i < ed->variants.size(); ++i) {
        if (ed->variants[i] == text) {
          const auto idx = static_cast<std::uint32_t>(i);
          // The full storage is cleared first, then up to four bytes of the index are copied in,
          // the same width that enum_index reads back.
          std::memset(out, 0, t.size);
          std::memcpy(out, &idx, std::min<std::size_t>(t.size, 4));
          return true;
        }
      }
      return fail(fmt::format("unknown variant `{}`, expected {}", text, choices(*ed)));
    };
    const int c = ws();
    if (c == '"') {
      std::string_view sv;
      if (!str(sv, scratch_)) return false;
      return set_variant(sv);
    }
    // A variant may also be written as an object with one member whose value is null, as in
    // {"Name": null}. A second member is refused, since the closing brace must follow.
    if (c == '{') {
      if (!enter()) return false;
      ++p_;
      if (ws() != '"') return fail_peek("key must be a string");
      std::string_view sv;
      if (!str(sv, scratch_)) return false;
      if (!set_variant(sv) || !colon()) return false;
      const int v = ws();
      if (v == 'n') {
        if (!literal("null")) return false;
      } else {
        return invalid_type("unit variant");
      }
      const int e = ws();
      if (e == '}') {
        ++p_;
      } else if (e == kEof) {
        return fail("EOF while parsing an object");
      } else {
        return fail("expected value");
      }
      leave();
      return true;
    }
    if (c == kEof) return fail_peek("EOF while parsing a value");
    return fail_peek("expected value");
  }

  static std::string choices(const EnumDesc& ed) {
    const auto& v = ed.variants;
    if (v.empty()) return "no variants";
    if (v.size() == 1) return fmt::format("`{}`", v[0]);
    if (v.size() == 2) return fmt::format("`{}` or `{}`", v[0], v[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += '`';
      out += v[i];
      out += '`';
    }
    return out;
  }

  static void reset_to_default(const FieldDesc& f, void* fv) {
    const TypeDesc& ft = *f.type;
    // A declared default is used when the type can copy it. Otherwise an optional becomes empty,
    // and other types are destroyed and built anew in the same place; destroying first releases
    // what the old value owned.
    if (f.default_value && ft.value->copy) {
      ft.value->copy(fv, f.default_value);
    } else if (ft.kind == Kind::Optional) {
      ft.optional->reset(fv);
    } else {
      ft.value->destroy(fv);
      ft.value->construct(fv);
    }
  }

  // Reads one field's value; its flags reach the array it may hold, and no further.
  bool field_value(const FieldDesc& f, void* fv) {
    // The flag is a side channel to the next array or record read. It is cleared again afterwards
    // because a scalar would not consume it and it would leak into the next field.
    count_extra_ = (f.flags & kCountExtraElements) != 0;
    const bool ok = value(*f.type, fv);
    count_extra_ = false;
    return ok;
  }

  // Accepts a record as an object or as an array of its fields in order. Fields are written in
  // place as they arrive, so a failure part way leaves the earlier ones changed.
  bool record(const RecordDesc& r, void* out) {
    const bool count_extra = std::exchange(count_extra_, false);
    auto* base = static_cast<std::uint8_t*>(out);
    const int c = ws();
    if (c == '{') {
      if (!enter()) return false;
      ++p_;
      const std::size_t nf = r.fields.size();
      // Tracks which fields have arrived. Up to 64 fields use the stack array, so common records
      // need no allocation here.
      bool seen_small[64] = {};
      std::vector<bool> seen_big;
      if (nf > 64) seen_big.assign(nf, false);
      auto seen = [&](std::size_t i) -> bool { return nf > 64 ? seen_big[i] : seen_small[i]; };
      auto mark = [&](std::size_t i) {
        if (nf > 64) seen_big[i] = true;
        else seen_small[i] = true;
      };
      std::size_t hint = 0;
      bool first = true;
      std::string_view k;
      int rr;
      while ((rr = next_key(first, k)) == 1) {
        std::size_t idx = find_field(r, k, hint);
        // Unknown members are checked and ignored, and they may repeat.
        if (idx == nf) {
          if (!colon() || !skip()) return false;
          continue;
        }
        const FieldDesc& f = r.fields[idx];
        // The check is on the field, not the spelling, so a key and its alias in one object count
        // as a duplicate.
        if (seen(idx)) return fail(fmt::format("duplicate field `{}`", f.wire_key()));
        mark(idx);
        // Members usually arrive in field order, so the next lookup tries the following field
        // first and then needs a single comparison.
        hint = idx + 1;
        if (!colon()) return false;
        if (!((f.flags & kSkipValue) ? skip() : field_value(f, base + f.offset))) return false;
      }
      if (rr < 0 || !end_map()) return false;
      for (std::size_t i = 0; i < nf; ++i) {
        if (seen(i)) continue;
        const FieldDesc& f = r.fields[i];
        // Fields marked kSkipValue keep whatever the caller's storage held, whether or not the
        // input names them.
        if (f.flags & kSkipValue) continue;
        if (f.type->kind == Kind::Optional || (f.flags & kDefaultWhenMissing)) {
          reset_to_default(f, base + f.offset);
        } else {
          return fail(fmt::format("missing field `{}`", f.wire_key()));
        }
      }
      leave();
      return true;
    }
    if (c == '[') {
      if (!enter()) return false;
      ++p_;
      bool first = true;
      bool ended = false;
      for (std::size_t i = 0; i < r.fields.size(); ++i) {
        const FieldDesc& f = r.fields[i];
        // Once the bracket has been seen it is not asked for again; the loop goes on to give the
        // remaining fields their defaults.
        int e = ended ? 0 : next_element(first);
        if (e < 0) return false;
        if (e == 0) {
          ended = true;
          if (f.flags & kSkipValue) continue;
          // Unlike the object form, a missing optional is not enough here: without
          // kDefaultWhenMissing a short array is refused, even when the field could be empty.
          if (f.flags & kDefaultWhenMissing) {
            reset_to_default(f, base + f.offset);
            continue;
          }
          ++p_;
          return fail(fmt::format("invalid length {}, expected {}", i, r.expecting_len));
        }
        if (!((f.flags & kSkipValue) ? skip() : field_value(f, base + f.offset))) return false;
      }
      if (!end_seq_after(count_extra, r.fields.size(), first)) return false;
      leave();
      return true;
    }
    if (c == kEof) return fail_peek("EOF while parsing a value");
    return invalid_type(r.expecting);
  }

  static std::size_t find_field(const RecordDesc& r, std::string_view k, std::size_t hint) {
    const std::size_t nf = r.fields.size();
    if (hint < nf && r.fields[hint].wire_key() == k) return hint;
    // The full scan covers any order and the aliases, and returns the field count when nothing
    // matches. The hint affects speed alone, as long as keys are unique within the record.
    for (std::size_t i = 0; i < nf; ++i) {
      const FieldDesc& f = r.fields[i];
      if (f.wire_key() == k) return i;
      for (std::string_view a : f.aliases) {
        if (a == k) return i;
      }
    }
    return nf;
  }

  // Central dispatch on the kind. The storage behind `out` must already hold a constructed object
  // of the described type, since strings, lists and optionals are assigned to and not created.
  bool value(const TypeDesc& t, void* out) {
    switch (t.kind) {
      case Kind::Bool: {
        const int c = ws();
        bool b;
        if (c == 't') {
          if (!literal("true")) return false;
          b = true;
        } else if (c == 'f') {
          if (!literal("false")) return false;
          b = false;
        } else {
          if (c == kEof) return fail_peek("EOF while parsing a value");
          return invalid_type("a boolean");
        }
        std::memcpy(out, &b, sizeof b);
        return true;
      }
      case Kind::U8: return integer<std::uint8_t>(t, out);
      case Kind::U16: return integer<std::uint16_t>(t, out);
      case Kind::U32: return integer<std::uint32_t>(t, out);
      case Kind::U64: return integer<std::uint64_t>(t, out);
      case Kind::I8: return integer<std::int8_t>(t, out);
      case Kind::I16: return integer<std::int16_t>(t, out);
      case Kind::I32: return integer<std::int32_t>(t, out);
      case Kind::I64: return integer<std::int64_t>(t, out);
      case Kind::F32: {
        double d = 0;
        if (!floating(t, d)) return false;
        const float f = num::f64_to_f32(d);
        std::memcpy(out, &f, sizeof f);
        return true;
      }
      case Kind::F64: {
        double d = 0;
        if (!floating(t, d)) return false;
        std::memcpy(out, &d, sizeof d);
        return true;
      }
      case Kind::String:
      case Kind::StrView:
      case Kind::FixedStr: {
        const int c = ws();
        if (c != '"') {
          if (c == kEof) return fail_peek("EOF while parsing a value");
          return invalid_type(t.kind == Kind::StrView ? "a borrowed string" : "a string");
        }
        std::string_view sv;
        bool borrowed = false;
        if (!str(sv, scratch_, &borrowed)) return false;
        if (t.kind == Kind::String) {
          static_cast<std::string*>(out)->assign(sv);
        } else if (t.kind == Kind::StrView) {
          // A string view may refer to the input alone. Escaped text lives in scratch_, which the
          // next string overwrites and which ends with the parser, so it is refused for this kind.
          if (!borrowed) return fail(fmt::format("invalid type: string {}, expected a borrowed string", text::debug_str(sv)));
          *static_cast<std::string_view*>(out) = sv;
        } else if (!t.fixed_str->assign(out, sv)) {
          return fail(fmt::format("invalid length {}, expected a string of at most {} bytes", sv.size(), t.count));
        }
        return true;
      }
      case Kind::List: return list(t, out);
      case Kind::Array: return elements_fixed(t, static_cast<std::uint8_t*>(out));
      case Kind::Optional: {
        const int c = ws();
        if (c == 'n') {
          if (!literal("null")) return false;
          t.optional->reset(out);
          return true;
        }
        // The flag for counting extra elements is left set here, so it reaches an array wrapped in
        // an optional.
        return value(*t.elem, t.optional->emplace(out));
      }
      case Kind::Record: return record(*t.record, out);
      case Kind::Enum: return enumeration(t, out);
      case Kind::Map: return map(t, out);
    }
    return fail("unsupported type");
  }

  // ---- value trees ----
  bool tree(Value& v) {
    const int c = ws();
    switch (c) {
      case 'n': v = Value{}; return literal("null");
      case 't': v = Value::from_bool(true); return literal("true");
      case 'f': v = Value::from_bool(false); return literal("false");
      case '"': {
        std::string_view sv;
        if (!str(sv, scratch_)) return false;
        v = Value::string(std::string(sv));
        return true;
      }
      case '[': {
        if (!enter()) return false;
        ++p_;
        v = Value::array();
        bool first = true;
        int r;
        while ((r = next_element(first)) == 1) {
          // The element is built in place. The recursion grows only that element's own items, so
          // the reference to it stays valid.
          v.items.emplace_back();
          if (!tree(v.items.back())) return false;
        }
        if (r < 0 || !end_seq()) return false;
        leave();
        return true;
      }
      case '{': {
        if (!enter()) return false;
        ++p_;
        v = Value::object();
        bool first = true;
        std::string_view k;
        int r;
        while ((r = next_key(first, k)) == 1) {
          // The key is copied before the member's value is read, because nested keys reuse the
          // buffer it may refer to.
          std::string key(k);
          Value member;
          if (!colon() || !tree(member)) return false;
          v.set(std::move(key), std::move(member));
        }
        if (r < 0 || !end_map()) return false;
        leave();
        return true;
      }
      case kEof: return fail_peek("EOF while parsing a value");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          const char* start = p_;
          Num n;
          if (!number(n)) return false;
          // The source spelling is kept instead of the converted value, so "1.50" and long digit
          // runs survive unchanged. number() still rejects bad syntax and values too large for a
          // double.
          v = Value::number_text(std::string(start, static_cast<std::size_t>(p_ - start)));
          return true;
        }
        return fail_peek("expected value");
    }
  }

  // parse() and, on the way, the value of member `inner` of the object that is member `outer`
  // of the top-level object: the value tree of the last such member, as parse() keeps it (a
  // later duplicate replaces an earlier one). Every other value is only checked.
  bool member_path(std::string_view outer, std::string_view inner, std::optional<Value>& found) {
    if (ws() != '{') return skip();
    if (!enter()) return false;
    ++p_;
    bool first = true;
    std::string_view k;
    int r;
    while ((r = next_key(first, k)) == 1) {
      // Compared before the value is read, since reading it can overwrite the buffer behind k.
      const bool is_outer = k == outer;
      if (!colon()) return false;
      if (!is_outer) {
        if (!skip()) return false;
        continue;
      }
      // A repeated outer member replaces the earlier one entirely, so its result is dropped even
      // when the new value has no inner member or is no object. With outer "a" and inner "b",
      // {"a":{"b":1},"a":2} finds nothing.
      found.reset();
      if (ws() != '{') {
        if (!skip()) return false;
        continue;
      }
      if (!enter()) return false;
      ++p_;
      bool first_inner = true;
      int ri;
      while ((ri = next_key(first_inner, k)) == 1) {
        const bool is_inner = k == inner;
        if (!colon()) return false;
        if (!is_inner) {
          if (!skip()) return false;
          continue;
        }
        Value v;
        if (!tree(v)) return false;
        found = std::move(v);
      }
      if (ri < 0 || !end_map()) return false;
      leave();
    }
    if (r < 0 || !end_map()) return false;
    leave();
    return true;
  }

 private:
  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = kMaxDepth;
  std::string scratch_;
  std::string key_scratch_;
  // Readers of arrays and records take it on entry, and lists and maps clear it, so it does not
  // pass down to their contents.
  bool count_extra_ = false;  // the next array read is a kCountExtraElements field's
};

}  // namespace

// On failure `out` may be partly filled. String views written into it point into `in`, so that
// text must outlive the record.
Result<void, JsonError> read(const TypeDesc& t, std::string_view in, void* out) {
  Parser p(in);
  if (!p.value(t, out)) return make_err(std::move(p.error));
  if (!p.at_end()) {
    p.fail_peek("trailing characters");
    return make_err(std::move(p.error));
  }
  return {};
}

namespace {

// One value read by `step` over the whole text: its failure, or anything but white space after
// the value, is the error.
template <class T, class Step>
Result<T, JsonError> whole_text(std::string_view text, Step step) {
  Parser p(text);
  // Starts from an empty result, which is what parse_member_path returns when the path does not
  // exist; that is a success and not an error.
  T out{};
  if (!step(p, out)) return make_err(std::move(p.error));
  if (!p.at_end()) {
    p.fail_peek("trailing characters");
    return make_err(std::move(p.error));
  }
  return out;
}

}  // namespace

Result<Value, JsonError> parse(std::string_view text) {
  return whole_text<Value>(text, [](Parser& p, Value& v) { return p.tree(v); });
}

Result<std::optional<Value>, JsonError> parse_member_path(std::string_view text, std::string_view outer,
                                                         std::string_view inner) {
  return whole_text<std::optional<Value>>(
      text, [&](Parser& p, std::optional<Value>& found) { return p.member_path(outer, inner, found); });
}

}  // namespace tovi_core::codec::json
