/*
 * Gates a fast-moving confidence signal and blends five joint angles across gate changes, with
 * small helpers for time steps, angle wrapping and quaternions. EmfGate::step turns confidence and
 * elapsed time into an open flag. That flag and a weight w go to blend_output, which adds a fading
 * offset to the target so the result does not jump. FingerBlend carries the last output and
 * offsets between calls, so calls must follow time order; blend_unaligned wipes that history.
 */
#include "tovi_sdk/algorithms/emf_imu_fusion.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tovi_sdk::algorithms::emf_imu_fusion {

bool EmfGate::step(double conf, double dt) {
  const double rate = has_last && dt > 0.0 ? (conf - last_confidence) / dt : 0.0;
  rate_ema = rate_alpha * rate_ema + (1.0 - rate_alpha) * rate;
  last_confidence = conf;
  has_last = true;
  if (!open) {
    // While closed, stable time builds up only over consecutive good steps; a single low or
    // fast-changing sample restarts it from zero.
    stable_s = conf >= enter_confidence && std::abs(rate_ema) < max_rate ? stable_s + dt : 0.0;
    open = stable_s >= hold_s;
  } else {
    stable_s = 0.0;
    open = conf >= enter_confidence && rate_ema >= -fall_rate;
  }
  return open;
}

void EmfGate::reset() {
  const EmfGate fresh;
  last_confidence = fresh.last_confidence;
  rate_ema = fresh.rate_ema;
  stable_s = fresh.stable_s;
  has_last = fresh.has_last;
  open = fresh.open;
}

double fusion_dt(double stamp_s, std::optional<double> last) {
  if (last && stamp_s > *last && stamp_s - *last < 0.1) return stamp_s - *last;
  return 1.0 / 120.0;
}

double wrap_angle(double d) {
  constexpr double pi = std::numbers::pi;
  // fmod keeps the sign of its input, hence the correction below. For d = 3.5, m is about 0.358
  // and the result about -2.783.
  double m = std::fmod(d + pi, 2.0 * pi);
  if (m < 0.0) m += 2.0 * pi;
  return -pi + m;
}

std::array<double, 5> blend_output(FingerBlend& b, const std::array<double, 5>& target, double w, bool open) {
  if (b.has_previous && b.previous_open != open) {
    for (std::size_t i = 0; i < 5; ++i) b.offsets[i] = wrap_angle(b.previous[i] - target[i]);
    b.in_transition = !open;
  }
  bool keep;
  if (w >= 0.05 || open) {
    b.in_transition = false;
    keep = true;
  } else {
    keep = !(b.in_transition && b.has_previous);
  }
  const double k_w = 1.0 - std::clamp(w, 0.0, 1.0);
  // Dividing by k_w cancels the multiplication below, so the output holds at its previous value,
  // up to a whole turn, while a just-closed gate has w under 0.05. With w = 0.04 and a gap of
  // 0.48, the offset is 0.5 and 0.96 * 0.5 restores 0.48.
  if (!keep)
    for (std::size_t i = 0; i < 5; ++i) b.offsets[i] = wrap_angle(b.previous[i] - target[i]) / k_w;
  if (k_w <= 0.0) b.offsets = {};
  std::array<double, 5> out{};
  for (std::size_t i = 0; i < 5; ++i) out[i] = target[i] + k_w * b.offsets[i];
  b.previous = out;
  b.has_previous = true;
  b.previous_open = open;
  return out;
}

std::array<double, 5> blend_unaligned(FingerBlend& b, const std::array<double, 5>& q_ik, bool open) {
  b.has_previous = false;
  b.in_transition = false;
  b.offsets = {};
  b.previous_open = open;
  return q_ik;
}

std::array<double, 4> rotation_matrix_to_quaternion(const Mat3& r) {
  const double tr = r(0, 0) + r(1, 1) + r(2, 2);
  if (tr > 0.0) {
    const double s = 2.0 * std::sqrt(tr + 1.0);
    return {(r(2, 1) - r(1, 2)) / s, (r(0, 2) - r(2, 0)) / s, (r(1, 0) - r(0, 1)) / s, s / 4.0};
  }
  // Picks the largest diagonal term so that s stays well away from zero as a divisor. Results are
  // ordered x, y, z, w.
  if (r(0, 0) > r(1, 1) && r(0, 0) > r(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + r(0, 0) - r(1, 1) - r(2, 2));
    return {s / 4.0, (r(0, 1) + r(1, 0)) / s, (r(0, 2) + r(2, 0)) / s, (r(2, 1) - r(1, 2)) / s};
  }
  if (r(1, 1) > r(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + r(1, 1) - r(0, 0) - r(2, 2));
    return {(r(0, 1) + r(1, 0)) / s, s / 4.0, (r(1, 2) + r(2, 1)) / s, (r(0, 2) - r(2, 0)) / s};
  }
  const double s = 2.0 * std::sqrt(1.0 + r(2, 2) - r(0, 0) - r(1, 1));
  return {(r(0, 2) + r(2, 0)) / s, (r(1, 2) + r(2, 1)) / s, s / 4.0, (r(1, 0) - r(0, 1)) / s};
}

}  // namespace tovi_sdk::algorithms::emf_imu_fusion
