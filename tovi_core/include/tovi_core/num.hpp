#pragma once
// Number helpers with Rust's semantics where a plain C++ cast or std function differs.
//
//   num::saturating_cast<std::int16_t>(x)  float/double -> any integer like Rust `x as i16`:
//                                           truncates toward zero, NaN -> 0, out of range and
//                                           +-inf saturate to the type's min/max.
//   num::f64_to_f32(x)                      Rust `x as f32`: nearest, overflow -> +-inf.
//   num::min(a, b) / num::max(a, b)         f32::min/max: a NaN argument is ignored (NaN only
//                                           when both are NaN).
//   num::clamp(x, lo, hi)                   f32::clamp: NaN x stays NaN; lo > hi or a NaN
//                                           bound throws std::invalid_argument (Rust panics).
//   num::total_cmp(a, b)                    f64::total_cmp: -NaN < -inf < ... < -0 < +0 < ... <
//                                           inf < NaN; std::sort(v.begin(), v.end(), num::TotalLess{}).
// f32 arithmetic stays f32: keep float operands float (the build uses -ffp-contract=off).

#include <compare>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace tovi_core::num {

template <class I, class F>
constexpr I saturating_cast(F v) noexcept {
  static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>, "integer target");
  static_assert(std::is_floating_point_v<F>, "floating-point source");
  using L = std::numeric_limits<I>;
  if (v != v) return 0;  // NaN
  // 2^digits is the first value above max; it is exact in every float type.
  constexpr F upper = static_cast<F>(static_cast<long double>(L::max()) + 1.0L);
  constexpr F lower = static_cast<F>(L::min());  // 0 or -2^digits, exact
  if (v >= upper) return L::max();
  if (v <= lower) return L::min();
  return static_cast<I>(v);  // in range after truncation
}

// Rust `x as f32` for an f64: round to nearest; beyond the f32 range gives +-inf.
inline float f64_to_f32(double v) noexcept {
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  constexpr double lim = static_cast<double>(std::numeric_limits<float>::max());
  if (v > lim || v < -lim) {
    // Values that still round to FLT_MAX stay finite (IEEE round-to-nearest).
    const double half_ulp = std::ldexp(1.0, 127 - 24);
    if (v >= lim + half_ulp) return std::numeric_limits<float>::infinity();
    if (v <= -(lim + half_ulp)) return -std::numeric_limits<float>::infinity();
    return v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  }
  return static_cast<float>(v);
}

inline float min(float a, float b) noexcept { return std::fmin(a, b); }
inline double min(double a, double b) noexcept { return std::fmin(a, b); }
inline float max(float a, float b) noexcept { return std::fmax(a, b); }
inline double max(double a, double b) noexcept { return std::fmax(a, b); }

// Throws std::invalid_argument("min > max, or either was NaN. min = {lo:?}, max = {hi:?}").
float clamp(float x, float lo, float hi);
double clamp(double x, double lo, double hi);

inline std::strong_ordering total_cmp(double a, double b) noexcept {
  std::int64_t x, y;
  std::memcpy(&x, &a, 8);
  std::memcpy(&y, &b, 8);
  x ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(x >> 63) >> 1);
  y ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(y >> 63) >> 1);
  return x <=> y;
}
inline std::strong_ordering total_cmp(float a, float b) noexcept {
  std::int32_t x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  x ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(x >> 31) >> 1);
  y ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(y >> 31) >> 1);
  return x <=> y;
}

// Strict weak order for std::sort and ordered containers.
struct TotalLess {
  bool operator()(double a, double b) const noexcept { return total_cmp(a, b) < 0; }
  bool operator()(float a, float b) const noexcept { return total_cmp(a, b) < 0; }
};

}  // namespace tovi_core::num
