#pragma once
// Floats from and to their IEEE bit patterns, for tables of exact values.

#include <cstdint>
#include <cstring>

namespace tovi_testing {

inline double f64_bits(unsigned long long b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}
inline float f32_bits(unsigned b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
inline unsigned bits_of(float f) {
  unsigned b;
  std::memcpy(&b, &f, 4);
  return b;
}

}  // namespace tovi_testing
