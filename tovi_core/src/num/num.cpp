/*
 * Limits a float or double to a range through one shared template, which throws
 * std::invalid_argument when the bounds are unusable.
 */
#include "tovi_core/num.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "tovi_core/text.hpp"

namespace tovi_core::num {

namespace {
template <class F>
F clamp_impl(F x, F lo, F hi) {
  // Written as a negation so that a NaN bound throws too; a NaN x passes through unchanged.
  if (!(lo <= hi)) {
    throw std::invalid_argument(fmt::format("min > max, or either was NaN. min = {}, max = {}", text::dbg(lo),
                                            text::dbg(hi)));
  }
  if (x < lo) x = lo;
  if (x > hi) x = hi;
  return x;
}
}  // namespace

float clamp(float x, float lo, float hi) { return clamp_impl(x, lo, hi); }
double clamp(double x, double lo, double hi) { return clamp_impl(x, lo, hi); }

}  // namespace tovi_core::num
