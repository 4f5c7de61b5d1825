#pragma once
// The per-finger pieces of the EMF/IMU fusion: the confidence gate that decides when a
// finger's EMF solution is used, the frame step, the jump-free blend between the EMF angles
// and the filter's coasting estimate, and the rotation-to-quaternion used for output poses.
//
//   EmfGate gate;                       // closed
//   const bool open = gate.step(conf, fusion_dt(stamp_s, last_stamp));
//   FingerBlend b;  auto out = blend_output(b, target, w, open);
//
// The gate opens after 0.4 s of confidence >= 0.85 with a smoothed rate within 0.3/s; an open
// gate closes when the confidence drops below 0.85 or its smoothed rate below -0.15/s.

#include <array>
#include <optional>

#include "tovi_sdk/algorithms/finger_chain.hpp"

namespace tovi_sdk::algorithms::emf_imu_fusion {

using finger_chain::Mat3;

struct EmfGate {
  double enter_confidence = 0.85;
  double fall_rate = 0.15;
  double hold_s = 0.4;
  double max_rate = 0.3;
  double rate_alpha = 0.99;
  double last_confidence = 0.0;
  double rate_ema = 0.0;
  double stable_s = 0.0;
  bool has_last = false;
  bool open = false;

  /// One frame of confidence `conf` after `dt` seconds; returns the new open state.
  bool step(double conf, double dt);
  /// Back to the start state, constants kept.
  void reset();
};

/// 1/120 s, or stamp_s - last when last exists, stamp_s > last and the difference is below 0.1 s.
double fusion_dt(double stamp_s, std::optional<double> last);

/// d wrapped into [-pi, pi).
double wrap_angle(double d);

struct FingerBlend {
  std::array<double, 5> previous{};
  std::array<double, 5> offsets{};
  bool has_previous = false;
  bool previous_open = false;
  bool in_transition = false;
};
/// The output angles of an aligned finger: `target` (EMF angles when open, else the coasting
/// target) plus an offset that continues from the previous output at a source change and
/// fades as the blend weight `w` grows to 1.
std::array<double, 5> blend_output(FingerBlend& b, const std::array<double, 5>& target, double w, bool open);
/// A finger without alignment: its EMF angles, blend state cleared.
std::array<double, 5> blend_unaligned(FingerBlend& b, const std::array<double, 5>& q_ik, bool open);

/// (x, y, z, w), not normalised afterwards.
std::array<double, 4> rotation_matrix_to_quaternion(const Mat3& r);

}  // namespace tovi_sdk::algorithms::emf_imu_fusion
