/*
 * Turns raw hand points into the pose the solver works on. prepare_keypoints runs the steps in a
 * fixed order: align to a wrist-centred hand frame, rotate, shift, then pull pinching fingertips
 * together. The shifts come before the pinch step, so the thumb-to-tip distances it measures
 * include them. Points pass by value or are edited in place, and no state is kept between calls.
 */
#include "tovi_retargeting/keypoints.hpp"

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>

namespace tovi_retargeting {
namespace {

double sigmoid(double t) {
  // For negative t this form keeps exp at or below 1; the other one would overflow for a large
  // negative t.
  if (t < 0) {
    const double e = std::exp(t);
    return e / (e + 1.0);
  }
  return 1.0 / (1.0 + std::exp(-t));
}

bool nonzero(double v) { return !(v == 0.0); }  // NaN counts as non-zero

}  // namespace

bool offsets_nonzero(const std::array<double, 3>& w, const std::array<double, 3>& t) {
  for (int i = 0; i < 3; ++i) {
    if (nonzero(w[i]) || nonzero(t[i])) return true;
  }
  return false;
}

// Point 0 becomes the origin, and points 0, 5 and 9 define the palm plane. Both handedness
// branches flip two of the three axes, so each is a proper rotation and never mirrors the hand.
Keypoints align_hand_frame(const Keypoints& kp, bool is_right) {
  Keypoints c;
  for (std::size_t i = 0; i < kKeypointCount; ++i) c[i] = kp[i] - kp[0];
  const Eigen::Vector3d x0 = c[0] - c[9];
  const Eigen::Vector3d m = (c[0] + c[5] + c[9]) / 3.0;
  Eigen::Matrix3d a;
  a.row(0) = (c[0] - m).transpose();
  a.row(1) = (c[5] - m).transpose();
  a.row(2) = (c[9] - m).transpose();
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(a, Eigen::ComputeFullV);
  const Eigen::Vector3d sv = svd.singularValues();
  // The direction with the smallest singular value is the one in which the three centred points
  // spread least, which is the plane normal.
  int k = 0;
  for (int i = 1; i < 3; ++i) {
    if (sv[i] < sv[k]) k = i;
  }
  Eigen::Vector3d n = svd.matrixV().col(k);  // row k of V^T
  Eigen::Vector3d x = x0 - x0.dot(n) * n;
  x /= x.norm();
  Eigen::Vector3d z = x.cross(n);
  // The SVD leaves the sign of the normal open. Point 5 must lie on the positive z side of point
  // 9; n and z flip together so the frame stays right-handed.
  if ((c[5] - c[9]).dot(z) < 0) {
    n = -n;
    z = -z;
  }
  Keypoints out;
  for (std::size_t i = 0; i < kKeypointCount; ++i) {
    const double xn = n.dot(c[i]), xz = z.dot(c[i]), xx = x.dot(c[i]);
    out[i] = is_right ? Eigen::Vector3d(-xn, xz, -xx) : Eigen::Vector3d(xn, -xz, -xx);
  }
  return out;
}

// Rolls about x first, then pitches about y, then yaws about z, with fixed axes and angles in
// degrees.
void rotate_keypoints(Keypoints& points, const std::array<double, 3>& deg) {
  constexpr double kDegToRad = 0.017453292519943295;
  const double r = deg[0] * kDegToRad, p = deg[1] * kDegToRad, y = deg[2] * kDegToRad;
  const double sr = std::sin(r), cr = std::cos(r), sp = std::sin(p), cp = std::cos(p), sy = std::sin(y),
               cy = std::cos(y);
  Eigen::Matrix3d rot;
  rot << cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr,  //
      sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr,     //
      -sp, cp * sr, cp * cr;
  for (auto& pt : points) pt = rot * pt;
}

// Points 1 to 4 move by t and points 5 to 20 by w; point 0 stays at the origin.
void apply_keypoint_offsets(Keypoints& points, const std::array<double, 3>& w, const std::array<double, 3>& t) {
  const Eigen::Vector3d wv(w[0], w[1], w[2]), tv(t[0], t[1], t[2]);
  for (std::size_t i = 1; i <= 4; ++i) points[i] += tv;
  for (std::size_t i = 5; i < kKeypointCount; ++i) points[i] += wv;
}

// Falls from 1 at distance 0 to 0 at distance a. With a = 0.03, b = 0.01 and d = 0.015 the weight
// is 0.318 / 0.453, about 0.70.
double pinch_weight(double a, double b, double d) {
  const double r = sigmoid(a / b) - 0.5;
  if (!(d < a) || !std::isfinite(d) || !(r > 2.220446049250313e-16)) return 0.0;
  return std::clamp((sigmoid((a - d) / b) - 0.5) / r, 0.0, 1.0);
}

void attract_pinch(const PinchAttractor& pinch, Keypoints& points) {
  const double a = pinch.threshold_m, b = pinch.sigmoid_scale_m;
  if (!pinch.enabled || !std::isfinite(a) || !(a > 0) || !std::isfinite(b) || !(b > 0)) return;
  for (const auto& p : points) {
    if (!p.allFinite()) return;
  }
  const Eigen::Vector3d t = points[4];
  constexpr std::size_t kTips[4] = {8, 12, 16, 20};
  double w[4];
  double s = 0;
  for (int i = 0; i < 4; ++i) {
    w[i] = pinch_weight(a, b, (points[kTips[i]] - t).norm());
    s += w[i];
  }
  if (s == 0.0) return;
  Eigen::Vector3d acc = Eigen::Vector3d::Zero();
  // g is the product of the unpulled shares, so one tip with weight 1 brings the thumb fully to
  // the midpoint. A single tip at weight 0.5 halves the gap.
  double g = 1.0;
  for (int i = 0; i < 4; ++i) {
    acc += w[i] * points[kTips[i]];
    g *= 1.0 - w[i];
  }
  const Eigen::Vector3d mid = (t + acc / s) / 2.0;
  points[4] = t + (mid - t) * (1.0 - g);
  for (int i = 0; i < 4; ++i) {
    if (w[i] != 0.0) points[kTips[i]] += (mid - points[kTips[i]]) * w[i];
  }
}

Keypoints prepare_keypoints(const KeypointSettings& s, const Keypoints& keypoints) {
  Keypoints p = align_hand_frame(keypoints, s.is_right);
  if (nonzero(s.rotation_deg[0]) || nonzero(s.rotation_deg[1]) || nonzero(s.rotation_deg[2])) {
    rotate_keypoints(p, s.rotation_deg);
  }
  if (s.offsets_active) apply_keypoint_offsets(p, s.wrist_offset_m, s.thumb_offset_m);
  attract_pinch(s.pinch, p);
  return p;
}

}  // namespace tovi_retargeting
