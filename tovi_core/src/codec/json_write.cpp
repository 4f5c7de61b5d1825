// JSON output: compact and indented text from the field tables, the value tree, and the
// number and string layouts that every JSON text of the SDK shares.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>  // fmt::detail::dragonbox, the shortest digits of a double

#include "tovi_core/codec/json.hpp"
#include "tovi_core/text.hpp"
#include "escape.hpp"
#include "field_access.hpp"

namespace tovi_core::codec {

std::string JsonError::to_string() const {
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

namespace json {

namespace {

// 0: written as is; 'u': \u00xx; other: the letter after the backslash.
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  for (int c = 0; c < 0x80; ++c) {
    if (const char e = short_escape(static_cast<char>(c))) t[c] = e;
  }
  return t;
}();

// Output buffer over a std::string: grows it in large steps and writes in place; finish()
// trims it to what was written. A step is as large as what this sink has written so far, not
// the string's whole capacity: appending many small values to a large string, one sink each,
// would otherwise clear its spare capacity again for every value.
struct Sink {
  std::string& s;
  std::size_t len;
  std::size_t base;  // the string's length when this sink began
  // When set: cleared once the text might not be accepted by the reader as it stands.
  bool* well_formed = nullptr;
  explicit Sink(std::string& str) : s(str), len(str.size()), base(str.size()) {
  }
  ~Sink() { s.resize(len); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  char* room(std::size_t n) {
    if (s.size() - len < n) grow(n);
    return s.data() + len;
  }
  void grow(std::size_t n) { s.resize(len + std::max(n + 256, len - base)); }
  void put(char c) { *room(1) = c; ++len; }
  void put(const char* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    len += n;
  }
  void put(std::string_view v) { put(v.data(), v.size()); }
};

// Lays out the shortest digits of a finite float: plain between the exponents lo and hi,
// exponent form (with an explicit sign) outside. Writes at most 48 bytes at o.
std::size_t layout_float(char* o, const char* sci, std::size_t n, int lo, int hi) {
  // sci: "[-]d[.ddd]e[+-]XX" from std::to_chars(..., scientific).
  char* const start = o;
  const char* p = sci;
  const char* end = sci + n;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  // Digits: the first, then those after the point.
  const char first = *p++;
  const char* frac = p;
  std::size_t nfrac = 0;
  if (*p == '.') {
    frac = ++p;
    while (*p != 'e') ++p;
    nfrac = static_cast<std::size_t>(p - frac);
  }
  ++p;  // 'e'
  const bool neg = *p == '-';
  ++p;
  int e = 0;
  while (p < end) e = e * 10 + (*p++ - '0');
  if (neg) e = -e;
  if (first == '0') e = 0;
  if (e >= lo && e <= hi) {
    if (e >= 0) {
      const auto intd = static_cast<std::size_t>(e);  // digits after the first before the point
      *o++ = first;
      if (nfrac <= intd) {
        std::memcpy(o, frac, nfrac);
        o += nfrac;
        for (std::size_t i = nfrac; i < intd; ++i) *o++ = '0';
        *o++ = '.';
        *o++ = '0';
      } else {
        std::memcpy(o, frac, intd);
        o += intd;
        *o++ = '.';
        std::memcpy(o, frac + intd, nfrac - intd);
        o += nfrac - intd;
      }
    } else {
      *o++ = '0';
      *o++ = '.';
      for (int i = 0; i < -e - 1; ++i) *o++ = '0';
      *o++ = first;
      std::memcpy(o, frac, nfrac);
      o += nfrac;
    }
  } else {
    *o++ = first;
    if (nfrac) {
      *o++ = '.';
      std::memcpy(o, frac, nfrac);
      o += nfrac;
    }
    *o++ = 'e';
    *o++ = e < 0 ? '-' : '+';
    o = std::to_chars(o, o + 8, e < 0 ? -e : e).ptr;
  }
  return static_cast<std::size_t>(o - start);
}

constexpr std::uint64_t kPow10Int[] = {1ull,
                                       10ull,
                                       100ull,
                                       1000ull,
                                       10000ull,
                                       100000ull,
                                       1000000ull,
                                       10000000ull,
                                       100000000ull,
                                       1000000000ull,
                                       10000000000ull,
                                       100000000000ull,
                                       1000000000000ull,
                                       10000000000000ull,
                                       100000000000000ull,
                                       1000000000000000ull,
                                       10000000000000000ull,
                                       100000000000000000ull};
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the decimal digits of m so that the last one ends just before `end`, two at a time and
// straight into place (digits first stored in a buffer and copied on in one load would make the
// load wait for the small stores).
inline void digits_before(char* end, std::uint64_t m) {
  while (m >= 100) {
    const auto r = static_cast<unsigned>(m % 100);
    m /= 100;
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * r, 2);
  }
  if (m >= 10) std::memcpy(end - 2, kDigitPairs + 2 * m, 2);
  else end[-1] = static_cast<char>('0' + m);
}

// Powers of ten held exactly in a double.
constexpr double kPow10D[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The shortest digits of a, when they are at most 15 and a lies between 2^-27 (about 7.5e-9) and
// 1e15: the common measured values, found with one multiplication and one division instead of
// Dragonbox. a is scaled by a power 10^k chosen from its binary exponent so that a * 10^k stays
// below 2^50, the nearest integer r is taken (only below 1e15), and r / 10^k is checked to read
// back as a. r and 10^k are exact in a double and the division rounds correctly, so the check is
// exactly whether the decimal r * 10^-k reads back as a. At most one decimal of 15 or fewer
// significant digits reads back as a given double (two such decimals lie at least 1e-15 of their
// size apart, every double's reading interval is narrower than 2.3e-16 of its size), so when r
// passes, r is the shortest form, the one that Dragonbox gives too. Otherwise (false), the caller
// takes Dragonbox.
inline bool short_decimal(double a, std::uint64_t& m, int& exp10) {
  std::uint64_t bits;
  std::memcpy(&bits, &a, 8);
  const int e2 = static_cast<int>(bits >> 52) - 1023;  // a < 2^(e2 + 1); a is positive
  // k = floor((49 - e2) * log10(2)), so that 10^k <= 2^(49 - e2) and a * 10^k < 2^50.
  const int k = ((49 - e2) * 78913) >> 18;
  if (k < 0 || k > 22) return false;
  const double p = kPow10D[k];
  const double scaled = a * p;
  if (!(scaled < 1e15)) return false;
  // Any integer that could pass lies within 0.2 of scaled; the rounding here only has to find it.
  // Adding 2^52 rounds scaled to a whole number (the doubles from 2^52 to 2^53 are exactly the
  // whole numbers there). The number stands in the sum's low bits and, with 2^52 taken off again,
  // is at hand as a double: no conversion to an integer and back in the chain to the division.
  constexpr double kTwo52 = 4503599627370496.0;
  const double shifted = scaled + kTwo52;
  const double whole = shifted - kTwo52;
  std::uint64_t r;
  std::memcpy(&r, &shifted, 8);
  r -= 0x4330000000000000ull;  // the bits of 2^52
  if (r >= 1000000000000000ull || whole / p != a) return false;
  int e = -k;
  // r has at most 15 digits, so at most 14 trailing zeros: strip them 8, 4, 2, 1 at a time.
  if (r % 100000000 == 0) {
    r /= 100000000;
    e += 8;
  }
  if (r % 10000 == 0) {
    r /= 10000;
    e += 4;
  }
  if (r % 100 == 0) {
    r /= 100;
    e += 2;
  }
  if (r % 10 == 0) {
    r /= 10;
    e += 1;
  }
  m = r;
  exp10 = e;
  return true;
}

// Lays out the digits m (no trailing zeros, at most 17 of them) times 10^exp10: plain between the
// exponents lo and hi of the first digit, exponent form (with an explicit sign) outside. Writes
// at most 48 bytes at o.
std::size_t layout_decimal(char* o, bool negative, std::uint64_t m, int exp10, int lo, int hi) {
  // The number of digits without a loop (its branches mispredict as the values' lengths vary):
  // t = floor(bit_width * log10(2)) is the number of digits, or one less.
  const int t = (std::bit_width(m) * 1233) >> 12;
  const int nd = t + (m >= kPow10Int[t]);
  const int e = nd - 1 + exp10;
  char* const start = o;
  if (negative) *o++ = '-';
  if (e >= lo && e <= hi) {
    if (e < 0) {  // 0.000ddd
      std::memcpy(o, "0.00000", 8);
      o += 1 - e;
      digits_before(o + nd, m);
      o += nd;
    } else if (nd <= e + 1) {  // ddd000.0
      digits_before(o + nd, m);
      o += nd;
      for (int i = nd; i <= e; ++i) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else {  // dd.ddd: the digits one place on, then the integer part back before the point
      digits_before(o + nd + 1, m);
      for (int i = 0; i <= e; ++i) o[i] = o[i + 1];
      o[e + 1] = '.';
      o += nd + 1;
    }
  } else {  // d.ddde+XX
    digits_before(o + nd + 1, m);
    o[0] = o[1];
    if (nd > 1) {
      o[1] = '.';
      o += nd + 1;
    } else {
      o += 1;
    }
    *o++ = 'e';
    *o++ = e < 0 ? '-' : '+';
    o = std::to_chars(o, o + 8, e < 0 ? -e : e).ptr;
  }
  return static_cast<std::size_t>(o - start);
}

// A finite, non-zero double's shortest digits that read back as it (the nearest such, ties to
// even: what std::to_chars gives), laid out as layout_decimal does. Writes at most 48 bytes at o.
std::size_t shortest_f64(char* o, double v, int lo, int hi) {
  const double a = std::fabs(v);
  std::uint64_t m;
  int exp10;
  if (!short_decimal(a, m, exp10)) {
    const auto dec = fmt::detail::dragonbox::to_decimal(a);
    m = dec.significand;
    exp10 = dec.exponent;
  }
  return layout_decimal(o, std::signbit(v), m, exp10, lo, hi);
}

// A double's JSON text at o (at most 48 bytes): its shortest form, "null" when not finite.
// Returns the end of what was written.
inline char* f64_at(char* o, double v) {
  if (!std::isfinite(v)) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  if (v == 0) {
    const bool neg = std::signbit(v);
    o[0] = '-';
    std::memcpy(o + neg, "0.0", 4);  // fixed sizes: no call
    return o + 3 + neg;
  }
  return o + shortest_f64(o, v, -5, 15);
}

void sink_f64(Sink& out, double v) {
  char* const o = out.room(48);
  out.len += static_cast<std::size_t>(f64_at(o, v) - o);
}

// The same search for an f32: m < 2^24 and k <= 10 keep m and 10^k exact in float, so
// m / 10^k in float is the correctly rounded value of the decimal.
constexpr float kPow10F[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
constexpr float kTwo24 = 16777216.0f;

bool reads_back_f32(std::uint32_t c, int k, float a) {
  return c < (1u << 24) && static_cast<float>(c) / kPow10F[k] == a;
}

bool digits_at_f32(float a, int k, std::uint32_t& m) {
  const double scaled = static_cast<double>(a) * static_cast<double>(kPow10F[k]);
  if (!(scaled < static_cast<double>(kTwo24))) return false;
  const auto r = static_cast<std::uint32_t>(scaled + 0.5);
  if (reads_back_f32(r, k, a)) {
    m = r;
    return true;
  }
  if (r > 0 && reads_back_f32(r - 1, k, a)) {
    m = r - 1;
    return true;
  }
  if (reads_back_f32(r + 1, k, a)) {
    m = r + 1;
    return true;
  }
  return false;
}

std::size_t fast_plain_f32(char* o, float v) {
  char* const start = o;
  if (v == 0) {
    if (std::signbit(v)) *o++ = '-';
    std::memcpy(o, "0.0", 3);
    return static_cast<std::size_t>(o + 3 - start);
  }
  const float a = v < 0 ? -v : v;
  if (!(a >= 1e-6f && a < kTwo24)) return 0;
  int lo = 0, hi = 10;
  std::uint32_t m = 0;
  while (hi > 0 && !(static_cast<double>(a) * static_cast<double>(kPow10F[hi]) < static_cast<double>(kTwo24))) --hi;
  if (!digits_at_f32(a, hi, m)) return 0;
  std::uint32_t best = m;
  int best_k = hi;
  while (lo < best_k) {
    const int mid = (lo + best_k) / 2;
    if (digits_at_f32(a, mid, m)) {
      best = m;
      best_k = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (reads_back_f32(best + 1, best_k, a) || (best > 0 && reads_back_f32(best - 1, best_k, a))) return 0;
  if (v < 0) *o++ = '-';
  const auto p10 = static_cast<std::uint32_t>(kPow10Int[best_k]);
  o = std::to_chars(o, o + 16, best / p10).ptr;
  *o++ = '.';
  if (best_k == 0) {
    *o++ = '0';
  } else {
    char digits[16];
    char* d = std::to_chars(digits, digits + 16, best % p10).ptr;
    const auto nd = static_cast<int>(d - digits);
    for (int i = nd; i < best_k; ++i) *o++ = '0';
    std::memcpy(o, digits, static_cast<std::size_t>(nd));
    o += nd;
  }
  return static_cast<std::size_t>(o - start);
}

// A float's JSON text at o (at most 48 bytes), as f64_at. Returns the end of what was written.
inline char* f32_at(char* o, float v) {
  if (!std::isfinite(v)) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  if (const std::size_t n = fast_plain_f32(o, v)) return o + n;
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return o + layout_float(o, buf, static_cast<std::size_t>(r.ptr - buf), -6, 12);
}

void sink_f32(Sink& out, float v) {
  char* const o = out.room(48);
  out.len += static_cast<std::size_t>(f32_at(o, v) - o);
}

template <class I>
inline void put_int(Sink& out, I v) {
  char* o = out.room(24);
  out.len += static_cast<std::size_t>(std::to_chars(o, o + 24, v).ptr - o);
}

template <class I>
inline void put_int(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Whether none of the bytes in w (8 or 4) needs an escape or is past ASCII. With every byte below
// 0x80, a subtraction borrows into a byte's high bit exactly when some byte is below what is
// subtracted (below 0x20, or zero after the xor with '"' or '\\').
template <class W>
inline bool plain_word(W w) {
  constexpr W kOnes = static_cast<W>(~W{0}) / 0xff;
  constexpr W kHigh = kOnes * 0x80;
  const W quote = w ^ (kOnes * '"');
  const W backslash = w ^ (kOnes * '\\');
  return (((w - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes) | w) & kHigh) == 0;
}

// A string's JSON text at o, which has room for s.size() * 6 + 2 bytes (the worst case: every
// byte becomes \\u00xx). Returns the end of what was written; clears *well_formed (when given)
// when s is not UTF-8.
char* string_at(char* o, std::string_view s, bool* well_formed) {
  *o++ = '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  // Eight bytes at a time while they need nothing; the last eight of a string of eight or more
  // together (overlapping what was copied); a string of four to seven as its first and last four.
  // The bytes from the first word that needs something on go one by one.
  if (s.size() >= 4 && s.size() < 8) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, end - 4, 4);
    if (plain_word(head) && plain_word(tail)) {
      std::memcpy(o, &head, 4);
      std::memcpy(o + s.size() - 4, &tail, 4);
      o += s.size();
      p = end;
    }
  } else if (s.size() >= 8) {
    std::uint64_t w;
    for (; end - p >= 8; p += 8, o += 8) {
      std::memcpy(&w, p, 8);
      if (!plain_word(w)) break;
      std::memcpy(o, &w, 8);
    }
    if (p < end && end - p < 8) {
      std::memcpy(&w, end - 8, 8);
      if (plain_word(w)) {
        std::memcpy(o - (8 - (end - p)), &w, 8);
        o += end - p;
        p = end;
      }
    }
  }
  const char* run = p;
  unsigned char high = 0;  // any byte past ASCII, seen on the way
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    high |= c;
    const char e = kEscape[c];
    if (e == 0) continue;
    std::memcpy(o, run, static_cast<std::size_t>(p - run));
    o += p - run;
    run = p + 1;
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      o[0] = '\\';
      o[1] = 'u';
      o[2] = '0';
      o[3] = '0';
      o[4] = kHex[c >> 4];
      o[5] = kHex[c & 15];
      o += 6;
    } else {
      o[0] = '\\';
      o[1] = e;
      o += 2;
    }
  }
  std::memcpy(o, run, static_cast<std::size_t>(end - run));
  o += end - run;
  *o++ = '"';
  // Other bytes are copied through as they are: the reader refuses a string that is not UTF-8.
  if (well_formed && (high & 0x80) && !text::is_utf8(s)) *well_formed = false;
  return o;
}

void sink_string(Sink& out, std::string_view s) {
  char* const o = out.room(s.size() * 6 + 2);
  out.len += static_cast<std::size_t>(string_at(o, s, out.well_formed) - o);
}

// Nesting at which checked output no longer counts as well formed: well inside the reader's own
// limit, so that the check never has to follow how the reader counts.
constexpr int kCheckedDepth = 64;

struct TextWriter {
  Sink& out;
  bool pretty;
  int indent = 0;

  void newline() {
    const auto n = static_cast<std::size_t>(indent) * 2;
    char* o = out.room(n + 1);
    *o = '\n';
    std::memset(o + 1, ' ', n);
    out.len += n + 1;
  }
  void open(char c) {
    out.put(c);
    ++indent;
    if (out.well_formed && indent >= kCheckedDepth) *out.well_formed = false;
  }
  // `any`: whether something was written since the matching open().
  void close(char c, bool any) {
    --indent;
    if (pretty && any) newline();
    out.put(c);
  }
  void item(bool first) {
    if (!first) out.put(',');
    if (pretty) newline();
  }
  void key(std::string_view k, bool first) {
    if (pretty) {
      item(first);
      sink_string(out, k);
      out.put(": ", 2);
      return;
    }
    // ,"key": in one piece of room
    char* const start = out.room(k.size() * 6 + 4);
    out.len += static_cast<std::size_t>(compact_key_at(start, k, first) - start);
  }
  // ,"key": at o, which has room for k.size() * 6 + 4 bytes; returns the end of what was written.
  char* compact_key_at(char* o, std::string_view k, bool first) {
    if (!first) *o++ = ',';
    o = string_at(o, k, out.well_formed);
    *o++ = ':';
    return o;
  }
  // A compact list of floats: each element with its comma in one piece of room and one length
  // update.
  template <class T, char* (*At)(char*, T)>
  void float_list(const std::uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      char* const start = out.room(49);
      char* o = start;
      if (i) *o++ = ',';
      out.len += static_cast<std::size_t>(At(o, load_scalar<T>(data + i * sizeof(T))) - start);
    }
  }

  void scalar(const TypeDesc& t, const void* v) {
    switch (t.kind) {
      case Kind::Bool:
        if (load_scalar<bool>(v)) out.put("true", 4);
        else out.put("false", 5);
        return;
      case Kind::U8: put_int(out, load_scalar<std::uint8_t>(v)); return;
      case Kind::U16: put_int(out, load_scalar<std::uint16_t>(v)); return;
      case Kind::U32: put_int(out, load_scalar<std::uint32_t>(v)); return;
      case Kind::U64: put_int(out, load_scalar<std::uint64_t>(v)); return;
      case Kind::I8: put_int(out, load_scalar<std::int8_t>(v)); return;
      case Kind::I16: put_int(out, load_scalar<std::int16_t>(v)); return;
      case Kind::I32: put_int(out, load_scalar<std::int32_t>(v)); return;
      case Kind::I64: put_int(out, load_scalar<std::int64_t>(v)); return;
      case Kind::F32: sink_f32(out, load_scalar<float>(v)); return;
      case Kind::F64: sink_f64(out, load_scalar<double>(v)); return;
      case Kind::String: sink_string(out, *static_cast<const std::string*>(v)); return;
      case Kind::StrView: sink_string(out, *static_cast<const std::string_view*>(v)); return;
      case Kind::FixedStr: sink_string(out, t.fixed_str->view(v)); return;
      default:
        if (out.well_formed) *out.well_formed = false;  // nothing written where a value belongs
        return;
    }
  }

  void elements(const TypeDesc& et, const std::uint8_t* data, std::size_t n) {
    open('[');
    if (!pretty && (et.kind == Kind::F32 || et.kind == Kind::F64 || et.kind == Kind::U8)) {
      // The common numeric lists, without the per-element dispatch.
      if (et.kind == Kind::F64) {
        float_list<double, f64_at>(data, n);
      } else if (et.kind == Kind::F32) {
        float_list<float, f32_at>(data, n);
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          if (i) out.put(',');
          put_int(out, data[i]);
        }
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        item(i == 0);
        value(et, data + i * et.size);
      }
    }
    close(']', n != 0);
  }

  void value(const TypeDesc& t, const void* v) {
    switch (t.kind) {
      case Kind::List:
        elements(*t.elem, static_cast<const std::uint8_t*>(t.list->data(v)), t.list->size(v));
        return;
      case Kind::Array: elements(*t.elem, static_cast<const std::uint8_t*>(v), t.count); return;
      case Kind::Optional:
        if (t.optional->has_value(v)) value(*t.elem, t.optional->get(v));
        else out.put("null", 4);
        return;
      case Kind::Record: record(*t.record, v); return;
      case Kind::Enum: sink_string(out, enum_text(t, v)); return;
      case Kind::Map: {
        struct Ctx {
          TextWriter* w;
          const TypeDesc* vt;
          bool first;
        } ctx{this, t.elem, true};
        open('{');
        t.map->for_each(v, &ctx, [](void* c, std::string_view k, const void* val) {
          auto* x = static_cast<Ctx*>(c);
          x->w->key(k, x->first);
          x->first = false;
          x->w->value(*x->vt, val);
          return true;
        });
        close('}', !ctx.first);
        return;
      }
      default: scalar(t, v); return;
    }
  }

  void record(const RecordDesc& r, const void* v) {
    const auto* base = static_cast<const std::uint8_t*>(v);
    open('{');
    bool first = true;
    for (const FieldDesc& f : r.fields) {
      const void* fv = base + f.offset;
      if (f.flags & kSkipValue) continue;
      if ((f.flags & kOmitWhenAbsent) && f.type->kind == Kind::Optional && !f.type->optional->has_value(fv)) continue;
      if (!pretty && f.type->kind == Kind::F64) {
        // ,"key":number in one piece of room (the vectors and quaternions of the measurements)
        const std::string_view k = f.wire_key();
        char* const start = out.room(k.size() * 6 + 4 + 48);
        char* const o = compact_key_at(start, k, first);
        out.len += static_cast<std::size_t>(f64_at(o, load_scalar<double>(fv)) - start);
        first = false;
        continue;
      }
      key(f.wire_key(), first);
      first = false;
      value(*f.type, fv);
    }
    close('}', !first);
  }
};

void write_value(const Value& v, TextWriter& w) {
  switch (v.type) {
    case Value::Type::Null: w.out.put("null", 4); return;
    case Value::Type::Bool:
      if (v.boolean) w.out.put("true", 4);
      else w.out.put("false", 5);
      return;
    case Value::Type::Number: w.out.put(v.text); return;
    case Value::Type::String: sink_string(w.out, v.text); return;
    case Value::Type::Array:
      w.open('[');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        w.item(i == 0);
        write_value(v.items[i], w);
      }
      w.close(']', !v.items.empty());
      return;
    case Value::Type::Object:
      w.open('{');
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        w.key(v.members[i].key, i == 0);
        write_value(v.members[i].value, w);
      }
      w.close('}', !v.members.empty());
      return;
  }
}

Value scalar_value(const TypeDesc& t, const void* v) {
  switch (t.kind) {
    case Kind::Bool: return Value::from_bool(load_scalar<bool>(v));
    case Kind::U8: return Value::from_u64(load_scalar<std::uint8_t>(v));
    case Kind::U16: return Value::from_u64(load_scalar<std::uint16_t>(v));
    case Kind::U32: return Value::from_u64(load_scalar<std::uint32_t>(v));
    case Kind::U64: return Value::from_u64(load_scalar<std::uint64_t>(v));
    case Kind::I8: return Value::from_i64(load_scalar<std::int8_t>(v));
    case Kind::I16: return Value::from_i64(load_scalar<std::int16_t>(v));
    case Kind::I32: return Value::from_i64(load_scalar<std::int32_t>(v));
    case Kind::I64: return Value::from_i64(load_scalar<std::int64_t>(v));
    case Kind::F32: return Value::from_f32(load_scalar<float>(v));
    case Kind::F64: return Value::from_f64(load_scalar<double>(v));
    case Kind::String: return Value::string(*static_cast<const std::string*>(v));
    case Kind::StrView: return Value::string(std::string(*static_cast<const std::string_view*>(v)));
    case Kind::FixedStr: return Value::string(std::string(t.fixed_str->view(v)));
    default: return {};
  }
}

Value elements_value(const TypeDesc& et, const std::uint8_t* data, std::size_t n) {
  Value a = Value::array();
  a.items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) a.items.push_back(to_value(et, data + i * et.size));
  return a;
}

}  // namespace

void write_string(std::string_view s, std::string& out) {
  Sink sink(out);
  sink_string(sink, s);
}

void write_f64(double v, std::string& out) {
  Sink sink(out);
  sink_f64(sink, v);
}

void write_f32(float v, std::string& out) {
  Sink sink(out);
  sink_f32(sink, v);
}

// ---- value tree ----------------------------------------------------------------------------

Value Value::from_bool(bool b) {
  Value v;
  v.type = Type::Bool;
  v.boolean = b;
  return v;
}
Value Value::from_u64(std::uint64_t n) {
  Value v;
  v.type = Type::Number;
  put_int(v.text, n);
  return v;
}
Value Value::from_i64(std::int64_t n) {
  Value v;
  v.type = Type::Number;
  put_int(v.text, n);
  return v;
}
Value Value::from_f64(double d) {
  if (!std::isfinite(d)) return {};
  Value v;
  v.type = Type::Number;
  write_f64(d, v.text);
  return v;
}
Value Value::from_f32(float f) {
  if (!std::isfinite(f)) return {};
  Value v;
  v.type = Type::Number;
  write_f32(f, v.text);
  return v;
}
Value Value::number_text(std::string text) {
  Value v;
  v.type = Type::Number;
  v.text = std::move(text);
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.type = Type::String;
  v.text = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.type = Type::Array;
  v.items = std::move(items);
  return v;
}
Value Value::object() {
  Value v;
  v.type = Type::Object;
  return v;
}

Value& Value::set(std::string key, Value v) {
  if (type != Type::Object) {
    *this = object();
  }
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const Member& m, const std::string& k) { return m.key < k; });
  if (it != members.end() && it->key == key) {
    it->value = std::move(v);
    return it->value;
  }
  it = members.insert(it, Member{std::move(key), std::move(v)});
  return it->value;
}

const Value* Value::find(std::string_view key) const {
  if (type != Type::Object) return nullptr;
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
  if (it != members.end() && it->key == key) return &it->value;
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case Value::Type::Null: return true;
    case Value::Type::Bool: return a.boolean == b.boolean;
    case Value::Type::Number:
    case Value::Type::String: return a.text == b.text;
    case Value::Type::Array: return a.items == b.items;
    case Value::Type::Object: return a.members == b.members;
  }
  return false;
}

void write_compact(const Value& v, std::string& out) {
  Sink sink(out);
  TextWriter w{sink, false};
  write_value(v, w);
}
void write_indented(const Value& v, std::string& out) {
  Sink sink(out);
  TextWriter w{sink, true};
  write_value(v, w);
}
std::string to_string(const Value& v) {
  std::string out;
  write_compact(v, out);
  return out;
}
std::string to_string_pretty(const Value& v) {
  std::string out;
  write_indented(v, out);
  return out;
}

// ---- records -------------------------------------------------------------------------------

void write_compact(const TypeDesc& t, const void* value, std::string& out) {
  Sink sink(out);
  TextWriter w{sink, false};
  w.value(t, value);
}

bool write_compact_checked(const TypeDesc& t, const void* value, std::string& out) {
  bool well_formed = true;
  {
    Sink sink(out);
    sink.well_formed = &well_formed;
    TextWriter w{sink, false};
    w.value(t, value);
  }
  return well_formed;
}

void write_indented(const TypeDesc& t, const void* value, std::string& out) {
  Sink sink(out);
  TextWriter w{sink, true};
  w.value(t, value);
}

Value to_value(const TypeDesc& t, const void* v) {
  switch (t.kind) {
    case Kind::List: return elements_value(*t.elem, static_cast<const std::uint8_t*>(t.list->data(v)), t.list->size(v));
    case Kind::Array: return elements_value(*t.elem, static_cast<const std::uint8_t*>(v), t.count);
    case Kind::Optional: return t.optional->has_value(v) ? to_value(*t.elem, t.optional->get(v)) : Value{};
    case Kind::Enum: return Value::string(std::string(enum_text(t, v)));
    case Kind::Map: {
      Value o = Value::object();
      struct Ctx {
        Value* o;
        const TypeDesc* vt;
      } ctx{&o, t.elem};
      t.map->for_each(v, &ctx, [](void* c, std::string_view k, const void* val) {
        auto* x = static_cast<Ctx*>(c);
        x->o->set(std::string(k), to_value(*x->vt, val));
        return true;
      });
      return o;
    }
    case Kind::Record: {
      Value o = Value::object();
      const auto* base = static_cast<const std::uint8_t*>(v);
      for (const FieldDesc& f : t.record->fields) {
        const void* fv = base + f.offset;
        if (f.flags & kSkipValue) continue;
        if ((f.flags & kOmitWhenAbsent) && f.type->kind == Kind::Optional && !f.type->optional->has_value(fv)) continue;
        o.set(std::string(f.wire_key()), to_value(*f.type, fv));
      }
      return o;
    }
    default: return scalar_value(t, v);
  }
}

}  // namespace json
}  // namespace tovi_core::codec
