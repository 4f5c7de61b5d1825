// Text helpers: every expected text below was produced by the reference formatter
// (Rust's std) for the same input, so a mismatch is a real divergence.
#include "tovi_core/text.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include "tovi_testing/bits.hpp"

namespace text = tovi_core::text;

// A literal as a std::string, embedded NULs included.
#define LIT(s) std::string(s, sizeof(s) - 1)

namespace {

using tovi_testing::f64_bits;
using tovi_testing::f32_bits;

// A double and its two expected texts. The value is given as raw bits so that negative zero,
// subnormals, infinities and NaN are built exactly, with no decimal parsing in between.
struct F64Case {
  unsigned long long bits;
  // Plain positional digits, with no exponent however long the text gets and no ".0" on whole
  // numbers.
  const char* display;
  // Whole numbers keep a ".0" here, and very large or very small magnitudes switch to an exponent.
  const char* debug;
};
// The rows sit on both sides of the points where the debug form changes. 1e15 prints as
// 1000000000000000.0 but 1e16 as 1e16, and 0.0001 stays plain while 0.000099 becomes 9.9e-5. The
// digits are the shortest that still identify the double: the pattern ending in 3333 prints 0.3,
// and its neighbour ending in 3334 needs 0.30000000000000004.
const F64Case kF64[] = {
{0x0000000000000000ull, "0", "0.0"},
{0x8000000000000000ull, "-0", "-0.0"},
{0x3FF0000000000000ull, "1", "1.0"},
{0xBFF0000000000000ull, "-1", "-1.0"},
{0x3FB999999999999Aull, "0.1", "0.1"},
{0x3FD3333333333333ull, "0.3", "0.3"},
{0x3FF8000000000000ull, "1.5", "1.5"},
{0x4059000000000000ull, "100", "100.0"},
{0x40FE240C9FBE76C9ull, "123456.789", "123456.789"},
{0x430C6BF526340000ull, "1000000000000000", "1000000000000000.0"},
{0x4341C37937E08000ull, "10000000000000000", "1e16"},
{0x434AA535D3D0C000ull, "15000000000000000", "1.5e16"},
{0x4415AF1D78B58C40ull, "100000000000000000000", "1e20"},
{0x444B1AE4D6E2EF50ull, "1000000000000000000000", "1e21"},
{0x44B52D02C7E14AF6ull, "100000000000000000000000", "1e23"},
{0x3F1A36E2EB1C432Dull, "0.0001", "0.0001"},
{0x3F19F3C70C996B76ull, "0.000099", "9.9e-5"},
{0x3EE4F8B588E368F1ull, "0.00001", "1e-5"},
{0x3E7AD7F29ABCAF48ull, "0.0000001", "1e-7"},
{0x3DE0F782BF7CC83Full, "0.00000000012345", "1.2345e-10"},
{0x0000000000000001ull, "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000005", "5e-324"},
{0x0010000000000000ull, "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000022250738585072014", "2.2250738585072014e-308"},
{0x7FEFFFFFFFFFFFFFull, "179769313486231570000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000", "1.7976931348623157e308"},
{0xFFEFFFFFFFFFFFFFull, "-179769313486231570000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000", "-1.7976931348623157e308"},
{0x3CB0000000000000ull, "0.0000000000000002220446049250313", "2.220446049250313e-16"},
{0x400921FB54442D18ull, "3.141592653589793", "3.141592653589793"},
{0x4340000000000000ull, "9007199254740992", "9007199254740992.0"},
{0x3FD3333333333334ull, "0.30000000000000004", "0.30000000000000004"},
{0x4011000000000000ull, "4.25", "4.25"},
{0xBE5AD7F29ABCAF48ull, "-0.000000025", "-2.5e-8"},
{0x7FF8000000000000ull, "NaN", "NaN"},
{0x7FF0000000000000ull, "inf", "inf"},
{0xFFF0000000000000ull, "-inf", "-inf"},
{0x3FD5555555555555ull, "0.3333333333333333", "0.3333333333333333"},
{0x41B1DE784A000000ull, "299792458", "299792458.0"},
};

// The float counterpart of F64Case, with a 32-bit pattern.
struct F32Case {
  unsigned bits;
  const char* display;
  const char* debug;
};
// The shortest digits are chosen among floats, not doubles, so 0x3DCCCCCD prints 0.1. Zeros then
// fill the remaining places: 0x5A0E1BCA displays as 10000000000000000, although its exact value,
// seen in the ".1" row of the format table below, is 10000000272564224. The exponent limits match
// the double table: 9999000000000000.0 and 0.0001 stay plain, while 1e16 and 9e-5 do not.
const F32Case kF32[] = {
{0x00000000u, "0", "0.0"},
{0x80000000u, "-0", "-0.0"},
{0x3F800000u, "1", "1.0"},
{0x3DCCCCCDu, "0.1", "0.1"},
{0x3E4CCCCDu, "0.2", "0.2"},
{0x3E99999Au, "0.3", "0.3"},
{0x3F8CCCCDu, "1.1", "1.1"},
{0x7F7FFFFFu, "340282350000000000000000000000000000000", "3.4028235e38"},
{0x00800000u, "0.000000000000000000000000000000000000011754944", "1.1754944e-38"},
{0x00000001u, "0.000000000000000000000000000000000000000000001", "1e-45"},
{0x4B800000u, "16777216", "16777216.0"},
{0x4B800000u, "16777216", "16777216.0"},
{0x5A0E1BCAu, "10000000000000000", "1e16"},
{0x5A0E1826u, "9999000000000000", "9999000000000000.0"},
{0x38D1B717u, "0.0001", "0.0001"},
{0x38BCBE62u, "0.00009", "9e-5"},
{0x501502F9u, "10000000000", "10000000000.0"},
{0x3E200000u, "0.15625", "0.15625"},
{0x40490FDBu, "3.1415927", "3.1415927"},
{0xBBE56042u, "-0.007", "-0.007"},
{0x7FC00000u, "NaN", "NaN"},
{0x7F800000u, "inf", "inf"},
{0xFF800000u, "-inf", "-inf"},
{0x3EAAAAABu, "0.33333334", "0.33333334"},
{0x42C90000u, "100.5", "100.5"},
};

// Texts are compared instead of numbers, which lets the NaN row work, since NaN is not equal to
// itself, and tells -0 from 0, which compare equal as numbers.
TEST(FloatText, F64DisplayAndDebug) {
  for (const auto& c : kF64) {
    const double v = f64_bits(c.bits);
    // A failure prints the bit pattern in hex, the same form as in the table, so the row can be
    // found by searching for it.
    EXPECT_EQ(text::f64_display(v), c.display) << std::hex << c.bits;
    EXPECT_EQ(text::f64_debug(v), c.debug) << std::hex << c.bits;
  }
}

TEST(FloatText, F32FormattedAsF32) {
  for (const auto& c : kF32) {
    // The value has to stay a float up to the call. Widening it first would select digits for a
    // double, as the last check of this test shows.
    const float v = f32_bits(c.bits);
    EXPECT_EQ(text::f32_display(v), c.display) << std::hex << c.bits;
    EXPECT_EQ(text::f32_debug(v), c.debug) << std::hex << c.bits;
  }
  // The same value widened to f64 prints its f64 digits.
  EXPECT_EQ(text::f64_display(static_cast<double>(0.1f)), "0.10000000149011612");
}

// Each row is formatted by two routes that must agree. One parses the specification with
// parse_float_format and passes the result to format_float; the other puts the same specification
// into a fmt replacement field and formats a disp() adapter. A change to the parser, the formatter
// or the adapter therefore shows up against one shared table. Shorter checks of the fixed and
// exponent helpers follow the loop.
TEST(FloatText, RustFloatFormats) {
  struct Case {
    unsigned long long bits;
    // When true, bits holds a 32-bit pattern. format_float receives the value as a double in both
    // cases, so this flag is what makes it choose digits for a float: 0.1f with "+" gives "+0.1"
    // and not the longer digits of the widened value.
    bool is_f32;
    // What would stand after the colon in a replacement field, without braces: optional fill and
    // alignment, sign, zero flag, width, precision and a final "e" for exponent form.
    const char* ff;
    // Width is a minimum, so 1e21 with "8.2" is not cut. Without an alignment the text goes to the
    // right, and an odd fill count under "^" puts the extra character on the right: "-0" in 9
    // columns gets 3 before and 4 after. The zero flag pads between sign and digits, giving
    // "-0000.05", and in this table it pads NaN and inf too. A "+" adds a sign to inf but not to
    // NaN.
    const char* want;
  };
  // A precision rounds the exact binary value, and exact ties go to the even digit: 0.125 at two
  // places gives 0.12, 2.5 at none gives 2, and 5.5 gives 6. A value that merely looks like a tie
  // follows its stored bits, so -0.05, stored slightly further from zero, gives -0.1 at one place.
  // With "e" the precision counts mantissa decimals, and a carry moves the exponent: 9.999 with
  // ".2e" becomes 1.00e1. NaN and inf ignore the precision.
  const Case cases[] = {
      {0x0ull, false, ".1", "0.0"},
      {0x0ull, false, ".4", "0.0000"},
      {0x0ull, false, "+.4", "+0.0000"},
      {0x0ull, false, ".2e", "0.00e0"},
      {0x0ull, false, ".0", "0"},
      {0x0ull, false, "e", "0e0"},
      {0x0ull, false, "8.2", "    0.00"},
      {0x0ull, false, "<8.2", "0.00    "},
      {0x0ull, false, "08.2", "00000.00"},
      {0x0ull, false, "+", "+0"},
      {0x0ull, false, ".3e", "0.000e0"},
      {0x0ull, false, ".10", "0.0000000000"},
      {0x0ull, false, "+.1", "+0.0"},
      {0x0ull, false, "^9", "    0    "},
      {0x0ull, false, "*>7.1", "****0.0"},
      {0x0ull, false, ".1e", "0.0e0"},
      {0x0ull, false, ".6", "0.000000"},
      {0x0ull, false, "5", "    0"},
      {0x8000000000000000ull, false, ".1", "-0.0"},
      {0x8000000000000000ull, false, ".4", "-0.0000"},
      {0x8000000000000000ull, false, "+.4", "-0.0000"},
      {0x8000000000000000ull, false, ".2e", "-0.00e0"},
      {0x8000000000000000ull, false, ".0", "-0"},
      {0x8000000000000000ull, false, "e", "-0e0"},
      {0x8000000000000000ull, false, "8.2", "   -0.00"},
      {0x8000000000000000ull, false, "<8.2", "-0.00   "},
      {0x8000000000000000ull, false, "08.2", "-0000.00"},
      {0x8000000000000000ull, false, "+", "-0"},
      {0x8000000000000000ull, false, ".3e", "-0.000e0"},
      {0x8000000000000000ull, false, ".10", "-0.0000000000"},
      {0x8000000000000000ull, false, "+.1", "-0.0"},
      {0x8000000000000000ull, false, "^9", "   -0    "},
      {0x8000000000000000ull, false, "*>7.1", "***-0.0"},
      {0x8000000000000000ull, false, ".1e", "-0.0e0"},
      {0x8000000000000000ull, false, ".6", "-0.000000"},
      {0x8000000000000000ull, false, "5", "   -0"},
      {0x3FC0000000000000ull, false, ".1", "0.1"},
      {0x3FC0000000000000ull, false, ".4", "0.1250"},
      {0x3FC0000000000000ull, false, "+.4", "+0.1250"},
      {0x3FC0000000000000ull, false, ".2e", "1.25e-1"},
      {0x3FC0000000000000ull, false, ".0", "0"},
      {0x3FC0000000000000ull, false, "e", "1.25e-1"},
      {0x3FC0000000000000ull, false, "8.2", "    0.12"},
      {0x3FC0000000000000ull, false, "<8.2", "0.12    "},
      {0x3FC0000000000000ull, false, "08.2", "00000.12"},
      {0x3FC0000000000000ull, false, "+", "+0.125"},
      {0x3FC0000000000000ull, false, ".3e", "1.250e-1"},
      {0x3FC0000000000000ull, false, ".10", "0.1250000000"},
      {0x3FC0000000000000ull, false, "+.1", "+0.1"},
      {0x3FC0000000000000ull, false, "^9", "  0.125  "},
      {0x3FC0000000000000ull, false, "*>7.1", "****0.1"},
      {0x3FC0000000000000ull, false, ".1e", "1.2e-1"},
      {0x3FC0000000000000ull, false, ".6", "0.125000"},
      {0x3FC0000000000000ull, false, "5", "0.125"},
      {0x4004000000000000ull, false, ".1", "2.5"},
      {0x4004000000000000ull, false, ".4", "2.5000"},
      {0x4004000000000000ull, false, "+.4", "+2.5000"},
      {0x4004000000000000ull, false, ".2e", "2.50e0"},
      {0x4004000000000000ull, false, ".0", "2"},
      {0x4004000000000000ull, false, "e", "2.5e0"},
      {0x4004000000000000ull, false, "8.2", "    2.50"},
      {0x4004000000000000ull, false, "<8.2", "2.50    "},
      {0x4004000000000000ull, false, "08.2", "00002.50"},
      {0x4004000000000000ull, false, "+", "+2.5"},
      {0x4004000000000000ull, false, ".3e", "2.500e0"},
      {0x4004000000000000ull, false, ".10", "2.5000000000"},
      {0x4004000000000000ull, false, "+.1", "+2.5"},
      {0x4004000000000000ull, false, "^9", "   2.5   "},
      {0x4004000000000000ull, false, "*>7.1", "****2.5"},
      {0x4004000000000000ull, false, ".1e", "2.5e0"},
      {0x4004000000000000ull, false, ".6", "2.500000"},
      {0x4004000000000000ull, false, "5", "  2.5"},
      {0x40934A456D5CFAADull, false, ".1", "1234.6"},
      {0x40934A456D5CFAADull, false, ".4", "1234.5678"},
      {0x40934A456D5CFAADull, false, "+.4", "+1234.5678"},
      {0x40934A456D5CFAADull, false, ".2e", "1.23e3"},
      {0x40934A456D5CFAADull, false, ".0", "1235"},
      {0x40934A456D5CFAADull, false, "e", "1.2345678e3"},
      {0x40934A456D5CFAADull, false, "8.2", " 1234.57"},
      {0x40934A456D5CFAADull, false, "<8.2", "1234.57 "},
      {0x40934A456D5CFAADull, false, "08.2", "01234.57"},
      {0x40934A456D5CFAADull, false, "+", "+1234.5678"},
      {0x40934A456D5CFAADull, false, ".3e", "1.235e3"},
      {0x40934A456D5CFAADull, false, ".10", "1234.5678000000"},
      {0x40934A456D5CFAADull, false, "+.1", "+1234.6"},
      {0x40934A456D5CFAADull, false, "^9", "1234.5678"},
      {0x40934A456D5CFAADull, false, "*>7.1", "*1234.6"},
      {0x40934A456D5CFAADull, false, ".1e", "1.2e3"},
      {0x40934A456D5CFAADull, false, ".6", "1234.567800"},
      {0x40934A456D5CFAADull, false, "5", "1234.5678"},
      {0xBFA999999999999Aull, false, ".1", "-0.1"},
      {0xBFA999999999999Aull, false, ".4", "-0.0500"},
      {0xBFA999999999999Aull, false, "+.4", "-0.0500"},
      {0xBFA999999999999Aull, false, ".2e", "-5.00e-2"},
      {0xBFA999999999999Aull, false, ".0", "-0"},
      {0xBFA999999999999Aull, false, "e", "-5e-2"},
      {0xBFA999999999999Aull, false, "8.2", "   -0.05"},
      {0xBFA999999999999Aull, false, "<8.2", "-0.05   "},
      {0xBFA999999999999Aull, false, "08.2", "-0000.05"},
      {0xBFA999999999999Aull, false, "+", "-0.05"},
      {0xBFA999999999999Aull, false, ".3e", "-5.000e-2"},
      {0xBFA999999999999Aull, false, ".10", "-0.0500000000"},
      {0xBFA999999999999Aull, false, "+.1", "-0.1"},
      {0xBFA999999999999Aull, false, "^9", "  -0.05  "},
      {0xBFA999999999999Aull, false, "*>7.1", "***-0.1"},
      {0xBFA999999999999Aull, false, ".1e", "-5.0e-2"},
      {0xBFA999999999999Aull, false, ".6", "-0.050000"},
      {0xBFA999999999999Aull, false, "5", "-0.05"},
      {0x3E7AD7F29ABCAF48ull, false, ".1", "0.0"},
      {0x3E7AD7F29ABCAF48ull, false, ".4", "0.0000"},
      {0x3E7AD7F29ABCAF48ull, false, "+.4", "+0.0000"},
      {0x3E7AD7F29ABCAF48ull, false, ".2e", "1.00e-7"},
      {0x3E7AD7F29ABCAF48ull, false, ".0", "0"},
      {0x3E7AD7F29ABCAF48ull, false, "e", "1e-7"},
      {0x3E7AD7F29ABCAF48ull, false, "8.2", "    0.00"},
      {0x3E7AD7F29ABCAF48ull, false, "<8.2", "0.00    "},
      {0x3E7AD7F29ABCAF48ull, false, "08.2", "00000.00"},
      {0x3E7AD7F29ABCAF48ull, false, "+", "+0.0000001"},
      {0x3E7AD7F29ABCAF48ull, false, ".3e", "1.000e-7"},
      {0x3E7AD7F29ABCAF48ull, false, ".10", "0.0000001000"},
      {0x3E7AD7F29ABCAF48ull, false, "+.1", "+0.0"},
      {0x3E7AD7F29ABCAF48ull, false, "^9", "0.0000001"},
      {0x3E7AD7F29ABCAF48ull, false, "*>7.1", "****0.0"},
      {0x3E7AD7F29ABCAF48ull, false, ".1e", "1.0e-7"},
      {0x3E7AD7F29ABCAF48ull, false, ".6", "0.000000"},
      {0x3E7AD7F29ABCAF48ull, false, "5", "0.0000001"},
      {0x444B1AE4D6E2EF50ull, false, ".1", "1000000000000000000000.0"},
      {0x444B1AE4D6E2EF50ull, false, ".4", "1000000000000000000000.0000"},
      {0x444B1AE4D6E2EF50ull, false, "+.4", "+1000000000000000000000.0000"},
      {0x444B1AE4D6E2EF50ull, false, ".2e", "1.00e21"},
      {0x444B1AE4D6E2EF50ull, false, ".0", "1000000000000000000000"},
      {0x444B1AE4D6E2EF50ull, false, "e", "1e21"},
      {0x444B1AE4D6E2EF50ull, false, "8.2", "1000000000000000000000.00"},
      {0x444B1AE4D6E2EF50ull, false, "<8.2", "1000000000000000000000.00"},
      {0x444B1AE4D6E2EF50ull, false, "08.2", "1000000000000000000000.00"},
      {0x444B1AE4D6E2EF50ull, false, "+", "+1000000000000000000000"},
      {0x444B1AE4D6E2EF50ull, false, ".3e", "1.000e21"},
      {0x444B1AE4D6E2EF50ull, false, ".10", "1000000000000000000000.0000000000"},
      {0x444B1AE4D6E2EF50ull, false, "+.1", "+1000000000000000000000.0"},
      {0x444B1AE4D6E2EF50ull, false, "^9", "1000000000000000000000"},
      {0x444B1AE4D6E2EF50ull, false, "*>7.1", "1000000000000000000000.0"},
      {0x444B1AE4D6E2EF50ull, false, ".1e", "1.0e21"},
      {0x444B1AE4D6E2EF50ull, false, ".6", "1000000000000000000000.000000"},
      {0x444B1AE4D6E2EF50ull, false, "5", "1000000000000000000000"},
      {0x4023FF7CED916873ull, false, ".1", "10.0"},
      {0x4023FF7CED916873ull, false, ".4", "9.9990"},
      {0x4023FF7CED916873ull, false, "+.4", "+9.9990"},
      {0x4023FF7CED916873ull, false, ".2e", "1.00e1"},
      {0x4023FF7CED916873ull, false, ".0", "10"},
      {0x4023FF7CED916873ull, false, "e", "9.999e0"},
      {0x4023FF7CED916873ull, false, "8.2", "   10.00"},
      {0x4023FF7CED916873ull, false, "<8.2", "10.00   "},
      {0x4023FF7CED916873ull, false, "08.2", "00010.00"},
      {0x4023FF7CED916873ull, false, "+", "+9.999"},
      {0x4023FF7CED916873ull, false, ".3e", "9.999e0"},
      {0x4023FF7CED916873ull, false, ".10", "9.9990000000"},
      {0x4023FF7CED916873ull, false, "+.1", "+10.0"},
      {0x4023FF7CED916873ull, false, "^9", "  9.999  "},
      {0x4023FF7CED916873ull, false, "*>7.1", "***10.0"},
      {0x4023FF7CED916873ull, false, ".1e", "1.0e1"},
      {0x4023FF7CED916873ull, false, ".6", "9.999000"},
      {0x4023FF7CED916873ull, false, "5", "9.999"},
      {0x4016000000000000ull, false, ".1", "5.5"},
      {0x4016000000000000ull, false, ".4", "5.5000"},
      {0x4016000000000000ull, false, "+.4", "+5.5000"},
      {0x4016000000000000ull, false, ".2e", "5.50e0"},
      {0x4016000000000000ull, false, ".0", "6"},
      {0x4016000000000000ull, false, "e", "5.5e0"},
      {0x4016000000000000ull, false, "8.2", "    5.50"},
      {0x4016000000000000ull, false, "<8.2", "5.50    "},
      {0x4016000000000000ull, false, "08.2", "00005.50"},
      {0x4016000000000000ull, false, "+", "+5.5"},
      {0x4016000000000000ull, false, ".3e", "5.500e0"},
      {0x4016000000000000ull, false, ".10", "5.5000000000"},
      {0x4016000000000000ull, false, "+.1", "+5.5"},
      {0x4016000000000000ull, false, "^9", "   5.5   "},
      {0x4016000000000000ull, false, "*>7.1", "****5.5"},
      {0x4016000000000000ull, false, ".1e", "5.5e0"},
      {0x4016000000000000ull, false, ".6", "5.500000"},
      {0x4016000000000000ull, false, "5", "  5.5"},
      {0x3FD3333333333334ull, false, ".1", "0.3"},
      {0x3FD3333333333334ull, false, ".4", "0.3000"},
      {0x3FD3333333333334ull, false, "+.4", "+0.3000"},
      {0x3FD3333333333334ull, false, ".2e", "3.00e-1"},
      {0x3FD3333333333334ull, false, ".0", "0"},
      {0x3FD3333333333334ull, false, "e", "3.0000000000000004e-1"},
      {0x3FD3333333333334ull, false, "8.2", "    0.30"},
      {0x3FD3333333333334ull, false, "<8.2", "0.30    "},
      {0x3FD3333333333334ull, false, "08.2", "00000.30"},
      {0x3FD3333333333334ull, false, "+", "+0.30000000000000004"},
      {0x3FD3333333333334ull, false, ".3e", "3.000e-1"},
      {0x3FD3333333333334ull, false, ".10", "0.3000000000"},
      {0x3FD3333333333334ull, false, "+.1", "+0.3"},
      {0x3FD3333333333334ull, false, "^9", "0.30000000000000004"},
      {0x3FD3333333333334ull, false, "*>7.1", "****0.3"},
      {0x3FD3333333333334ull, false, ".1e", "3.0e-1"},
      {0x3FD3333333333334ull, false, ".6", "0.300000"},
      {0x3FD3333333333334ull, false, "5", "0.30000000000000004"},
      {0xC05EDD2F1A9FBE77ull, false, ".1", "-123.5"},
      {0xC05EDD2F1A9FBE77ull, false, ".4", "-123.4560"},
      {0xC05EDD2F1A9FBE77ull, false, "+.4", "-123.4560"},
      {0xC05EDD2F1A9FBE77ull, false, ".2e", "-1.23e2"},
      {0xC05EDD2F1A9FBE77ull, false, ".0", "-123"},
      {0xC05EDD2F1A9FBE77ull, false, "e", "-1.23456e2"},
      {0xC05EDD2F1A9FBE77ull, false, "8.2", " -123.46"},
      {0xC05EDD2F1A9FBE77ull, false, "<8.2", "-123.46 "},
      {0xC05EDD2F1A9FBE77ull, false, "08.2", "-0123.46"},
      {0xC05EDD2F1A9FBE77ull, false, "+", "-123.456"},
      {0xC05EDD2F1A9FBE77ull, false, ".3e", "-1.235e2"},
      {0xC05EDD2F1A9FBE77ull, false, ".10", "-123.4560000000"},
      {0xC05EDD2F1A9FBE77ull, false, "+.1", "-123.5"},
      {0xC05EDD2F1A9FBE77ull, false, "^9", "-123.456 "},
      {0xC05EDD2F1A9FBE77ull, false, "*>7.1", "*-123.5"},
      {0xC05EDD2F1A9FBE77ull, false, ".1e", "-1.2e2"},
      {0xC05EDD2F1A9FBE77ull, false, ".6", "-123.456000"},
      {0xC05EDD2F1A9FBE77ull, false, "5", "-123.456"},
      {0x7FF8000000000000ull, false, ".1", "NaN"},
      {0x7FF8000000000000ull, false, ".4", "NaN"},
      {0x7FF8000000000000ull, false, "+.4", "NaN"},
      {0x7FF8000000000000ull, false, ".2e", "NaN"},
      {0x7FF8000000000000ull, false, ".0", "NaN"},
      {0x7FF8000000000000ull, false, "e", "NaN"},
      {0x7FF8000000000000ull, false, "8.2", "     NaN"},
      {0x7FF8000000000000ull, false, "<8.2", "NaN     "},
      {0x7FF8000000000000ull, false, "08.2", "00000NaN"},
      {0x7FF8000000000000ull, false, "+", "NaN"},
      {0x7FF8000000000000ull, false, ".3e", "NaN"},
      {0x7FF8000000000000ull, false, ".10", "NaN"},
      {0x7FF8000000000000ull, false, "+.1", "NaN"},
      {0x7FF8000000000000ull, false, "^9", "   NaN   "},
      {0x7FF8000000000000ull, false, "*>7.1", "****NaN"},
      {0x7FF8000000000000ull, false, ".1e", "NaN"},
      {0x7FF8000000000000ull, false, ".6", "NaN"},
      {0x7FF8000000000000ull, false, "5", "  NaN"},
      {0x7FF0000000000000ull, false, ".1", "inf"},
      {0x7FF0000000000000ull, false, ".4", "inf"},
      {0x7FF0000000000000ull, false, "+.4", "+inf"},
      {0x7FF0000000000000ull, false, ".2e", "inf"},
      {0x7FF0000000000000ull, false, ".0", "inf"},
      {0x7FF0000000000000ull, false, "e", "inf"},
      {0x7FF0000000000000ull, false, "8.2", "     inf"},
      {0x7FF0000000000000ull, false, "<8.2", "inf     "},
      {0x7FF0000000000000ull, false, "08.2", "00000inf"},
      {0x7FF0000000000000ull, false, "+", "+inf"},
      {0x7FF0000000000000ull, false, ".3e", "inf"},
      {0x7FF0000000000000ull, false, ".10", "inf"},
      {0x7FF0000000000000ull, false, "+.1", "+inf"},
      {0x7FF0000000000000ull, false, "^9", "   inf   "},
      {0x7FF0000000000000ull, false, "*>7.1", "****inf"},
      {0x7FF0000000000000ull, false, ".1e", "inf"},
      {0x7FF0000000000000ull, false, ".6", "inf"},
      {0x7FF0000000000000ull, false, "5", "  inf"},
      {0xFFF0000000000000ull, false, ".1", "-inf"},
      {0xFFF0000000000000ull, false, ".4", "-inf"},
      {0xFFF0000000000000ull, false, "+.4", "-inf"},
      {0xFFF0000000000000ull, false, ".2e", "-inf"},
      {0xFFF0000000000000ull, false, ".0", "-inf"},
      {0xFFF0000000000000ull, false, "e", "-inf"},
      {0xFFF0000000000000ull, false, "8.2", "    -inf"},
      {0xFFF0000000000000ull, false, "<8.2", "-inf    "},
      {0xFFF0000000000000ull, false, "08.2", "-0000inf"},
      {0xFFF0000000000000ull, false, "+", "-inf"},
      {0xFFF0000000000000ull, false, ".3e", "-inf"},
      {0xFFF0000000000000ull, false, ".10", "-inf"},
      {0xFFF0000000000000ull, false, "+.1", "-inf"},
      {0xFFF0000000000000ull, false, "^9", "  -inf   "},
      {0xFFF0000000000000ull, false, "*>7.1", "***-inf"},
      {0xFFF0000000000000ull, false, ".1e", "-inf"},
      {0xFFF0000000000000ull, false, ".6", "-inf"},
      {0xFFF0000000000000ull, false, "5", " -inf"},
      {0x1A56E1FC2F8F359ull, false, ".1", "0.0"},
      {0x1A56E1FC2F8F359ull, false, ".4", "0.0000"},
      {0x1A56E1FC2F8F359ull, false, "+.4", "+0.0000"},
      {0x1A56E1FC2F8F359ull, false, ".2e", "1.00e-300"},
      {0x1A56E1FC2F8F359ull, false, ".0", "0"},
      {0x1A56E1FC2F8F359ull, false, "e", "1e-300"},
      {0x1A56E1FC2F8F359ull, false, "8.2", "    0.00"},
      {0x1A56E1FC2F8F359ull, false, "<8.2", "0.00    "},
      {0x1A56E1FC2F8F359ull, false, "08.2", "00000.00"},
      {0x1A56E1FC2F8F359ull, false, "+", "+0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001"},
      {0x1A56E1FC2F8F359ull, false, ".3e", "1.000e-300"},
      {0x1A56E1FC2F8F359ull, false, ".10", "0.0000000000"},
      {0x1A56E1FC2F8F359ull, false, "+.1", "+0.0"},
      {0x1A56E1FC2F8F359ull, false, "^9", "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001"},
      {0x1A56E1FC2F8F359ull, false, "*>7.1", "****0.0"},
      {0x1A56E1FC2F8F359ull, false, ".1e", "1.0e-300"},
      {0x1A56E1FC2F8F359ull, false, ".6", "0.000000"},
      {0x1A56E1FC2F8F359ull, false, "5", "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001"},
      {0x41B1DE784A000000ull, false, ".1", "299792458.0"},
      {0x41B1DE784A000000ull, false, ".4", "299792458.0000"},
      {0x41B1DE784A000000ull, false, "+.4", "+299792458.0000"},
      {0x41B1DE784A000000ull, false, ".2e", "3.00e8"},
      {0x41B1DE784A000000ull, false, ".0", "299792458"},
      {0x41B1DE784A000000ull, false, "e", "2.99792458e8"},
      {0x41B1DE784A000000ull, false, "8.2", "299792458.00"},
      {0x41B1DE784A000000ull, false, "<8.2", "299792458.00"},
      {0x41B1DE784A000000ull, false, "08.2", "299792458.00"},
      {0x41B1DE784A000000ull, false, "+", "+299792458"},
      {0x41B1DE784A000000ull, false, ".3e", "2.998e8"},
      {0x41B1DE784A000000ull, false, ".10", "299792458.0000000000"},
      {0x41B1DE784A000000ull, false, "+.1", "+299792458.0"},
      {0x41B1DE784A000000ull, false, "^9", "299792458"},
      {0x41B1DE784A000000ull, false, "*>7.1", "299792458.0"},
      {0x41B1DE784A000000ull, false, ".1e", "3.0e8"},
      {0x41B1DE784A000000ull, false, ".6", "299792458.000000"},
      {0x41B1DE784A000000ull, false, "5", "299792458"},
      {0x3DCCCCCDull, true, ".1", "0.1"},
      {0x3DCCCCCDull, true, ".4", "0.1000"},
      {0x3DCCCCCDull, true, "+.4", "+0.1000"},
      {0x3DCCCCCDull, true, ".2e", "1.00e-1"},
      {0x3DCCCCCDull, true, "e", "1e-1"},
      {0x3DCCCCCDull, true, ".10", "0.1000000015"},
      {0x3DCCCCCDull, true, "08.3", "0000.100"},
      {0x3DCCCCCDull, true, "+", "+0.1"},
      {0x3EB33333ull, true, ".1", "0.3"},
      {0x3EB33333ull, true, ".4", "0.3500"},
      {0x3EB33333ull, true, "+.4", "+0.3500"},
      {0x3EB33333ull, true, ".2e", "3.50e-1"},
      {0x3EB33333ull, true, "e", "3.5e-1"},
      {0x3EB33333ull, true, ".10", "0.3499999940"},
      {0x3EB33333ull, true, "08.3", "0000.350"},
      {0x3EB33333ull, true, "+", "+0.35"},
      {0x3F8CCCCDull, true, ".1", "1.1"},
      {0x3F8CCCCDull, true, ".4", "1.1000"},
      {0x3F8CCCCDull, true, "+.4", "+1.1000"},
      {0x3F8CCCCDull, true, ".2e", "1.10e0"},
      {0x3F8CCCCDull, true, "e", "1.1e0"},
      {0x3F8CCCCDull, true, ".10", "1.1000000238"},
      {0x3F8CCCCDull, true, "08.3", "0001.100"},
      {0x3F8CCCCDull, true, "+", "+1.1"},
      {0xC0200000ull, true, ".1", "-2.5"},
      {0xC0200000ull, true, ".4", "-2.5000"},
      {0xC0200000ull, true, "+.4", "-2.5000"},
      {0xC0200000ull, true, ".2e", "-2.50e0"},
      {0xC0200000ull, true, "e", "-2.5e0"},
      {0xC0200000ull, true, ".10", "-2.5000000000"},
      {0xC0200000ull, true, "08.3", "-002.500"},
      {0xC0200000ull, true, "+", "-2.5"},
      {0x7F7FFFFFull, true, ".1", "340282346638528859811704183484516925440.0"},
      {0x7F7FFFFFull, true, ".4", "340282346638528859811704183484516925440.0000"},
      {0x7F7FFFFFull, true, "+.4", "+340282346638528859811704183484516925440.0000"},
      {0x7F7FFFFFull, true, ".2e", "3.40e38"},
      {0x7F7FFFFFull, true, "e", "3.4028235e38"},
      {0x7F7FFFFFull, true, ".10", "340282346638528859811704183484516925440.0000000000"},
      {0x7F7FFFFFull, true, "08.3", "340282346638528859811704183484516925440.000"},
      {0x7F7FFFFFull, true, "+", "+340282350000000000000000000000000000000"},
      {0x1ull, true, ".1", "0.0"},
      {0x1ull, true, ".4", "0.0000"},
      {0x1ull, true, "+.4", "+0.0000"},
      {0x1ull, true, ".2e", "1.40e-45"},
      {0x1ull, true, "e", "1e-45"},
      {0x1ull, true, ".10", "0.0000000000"},
      {0x1ull, true, "08.3", "0000.000"},
      {0x1ull, true, "+", "+0.000000000000000000000000000000000000000000001"},
      {0x4B800000ull, true, ".1", "16777216.0"},
      {0x4B800000ull, true, ".4", "16777216.0000"},
      {0x4B800000ull, true, "+.4", "+16777216.0000"},
      {0x4B800000ull, true, ".2e", "1.68e7"},
      {0x4B800000ull, true, "e", "1.6777216e7"},
      {0x4B800000ull, true, ".10", "16777216.0000000000"},
      {0x4B800000ull, true, "08.3", "16777216.000"},
      {0x4B800000ull, true, "+", "+16777216"},
      {0x7FC00000ull, true, ".1", "NaN"},
      {0x7FC00000ull, true, ".4", "NaN"},
      {0x7FC00000ull, true, "+.4", "NaN"},
      {0x7FC00000ull, true, ".2e", "NaN"},
      {0x7FC00000ull, true, "e", "NaN"},
      {0x7FC00000ull, true, ".10", "NaN"},
      {0x7FC00000ull, true, "08.3", "00000NaN"},
      {0x7FC00000ull, true, "+", "NaN"},
      {0x5A0E1BCAull, true, ".1", "10000000272564224.0"},
      {0x5A0E1BCAull, true, ".4", "10000000272564224.0000"},
      {0x5A0E1BCAull, true, "+.4", "+10000000272564224.0000"},
      {0x5A0E1BCAull, true, ".2e", "1.00e16"},
      {0x5A0E1BCAull, true, "e", "1e16"},
      {0x5A0E1BCAull, true, ".10", "10000000272564224.0000000000"},
      {0x5A0E1BCAull, true, "08.3", "10000000272564224.000"},
      {0x5A0E1BCAull, true, "+", "+10000000000000000"},
  };
  for (const auto& c : cases) {
    // Rows for float keep their pattern in the low 32 bits, so the narrowing cast loses nothing.
    // Widening a finite float to double is exact, which leaves rounding to the formatter.
    const double v = c.is_f32 ? static_cast<double>(f32_bits(static_cast<unsigned>(c.bits))) : f64_bits(c.bits);
    const std::string ff = c.ff;
    text::FloatFormat fs;
    // The parser returns the position where it stopped. With no closing brace in the text, that
    // has to be the end of the string; an earlier position would mean part of the specification
    // was left unread.
    const char* end = text::parse_float_format(ff.data(), ff.data() + ff.size(), fs);
    EXPECT_EQ(end, ff.data() + ff.size()) << ff;
    EXPECT_EQ(text::format_float(v, c.is_f32, fs), c.want) << ff << " " << std::hex << c.bits;
    // The specification is built at run time, so fmt::runtime is needed to bypass the compile-time
    // format check. The cast back to float picks the float form of disp(); without it the double
    // digits would be printed.
    const std::string via_fmt = c.is_f32 ? fmt::format(fmt::runtime("{:" + ff + "}"), text::disp(static_cast<float>(v)))
                                         : fmt::format(fmt::runtime("{:" + ff + "}"), text::disp(v));
    EXPECT_EQ(via_fmt, c.want) << ff;
  }
  // An exact tie, so the result is the even 2 and not 3.
  EXPECT_EQ(text::f64_fixed(2.5, 0), "2");
  // The third argument asks for a plus sign on non-negative values.
  EXPECT_EQ(text::f64_fixed(0.05, 4, true), "+0.0500");
  // 0.35f is stored as about 0.349999994, below the tie, so one decimal gives 0.3.
  EXPECT_EQ(text::f32_fixed(0.35f, 1), "0.3");
  EXPECT_EQ(text::f64_exp(1234.5678, 2), "1.23e3");
  // Without a precision the exponent form uses the shortest digits; with one, as in the line
  // above, it rounds to that many decimals.
  EXPECT_EQ(text::f64_exp(1e-7), "1e-7");
  EXPECT_EQ(text::f32_exp(1.1f), "1.1e0");
  EXPECT_EQ(fmt::format("{:.2}", text::dbg(1e20)), "100000000000000000000.00");  // {:.2?}
  // The same value keeps its exponent when only a width is given. In the check above, the
  // precision is what switched it to positional digits.
  EXPECT_EQ(fmt::format("{:8}", text::dbg(1e20)), "    1e20");
  // -1.25 is an exact tie and rounds to -1.2. Its 4 characters leave 5 fill characters in a width
  // of 9, 2 before and 3 after.
  EXPECT_EQ(fmt::format("{:*^9.1}", text::disp(-1.25)), "**-1.2***");
  text::FloatFormat bad;
  const std::string junk = ".x";
  // A dot must be followed by digits. Here the parser throws instead of returning the position of
  // the bad character, so callers of parse_float_format have to expect both outcomes.
  EXPECT_THROW(text::parse_float_format(junk.data(), junk.data() + junk.size(), bad), fmt::format_error);
}

// disp() and dbg() wrap a value for fmt and choose between the two text styles. Width, fill and
// alignment apply to the finished text, so added quotes and escapes count towards the width.
TEST(FloatText, FmtAdapters) {
  // The argument is a float and has to be formatted as one; as a double it would print
  // 0.10000000149011612.
  EXPECT_EQ(fmt::format("{}", text::disp(0.1f)), "0.1");
  EXPECT_EQ(fmt::format("{}", text::disp(1e20)), "100000000000000000000");
  EXPECT_EQ(fmt::format("[{:>6}]", text::disp(2.5)), "[   2.5]");
  EXPECT_EQ(fmt::format("{}", text::dbg(1.0f)), "1.0");
  // The temporary string lives until the end of the full expression, which covers the format call
  // that uses the adapter.
  EXPECT_EQ(fmt::format("{}", text::dbg(std::string("a\nb"))), "\"a\\nb\"");
  // The quotes take two of the six columns, so "x" is followed by three spaces.
  EXPECT_EQ(fmt::format("{:<6}|", text::dbg("x")), "\"x\"   |");
}

// The input is a std::string because it may contain a NUL byte. The expected text can be a plain C
// string, since a NUL in the input comes out as a backslash and a zero digit.
struct StrCase {
  std::string in;
  const char* debug;
};

TEST(DebugText, Strings) {
  // Literals are split after hex escapes because \x takes every hex digit that follows. Without
  // the split after \x0A, the "c" of "cr" would be read as part of the number.
  const StrCase cases[] = {
      {LIT(""), "\"\""},
      {LIT("abc"), "\"abc\""},
      {LIT("a\"b"), "\"a\\\"b\""},
      {LIT("back\\slash"), "\"back\\\\slash\""},
      {LIT("tab\x09""nl\x0A""cr\x0D"""), "\"tab\\tnl\\ncr\\r\""},
      {LIT("nul\x00"""), "\"nul\\0\""},
      {LIT("\x1B""[0m"), "\"\\u{1b}[0m\""},
      {LIT("\x7F"""), "\"\\u{7f}\""},
      {LIT("it's"), "\"it's\""},
      {LIT("\xC3""\xA9"""), "\"\xC3""\xA9""\""},
      {LIT("\xE6""\x97""\xA5""\xE6""\x9C""\xAC"""), "\"\xE6""\x97""\xA5""\xE6""\x9C""\xAC""\""},
      {LIT("a\xCC""\x81"""), "\"a\\u{301}\""},
      {LIT("\xE2""\x80""\x8B"""), "\"\\u{200b}\""},
      {LIT("\xC2""\xA0"""), "\"\\u{a0}\""},
      {LIT("\xEF""\xBB""\xBF"""), "\"\\u{feff}\""},
      {LIT("\xE2""\x80""\xA8"""), "\"\\u{2028}\""},
      {LIT("\xF4""\x8F""\xBF""\xBF"""), "\"\\u{10ffff}\""},
      {LIT("\xEE""\x80""\x80"""), "\"\\u{e000}\""},
      {LIT("\xF0""\x9F""\x98""\x80"""), "\"\xF0""\x9F""\x98""\x80""\""},
      {LIT("\xC2""\x85"""), "\"\\u{85}\""},
      {LIT("\xC2""\xAD"""), "\"\\u{ad}\""},
      {LIT("{}"), "\"{}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::debug_str(c.in), c.debug) << c.in;
}

TEST(DebugText, InvalidUtf8ShowsReplacementCharacter) {
  // The length 5 is passed explicitly and counts a, 0xFF, b, 0xE2 and 0x82. The lone 0xFF becomes
  // one U+FFFD, and the cut-off pair at the end also becomes one, not two. The replacement
  // character itself is printed as is, not escaped.
  EXPECT_EQ(text::debug_str(std::string("a\xFF" "b\xE2\x82", 5)), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
}

TEST(DebugText, OptionsAndLists) {
  // A string inside an option is quoted and escaped just like one passed to debug_str.
  EXPECT_EQ(text::debug_option(std::optional<std::string>("x")), "Some(\"x\")");
  EXPECT_EQ(text::debug_option(std::optional<std::string>()), "None");
  // An option of a string_view is accepted too, and the quote inside it is still escaped.
  EXPECT_EQ(text::debug_option(std::optional<std::string_view>("q\"")), "Some(\"q\\\"\")");
  const std::vector<std::string> ab = {"a", "b"};
  EXPECT_EQ(text::debug_list(ab), "[\"a\", \"b\"]");
  // An empty list has no separator and no inner space.
  EXPECT_EQ(text::debug_list(std::vector<std::string>{}), "[]");
  const std::vector<double> nums = {1.0, 2.5};
  // The caller supplies the element formatter here. f64_debug keeps the ".0" on 1.0, which shows
  // that the list adds nothing of its own to an element.
  EXPECT_EQ(text::debug_list_with(nums, [](double d) { return text::f64_debug(d); }), "[1.0, 2.5]");
  EXPECT_EQ(text::debug_option_with(std::optional<float>(1.0f), [](float f) { return text::f32_debug(f); }),
            "Some(1.0)");
  const std::uint8_t bytes[] = {0x0A, 0xFF, 0x00};
  // By default each byte takes two uppercase digits, so 0x0A keeps its leading zero.
  EXPECT_EQ(text::debug_hex_list(bytes), "[0A, FF, 00]");
  // The same width given explicitly, with false selecting lowercase digits.
  EXPECT_EQ(text::debug_hex_list(bytes, 2, false), "[0a, ff, 00]");
}

// A duration as whole seconds plus nanoseconds, with the text expected for no precision and for
// precisions 0, 1 and 3.
struct DurCase {
  unsigned long long secs;
  unsigned nanos;
  // With no precision, the digits needed for the exact value are printed and trailing zeros are
  // dropped: 4 s and 250000000 ns give "4.25s".
  const char* debug;
  const char* p0;
  const char* p1;
  // A precision fixes the number of decimals, so it adds zeros as well as rounding: 2 s becomes
  // "2.000s".
  const char* p3;
};

// The unit is chosen from the value before rounding: s from one second, ms from one millisecond,
// µs from 1000 ns, otherwise ns. Rounding does not change it afterwards, so 999999999 ns at
// precision 0 reads "1000ms" and not "1s".
TEST(DebugText, Durations) {
  // Several rows force a carry. 59.9995 s at three decimals runs through every nine to reach
  // 60.000s. The largest 64-bit second count with 999999999 ns rounds to 18446744073709551616, one
  // more than 64 bits can hold, so the carry must not wrap to zero.
  const DurCase cases[] = {
      {4ull, 250000000u, "4.25s", "4s", "4.2s", "4.250s"},
      {0ull, 60000000u, "60ms", "60ms", "60.0ms", "60.000ms"},
      {2ull, 0u, "2s", "2s", "2.0s", "2.000s"},
      {0ull, 1500u, "1.5\xC2""\xB5""s", "2\xC2""\xB5""s", "1.5\xC2""\xB5""s", "1.500\xC2""\xB5""s"},
      {0ull, 0u, "0ns", "0ns", "0.0ns", "0.000ns"},
      {0ull, 1u, "1ns", "1ns", "1.0ns", "1.000ns"},
      {0ull, 999u, "999ns", "999ns", "999.0ns", "999.000ns"},
      {0ull, 1000u, "1\xC2""\xB5""s", "1\xC2""\xB5""s", "1.0\xC2""\xB5""s", "1.000\xC2""\xB5""s"},
      {0ull, 1000001u, "1.000001ms", "1ms", "1.0ms", "1.000ms"},
      {1ull, 1u, "1.000000001s", "1s", "1.0s", "1.000s"},
      {0ull, 999999999u, "999.999999ms", "1000ms", "1000.0ms", "1000.000ms"},
      {59ull, 999500000u, "59.9995s", "60s", "60.0s", "60.000s"},
      {18446744073709551615ull, 999999999u, "18446744073709551615.999999999s", "18446744073709551616s", "18446744073709551616.0s", "18446744073709551616.000s"},
      {0ull, 123456789u, "123.456789ms", "123ms", "123.5ms", "123.457ms"},
      {3600ull, 0u, "3600s", "3600s", "3600.0s", "3600.000s"},
      {0ull, 1999999u, "1.999999ms", "2ms", "2.0ms", "2.000ms"},
      {0ull, 9500u, "9.5\xC2""\xB5""s", "10\xC2""\xB5""s", "9.5\xC2""\xB5""s", "9.500\xC2""\xB5""s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::debug_duration(c.secs, c.nanos), c.debug);
    // A precision of 0 is not the same as leaving it out: 4.25 s gives "4s" here but "4.25s" in
    // the line above.
    EXPECT_EQ(text::debug_duration(c.secs, c.nanos, 0), c.p0);
    EXPECT_EQ(text::debug_duration(c.secs, c.nanos, 1), c.p1);
    EXPECT_EQ(text::debug_duration(c.secs, c.nanos, 3), c.p3);
  }
  using namespace std::chrono_literals;
  // The chrono overload accepts different units and picks the output unit from the length: 4250 ms
  // is shown in seconds.
  EXPECT_EQ(text::debug_duration(4250ms), "4.25s");
  EXPECT_EQ(text::debug_duration(60ms), "60ms");
  EXPECT_EQ(text::debug_duration(1500ns), "1.5\xC2\xB5s");
  // A negative chrono duration is shown as zero, without a sign.
  EXPECT_EQ(text::debug_duration(-5s), "0ns");
  EXPECT_EQ(text::debug_duration(0, 2'500'000'000u), "2.5s");  // nanos carried into seconds
  // Exact ties round to even; anything above a tie rounds up.
  EXPECT_EQ(text::debug_duration(4, 350'000'000, 1), "4.4s");
  // One nanosecond above the tie at 4.25 is enough to round up.
  EXPECT_EQ(text::debug_duration(4, 250'000'001, 1), "4.3s");
  // The tie falls to the even 2 here, while 3.5 in the next line goes up to 4.
  EXPECT_EQ(text::debug_duration(2, 500'000'000, 0), "2s");
  EXPECT_EQ(text::debug_duration(3, 500'000'000, 0), "4s");
  // 9.95 is a tie after an odd 9, so it rounds up and the carry adds a digit to the whole part.
  EXPECT_EQ(text::debug_duration(9, 950'000'000, 1), "10.0s");
  // The tie rule applies after the unit is chosen: 1250000 ns is 1.25 ms and gives 1.2.
  EXPECT_EQ(text::debug_duration(0, 1'250'000, 1), "1.2ms");
  // Nanoseconds supply at most nine decimals; a larger precision is filled with zeros.
  EXPECT_EQ(text::debug_duration(1, 0, 12), "1.000000000000s");
}

TEST(HexText, RustHexForms) {
  struct Case {
    // Always 64 bits wide, so a negative narrower integer has to be converted to its own unsigned
    // type first. -1 as 16 bits is passed as 0xFFFF; sign-extended, it would print sixteen digits.
    std::uint64_t v;
    // Minimum total width, with the "0x" prefix counted: 255 at width 6 has room for four digits
    // and gives 0x00ff. A longer value is not cut.
    unsigned width;
    // Affects the digits alone; the prefix stays lowercase.
    text::HexCase c;
    // Whether the "0x" prefix is written.
    bool alt;
    const char* want;
  };
  using text::HexCase;
  const Case cases[] = {
      {255, 6, HexCase::Lower, true, "0x00ff"},                  // {:#06x}
      {0x12345, 6, HexCase::Lower, true, "0x12345"},             // wider than the width
      {0xAB, 6, HexCase::Upper, true, "0x00AB"},                 // {:#06X}: prefix stays "0x"
      {0, 0, HexCase::Lower, true, "0x0"},                       // {:#x}
      {0xBEEF, 4, HexCase::Upper, false, "BEEF"},                // {:04X}
      {7, 2, HexCase::Upper, false, "07"},                       // {:02X}
      {0xFFFF, 6, HexCase::Lower, true, "0xffff"},               // -1i16 as u16
      {~0ull, 0, HexCase::Lower, true, "0xffffffffffffffff"},    // {:#x} of u64::MAX
      {1, 4, HexCase::Lower, true, "0x01"},                      // {:#04x}
      {0xFFFFFFFFu, 0, HexCase::Lower, false, "ffffffff"},       // {:x} of -1i32
  };
  // Zero still prints one digit: width 0 with a prefix gives "0x0".
  for (const auto& c : cases) EXPECT_EQ(text::hex(c.v, c.width, c.c, c.alt), c.want);
}

// Raw bytes, the text left after replacing what is invalid, and the message for the first error.
struct Utf8Case {
  // Held as numbers, so malformed sequences need no string escapes and the length is explicit.
  std::vector<unsigned char> bytes;
  std::string lossy;
  std::string error;  // empty: valid
};

// Each row goes through from_utf8_lossy, from_utf8 and is_utf8, which have to agree on whether the
// bytes are valid. The error describes the first bad sequence, while the lossy text repairs every
// one. "Incomplete" is used where the input ends in the middle of a sequence that was valid so
// far; a wrong byte inside the input gives "invalid" with a byte count.
TEST(Utf8, ValidationAndLossy) {
  // One U+FFFD replaces the longest prefix that could have begun a character. F0 9F 98 followed by
  // A gives one replacement and keeps the A. In ED A0 80 the second byte is already not allowed
  // after ED, so each of the three bytes is replaced separately. The last row combines these: F1
  // 80 80, E1 80 and C2 each give one replacement, and so does each stray continuation byte.
  const Utf8Case cases[] = {
      {{}, "", ""},
      {{0x61,0x62,0x63,}, "abc", ""},
      {{0xFF,}, "\xEF""\xBF""\xBD""", "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0x61,0x62,0x63,0x80,0x64,}, "abc\xEF""\xBF""\xBD""d", "invalid utf-8 sequence of 1 bytes from index 3"},
      {{0x68,0x65,0x6C,0x6C,0x6F,0xE2,0x82,}, "hello\xEF""\xBF""\xBD""", "incomplete utf-8 byte sequence from index 5"},
      {{0xE2,0x82,0xAC,}, "\xE2""\x82""\xAC""", ""},
      {{0xC0,0x80,}, "\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""", "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xED,0xA0,0x80,}, "\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""", "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xF0,0x9F,0x98,}, "\xEF""\xBF""\xBD""", "incomplete utf-8 byte sequence from index 0"},
      {{0xF0,0x9F,0x98,0x41,}, "\xEF""\xBF""\xBD""A", "invalid utf-8 sequence of 3 bytes from index 0"},
      {{0xF4,0x90,0x80,0x80,}, "\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""", "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xE0,0x9F,0x80,}, "\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""", "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xF5,0x41,}, "\xEF""\xBF""\xBD""A", "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xC2,}, "\xEF""\xBF""\xBD""", "incomplete utf-8 byte sequence from index 0"},
      {{0xC2,0x41,0xE2,0x82,0x41,}, "\xEF""\xBF""\xBD""A\xEF""\xBF""\xBD""A", "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xF0,0x90,0x41,0xF8,}, "\xEF""\xBF""\xBD""A\xEF""\xBF""\xBD""", "invalid utf-8 sequence of 2 bytes from index 0"},
      {{0x61,0xF1,0x80,0x80,0xE1,0x80,0xC2,0x62,0x80,0x63,0x80,0xBF,0x64,}, "a\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""b\xEF""\xBF""\xBD""c\xEF""\xBF""\xBD""\xEF""\xBF""\xBD""d", "invalid utf-8 sequence of 3 bytes from index 1"},
  };
  for (const auto& c : cases) {
    // The view takes its length from the vector, since the bytes have no terminator and the first
    // row is empty.
    std::string_view in(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(text::from_utf8_lossy(in), c.lossy) << c.error;
    auto r = text::from_utf8(in);
    // An empty error text marks a valid row. The assertions stop the test before value() or
    // error() is called on a result of the other kind.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value(), in);
    } else {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    // The yes-or-no check must give the same verdict as the full validation.
    EXPECT_EQ(text::is_utf8(in), c.error.empty());
  }
}

// An error holds the number of valid bytes before it and the length of the bad sequence, or no
// length when the input ended too early.
TEST(Utf8, ErrorFields) {
  auto r = text::from_utf8(std::string_view("ab\xE2\x82", 4));
  ASSERT_FALSE(r.ok());
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // argument at the comma inside the braces.
  EXPECT_EQ(r.error(), (text::Utf8Error{2, std::nullopt}));
  // The one valid byte x puts the error at 1. F0 9F 98 starts a four-byte character that A cannot
  // finish, so the bad length is 3 and A is not part of it.
  const std::uint8_t bad[] = {'x', 0xF0, 0x9F, 0x98, 'A'};
  // The overload for a span of bytes reports the same kind of error as the string_view one.
  auto r2 = text::from_utf8(std::span<const std::uint8_t>(bad));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), (text::Utf8Error{1, 3}));
}

TEST(Utf8, FloorCharBoundary) {
  // Characters start at 0, 1, 3, 6 and 10, and the string ends at 11.
  const std::string s = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80z";  // a é 日 😀 z: 1,2,3,4,1 bytes
  // Indexed by the requested position. A position inside a character moves back to its start, so 5
  // gives 3 and 9 gives 6. 12 is past the end and is limited to the length, 11.
  const std::size_t want[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11, 11};
  for (std::size_t n = 0; n < sizeof want / sizeof want[0]; ++n) {
    EXPECT_EQ(text::floor_char_boundary(s, n), want[n]) << n;
  }
  // Five bytes would cut 日 after its second byte, so the result stops at 3 and keeps just the
  // complete characters.
  EXPECT_EQ(text::truncate_utf8(s, 5), "a\xC3\xA9");
  // A limit larger than the text returns the text unchanged.
  EXPECT_EQ(text::truncate_utf8("", 3), "");
}

TEST(CStrings, ViewAndErrorTexts) {
  // A null pointer is reported as an error, which keeps it distinct from the empty string in the
  // next line.
  EXPECT_EQ(text::c_str_view(nullptr).error(), "null string pointer");
  EXPECT_EQ(text::c_str_view("").value(), "");
  const char* ok = "h\xC3\xA9llo";
  EXPECT_EQ(text::c_str_view(ok).value().data(), ok);  // borrowed, not copied
  // The validation message gets a prefix naming the source; the index counts from the start of the
  // C string.
  EXPECT_EQ(text::c_str_view("\xFF").error(), "invalid UTF-8 in C string: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(text::c_str_view("abcd\xE2\x82").error(),
            "invalid UTF-8 in C string: incomplete utf-8 byte sequence from index 4");
  // Only the bytes up to the NUL count.
  const char embedded[] = {'o', 'k', '\0', '\xFF', '\0'};
  // The 0xFF after the terminator would fail validation if it were read.
  EXPECT_EQ(text::c_str_view(embedded).value(), "ok");
}

// Covers a fixed-size field that is always terminated when it has at least one byte: the text is
// cut at a character boundary, and the rest of the field is cleared.
TEST(CStrings, CopyToCharArray) {
  // 40-byte text into char[32]: byte 31 starts a character -> 31 bytes and a NUL.
  std::string t40 = std::string(31, 'a') + std::string(9, 'b');
  char dst[32];
  // Filling with X first makes any byte that the call did not write visible. The fill is repeated
  // before the later copies so that earlier results cannot hide a missing write.
  std::memset(dst, 'X', sizeof dst);
  text::copy_to_char_array(dst, sizeof dst, t40);
  // Building a string from dst reads up to the first NUL, so this check depends on the terminator
  // being there.
  EXPECT_EQ(std::string(dst), t40.substr(0, 31));
  EXPECT_EQ(dst[31], '\0');

  // Byte 31 is the second byte of a 2-byte character at 30 -> 30 bytes, NUL, zero.
  std::string split = std::string(30, 'a') + "\xC3\xA9" + std::string(8, 'b');
  // Guards the test data: 30 + 2 + 8 bytes, so the two-byte character occupies positions 30 and
  // 31.
  ASSERT_EQ(split.size(), 40u);
  std::memset(dst, 'X', sizeof dst);
  text::copy_to_char_array(dst, sizeof dst, split);
  // 31 bytes are available for text, but using the last one would keep half a character, so the
  // copy backs off to 30.
  EXPECT_EQ(std::string(dst), split.substr(0, 30));
  EXPECT_EQ(dst[30], '\0');
  EXPECT_EQ(dst[31], '\0');

  // Short text: copied whole, every byte after it zero.
  std::memset(dst, 'X', sizeof dst);
  text::copy_to_char_array(dst, sizeof dst, "hi");
  EXPECT_EQ(std::string(dst), "hi");
  // The whole tail must be zero, not just the terminator, so no earlier contents remain in the
  // field.
  for (std::size_t i = 2; i < sizeof dst; ++i) EXPECT_EQ(dst[i], '\0') << i;

  // size 0 writes nothing; size 1 writes only the NUL.
  char one[2] = {'X', 'Y'};
  text::copy_to_char_array(one, 0, "abc");
  EXPECT_EQ(one[0], 'X');
  text::copy_to_char_array(one, 1, "abc");
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(one[1], 'Y');
}

// Unlike copy_to_char_array, this copy is all or nothing. The result reports the size needed even
// when nothing is copied, so a caller can ask first with a null buffer and size 0, allocate, and
// call again.
TEST(CStrings, CopyToBuffer) {
  auto r = text::copy_to_buffer(nullptr, 0, "hello");
  // Five characters plus the terminator.
  EXPECT_EQ(r.needed, 6u);
  EXPECT_FALSE(r.copied);
  char buf[8];
  std::memset(buf, 'X', sizeof buf);
  // One byte short: the text would fit but its terminator would not, so nothing is written at all.
  r = text::copy_to_buffer(buf, 5, "hello");
  EXPECT_FALSE(r.copied);
  EXPECT_EQ(buf[0], 'X');  // untouched
  // Exactly the needed size is accepted.
  r = text::copy_to_buffer(buf, 6, "hello");
  EXPECT_TRUE(r.copied);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(buf[6], 'X');  // bytes after the NUL are left alone
}

TEST(CStrings, AnEmptyDefaultViewCopiesAsAnEmptyString) {
  // A default string_view has a null data(); copying it must still write the terminator.
  char buf[4];
  std::memset(buf, 'X', sizeof buf);
  auto r = text::copy_to_buffer(buf, sizeof buf, std::string_view{});
  EXPECT_TRUE(r.copied);
  // Even an empty text needs one byte for its terminator.
  EXPECT_EQ(r.needed, 1u);
  EXPECT_EQ(buf[0], '\0');
  std::memset(buf, 'X', sizeof buf);
  text::copy_to_char_array(buf, sizeof buf, std::string_view{});
  // Compares all four bytes with an explicit length, since a C string comparison would stop at the
  // first NUL.
  EXPECT_EQ(std::string_view(buf, sizeof buf), std::string_view("\0\0\0\0", 4));
}

// First fixes the exact set of white space code points, then checks trimming at both ends, at the
// start and at the end.
TEST(Whitespace, UnicodeTrim) {
  const char32_t ws[] = {0x9, 0xA, 0xB, 0xC, 0xD, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
                         0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                         0x3000};
  int count = 0;
  // Scans every value up to 0x10FFFF. The matching count together with the check of each listed
  // entry proves that the set is exactly this list, with nothing extra accepted.
  for (char32_t c = 0; c < 0x110000; ++c) count += text::is_whitespace(c) ? 1 : 0;
  EXPECT_EQ(count, static_cast<int>(sizeof ws / sizeof ws[0]));
  for (char32_t c : ws) EXPECT_TRUE(text::is_whitespace(c)) << static_cast<unsigned>(c);
  // Invisible is not the same as white space: these two code points are left in place by the trim
  // functions.
  EXPECT_FALSE(text::is_whitespace(0x200B));  // zero width space is not white space
  EXPECT_FALSE(text::is_whitespace(0xFEFF));

  struct Case {
    // The input, then the results of trim, trim_start and trim_end.
    std::string in, both, start, end;
  };
  // Inner spaces stay, as in "a b", and input made of white space alone becomes empty in all three
  // results. The multi-byte rows make sure that trimming from the end finds where a character
  // starts instead of testing single bytes.
  const Case cases[] = {
      {"", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\xE3\x80\x80x\xC2\xA0", "x", "x\xC2\xA0", "\xE3\x80\x80x"},              // U+3000, U+00A0
      {"\xE2\x80\xA8\t\n", "", "", ""},                                       // all white space
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B"},                                           // U+200B kept
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},                                    // invalid byte stops the trim
      {"\xC2\x85q\xE1\x9A\x80", "q", "q\xE1\x9A\x80", "\xC2\x85q"},           // U+0085, U+1680
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim(c.in), c.both) << c.in;
    EXPECT_EQ(text::trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(text::trim_end(c.in), c.end) << c.in;
  }
}

}  // namespace

namespace {

// Random byte strings drawn from bytes that matter to UTF-8: the outputs stay valid UTF-8,
// nothing is lost from valid input, and no helper reads out of bounds (ASan build).
TEST(Utf8, RandomInputProperties) {
  // Mixes ASCII, stray continuation bytes and lead bytes, including values that are never valid in
  // UTF-8. 0x80, 0x8F, 0x9F, 0xA0 and 0xBF lie at the edges of the ranges allowed after E0, ED, F0
  // and F4, so short random strings reach those limits often.
  const unsigned char alphabet[] = {'a',  ' ',  '\t', '"',  '\\', 0x00, 0x7F, 0x80, 0x8F, 0x9F, 0xA0, 0xBF,
                                    0xC0, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0x85};
  // The starting value must not be zero, because the shifts and XORs below would then produce zero
  // for ever. Being fixed, it gives the same inputs on each run, so a failure can be repeated.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  // A small xorshift generator. Each call changes the captured state, so adding or moving a call
  // changes all inputs that follow.
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 11, so the empty string is covered and many inputs end inside a
    // character.
    std::string in(next() % 12, '\0');
    for (auto& ch : in) ch = static_cast<char>(alphabet[next() % sizeof alphabet]);
    const std::string lossy = text::from_utf8_lossy(in);
    // The failure message uses the escaped form, since the raw bytes may not be printable.
    ASSERT_TRUE(text::is_utf8(lossy)) << text::debug_str(in);
    const auto r = text::from_utf8(in);
    // Holds in both directions: valid input comes back unchanged, and invalid input can never
    // equal the lossy text, which is itself valid.
    EXPECT_EQ(r.ok(), lossy == in);
    if (!r.ok()) {
      // Everything before the error is valid and kept as is.
      EXPECT_TRUE(text::is_utf8(std::string_view(in).substr(0, r.error().valid_up_to)));
      // Replacement starts at the error and not before it, so both strings share the same first
      // valid_up_to bytes.
      EXPECT_EQ(lossy.compare(0, r.error().valid_up_to, in, 0, r.error().valid_up_to), 0);
    }
    // Debug output has to be valid even for invalid input.
    EXPECT_TRUE(text::is_utf8(text::debug_str(in)));
    const auto t = text::trim(in);
    // The result must be a view into the input itself, so its start and end are compared as
    // pointers with the bounds of the input.
    EXPECT_GE(t.data(), in.data());
    EXPECT_LE(t.data() + t.size(), in.data() + in.size());
    // Tries each cut position up to the input length, including those that fall inside a
    // character.
    for (std::size_t n = 0; n <= in.size(); ++n) {
      // Cuts the repaired text and not the input, because the check that the result is valid UTF-8
      // makes sense only if the text was valid before the cut.
      const auto cut = text::truncate_utf8(lossy, n);
      EXPECT_TRUE(text::is_utf8(cut));
      EXPECT_LE(cut.size(), n);
    }
  }
}

}  // namespace
