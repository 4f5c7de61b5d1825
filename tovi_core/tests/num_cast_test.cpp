// Number helpers against the reference semantics of Rust's `as` casts and f32/f64 methods
// (expected values produced by Rust's std for the same bit patterns).
#include "tovi_core/num.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>
#include "tovi_testing/bits.hpp"

namespace num = tovi_core::num;

namespace {

using tovi_testing::f64_bits;
using tovi_testing::f32_bits;
using tovi_testing::bits_of;

// Fractions are cut toward zero, out-of-range values stop at the nearest limit of the target type,
// and NaN becomes 0. For example 0x3FFE666666666666 is 1.9 and gives 1 at every width, while its
// negative gives -1 for signed types and 0 for unsigned ones.
TEST(SaturatingCast, F64ToEveryWidth) {
  struct Case {
    unsigned long long bits;
    int i8;
    int u8;
    int i16;
    int u16;
    long long i32;
    // A signed long long holds the whole u32 range, so 4294967295 fits and the comparison with a
    // uint32_t widens both sides without changing either value.
    long long u32;
    long long i64;
    unsigned long long u64;
  };
  // Rows sit on both sides of each type's limits. -128.9 still truncates to -128 in i8, but -129
  // is held at -128 there while i16 keeps it. 2^63 is one too many for i64 and exact for u64. The
  // lowest i64 is written as a subtraction because its magnitude alone does not fit a long long
  // literal.
  const Case cases[] = {
    {0x0000000000000000ull, 0, 0, 0, 0, 0, 0, 0ll, 0ull},
    {0x8000000000000000ull, 0, 0, 0, 0, 0, 0, 0ll, 0ull},
    {0x3FFE666666666666ull, 1, 1, 1, 1, 1, 1, 1ll, 1ull},
    {0xBFFE666666666666ull, -1, 0, -1, 0, -1, 0, -1ll, 0ull},
    {0x405FE00000000000ull, 127, 127, 127, 127, 127, 127, 127ll, 127ull},
    {0x4060000000000000ull, 127, 128, 128, 128, 128, 128, 128ll, 128ull},
    {0xC0601CCCCCCCCCCDull, -128, 0, -128, 0, -128, 0, -128ll, 0ull},
    {0xC060200000000000ull, -128, 0, -129, 0, -129, 0, -129ll, 0ull},
    {0x406FFCCCCCCCCCCDull, 127, 255, 255, 255, 255, 255, 255ll, 255ull},
    {0x4070000000000000ull, 127, 255, 256, 256, 256, 256, 256ll, 256ull},
    {0x40EFFFF000000000ull, 127, 255, 32767, 65535, 65535, 65535, 65535ll, 65535ull},
    {0xC0E0001000000000ull, -128, 0, -32768, 0, -32768, 0, -32768ll, 0ull},
    {0x41DFFFFFFFF9999Aull, 127, 255, 32767, 65535, 2147483647, 2147483647, 2147483647ll, 2147483647ull},
    {0x41E0000000000000ull, 127, 255, 32767, 65535, 2147483647, 2147483648, 2147483648ll, 2147483648ull},
    {0xC1E0000000200000ull, -128, 0, -32768, 0, -2147483648, 0, -2147483649ll, 0ull},
    {0x41F0000000000000ull, 127, 255, 32767, 65535, 2147483647, 4294967295, 4294967296ll, 4294967296ull},
    {0x43E0000000000000ull, 127, 255, 32767, 65535, 2147483647, 4294967295, 9223372036854775807ll, 9223372036854775808ull},
    {0xC3E0000000000000ull, -128, 0, -32768, 0, -2147483648, 0, -9223372036854775807ll-1ll, 0ull},
    {0x43F0000000000000ull, 127, 255, 32767, 65535, 2147483647, 4294967295, 9223372036854775807ll, 18446744073709551615ull},
    {0x7E37E43C8800759Cull, 127, 255, 32767, 65535, 2147483647, 4294967295, 9223372036854775807ll, 18446744073709551615ull},
    {0xFE37E43C8800759Cull, -128, 0, -32768, 0, -2147483648, 0, -9223372036854775807ll-1ll, 0ull},
    {0x7FF8000000000000ull, 0, 0, 0, 0, 0, 0, 0ll, 0ull},
    {0x7FF0000000000000ull, 127, 255, 32767, 65535, 2147483647, 4294967295, 9223372036854775807ll, 18446744073709551615ull},
    {0xFFF0000000000000ull, -128, 0, -32768, 0, -2147483648, 0, -9223372036854775807ll-1ll, 0ull},
    {0xBFECCCCCCCCCCCCDull, 0, 0, 0, 0, 0, 0, 0ll, 0ull},
  };
  for (const auto& c : cases) {
    const double v = f64_bits(c.bits);
    // The eight checks are shared by all rows, so the trace is what tells which input failed.
    SCOPED_TRACE(v);
    EXPECT_EQ(num::saturating_cast<std::int8_t>(v), c.i8);
    EXPECT_EQ(num::saturating_cast<std::uint8_t>(v), c.u8);
    EXPECT_EQ(num::saturating_cast<std::int16_t>(v), c.i16);
    EXPECT_EQ(num::saturating_cast<std::uint16_t>(v), c.u16);
    EXPECT_EQ(num::saturating_cast<std::int32_t>(v), c.i32);
    EXPECT_EQ(num::saturating_cast<std::uint32_t>(v), c.u32);
    EXPECT_EQ(num::saturating_cast<std::int64_t>(v), c.i64);
    EXPECT_EQ(num::saturating_cast<std::uint64_t>(v), c.u64);
  }
}

// Near the 32-bit and 64-bit limits floats are sparse: just below 2^31 they are 128 apart, so
// 2147483520 is followed directly by 2147483648. No float equals the largest i32, and a range
// check against that limit converted to float would really compare with 2^31.
TEST(SaturatingCast, F32Source) {
  struct Case {
    unsigned bits;
    int i32;
    unsigned u32;
    long long i64;
    unsigned long long u64;
  };
  const Case cases[] = {
    {0x4EFFFFFFu, 2147483520, 2147483520u, 2147483520ll, 2147483520ull},
    {0x4F000000u, 2147483647, 2147483648u, 2147483648ll, 2147483648ull},
    {0xCF000000u, -2147483648, 0u, -2147483648ll, 0ull},
    {0x4F7FFFFFu, 2147483647, 4294967040u, 4294967040ll, 4294967040ull},
    {0x4F800000u, 2147483647, 4294967295u, 4294967296ll, 4294967296ull},
    {0x5EFFFFFEu, 2147483647, 4294967295u, 9223370937343148032ll, 9223370937343148032ull},
    {0x5F000000u, 2147483647, 4294967295u, 9223372036854775807ll, 9223372036854775808ull},
    {0x5F7FFFFFu, 2147483647, 4294967295u, 9223372036854775807ll, 18446742974197923840ull},
    {0x5F800000u, 2147483647, 4294967295u, 9223372036854775807ll, 18446744073709551615ull},
    {0x7FC00000u, 0, 0u, 0ll, 0ull},
    {0xBFC00000u, -1, 0u, -1ll, 0ull},
  };
  for (const auto& c : cases) {
    const float v = f32_bits(c.bits);
    SCOPED_TRACE(v);
    EXPECT_EQ(num::saturating_cast<std::int32_t>(v), c.i32);
    EXPECT_EQ(num::saturating_cast<std::uint32_t>(v), c.u32);
    EXPECT_EQ(num::saturating_cast<std::int64_t>(v), c.i64);
    EXPECT_EQ(num::saturating_cast<std::uint64_t>(v), c.u64);
  }
  // The cast must also work in a constant expression; 300 is above 255, so it stops there at
  // compile time.
  static_assert(num::saturating_cast<std::uint8_t>(300.0f) == 255);
}

// Narrowing rounds to nearest with ties to even, and a magnitude that rounds past the largest
// float becomes an infinity of the same sign.
TEST(F64ToF32, RoundsAndOverflowsToInfinity) {
  const double flt_max = std::numeric_limits<float>::max();
  EXPECT_EQ(num::f64_to_f32(flt_max), std::numeric_limits<float>::max());
  // The largest float is 2^128 - 2^104, so adding 2^103 lands exactly halfway to 2^128. The next
  // double toward zero is just under that point and must round down; the first row below is the
  // halfway point itself and must go up.
  EXPECT_EQ(num::f64_to_f32(std::nextafter(flt_max + std::ldexp(1.0, 103), 0.0)), std::numeric_limits<float>::max());
  struct Case {
    unsigned long long in;
    unsigned out;
  };
  const Case cases[] = {
      {0x47EFFFFFF0000000ull, 0x7F800000u},  // exactly halfway to 2^128: ties to even -> inf
      {0x47EFFFFFF058F701ull, 0x7F800000u},
      {0x48078287F49C4A1Dull, 0x7F800000u},  // 1e39
      {0xC8078287F49C4A1Dull, 0xFF800000u},  // -1e39
      {0x3FB999999999999Aull, 0x3DCCCCCDu},  // 0.1
      {0x358DEE7A4AD4B81Full, 0x00000000u},  // 1e-50 underflows to 0
  };
  // Comparing bits instead of values also checks the sign of a zero, which == would ignore.
  for (const auto& c : cases) EXPECT_EQ(bits_of(num::f64_to_f32(f64_bits(c.in))), c.out) << std::hex << c.in;
  EXPECT_TRUE(std::isnan(num::f64_to_f32(std::numeric_limits<double>::quiet_NaN())));
}

// min and max return the other operand when one is NaN, in either position, and NaN only when both
// are. clamp differs: a NaN value passes through, but a NaN bound is an error.
TEST(MinMaxClamp, NanIgnoringLikeRust) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(num::min(nan, 1.0f), 1.0f);
  EXPECT_EQ(num::min(1.0f, nan), 1.0f);
  EXPECT_EQ(num::max(nan, -3.0f), -3.0f);
  EXPECT_TRUE(std::isnan(num::max(nan, nan)));
  EXPECT_EQ(num::min(2.0, -1.0), -1.0);
  EXPECT_EQ(num::max(2.0, -1.0), 2.0);

  EXPECT_EQ(num::clamp(5.0f, 0.0f, 1.0f), 1.0f);
  EXPECT_EQ(num::clamp(-5.0, 0.0, 1.0), 0.0);
  EXPECT_EQ(num::clamp(0.5f, 0.0f, 1.0f), 0.5f);
  EXPECT_TRUE(std::isnan(num::clamp(nan, 0.0f, 1.0f)));  // NaN stays NaN
  // With a NaN bound the test min > max is false, so the bound needs its own NaN check. The
  // message is compared whole, including the ".0" printed after a whole number.
  try {
    (void)num::clamp(2.0f, nan, 1.0f);
    // Reached only if clamp returned normally.
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "min > max, or either was NaN. min = NaN, max = 1.0");
  }
  EXPECT_THROW((void)num::clamp(0.0, 2.0, 1.0), std::invalid_argument);
}

// Plain < is no strict weak order once NaN is present, and std::sort needs one. The total order
// places negative NaN first, positive NaN last and -0.0 directly before 0.0, so these nine
// distinct inputs have exactly one sorted result.
TEST(TotalCmp, SortsLikeTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v = {1.0, nan, -0.0, -inf, 0.0, -nan, inf, -2.5, 5e-324};
  std::sort(v.begin(), v.end(), num::TotalLess{});
  ASSERT_EQ(v.size(), 9u);
  // NaN equals nothing and -0.0 == 0.0 is true, so the sign bit is what tells these entries apart.
  EXPECT_TRUE(std::isnan(v[0]) && std::signbit(v[0]));
  EXPECT_EQ(v[1], -inf);
  EXPECT_EQ(v[2], -2.5);
  EXPECT_TRUE(v[3] == 0.0 && std::signbit(v[3]));
  EXPECT_TRUE(v[4] == 0.0 && !std::signbit(v[4]));
  EXPECT_EQ(v[5], 5e-324);
  EXPECT_EQ(v[6], 1.0);
  EXPECT_EQ(v[7], inf);
  EXPECT_TRUE(std::isnan(v[8]) && !std::signbit(v[8]));

  // The float overload follows the same order: the zeros are not equal, and positive NaN ranks
  // above infinity.
  EXPECT_EQ(num::total_cmp(-0.0f, 0.0f), std::strong_ordering::less);
  EXPECT_EQ(num::total_cmp(1.0f, 1.0f), std::strong_ordering::equal);
  EXPECT_EQ(num::total_cmp(std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()),
            std::strong_ordering::greater);
}

}  // namespace
