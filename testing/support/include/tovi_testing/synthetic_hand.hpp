// Synthetic calibration recordings: coil observations computed by forward kinematics from a known
// hand model and known joint angles (used by the tests and the benchmarks).
#pragma once

#include "tovi_caliber/finger_fk.hpp"
#include "tovi_caliber/joint_limits.hpp"
#include "tovi_caliber/params.hpp"
#include "tovi_caliber/poses.hpp"
#include "tovi_caliber/skeleton.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace tovi_caliber::synthetic {

inline constexpr double kDeg = 0.017453292519943295;

inline HandModel builtin_model() { return parse_skeleton(builtin_skeleton_json()).value(); }
inline JointLimits builtin_limits() { return load_joint_limits(BUILTIN_JOINT_LIMITS_JSON).value(); }

/// The built-in model with a known set of changes (the fit should find them again).
inline HandModel perturbed_model() {
  HandModel m = builtin_model();
  m.emf_tx_pos += Vec3(3.0, -4.0, 2.5);
  m.emf_tx_rpy += Vec3(0.03, -0.02, 0.05);
  m.thumb.bones += Vec3(1.5, -1.0, 0.8);
  m.fingers[0].bones += Vec3(-1.2, 0.9, 0.6);
  m.fingers[1].bones += Vec3(1.0, -0.8, 1.1);
  m.fingers[2].bones += Vec3(0.7, 0.5, -0.9);
  m.fingers[3].bones += Vec3(-0.6, 0.7, 0.5);
  m.thumb.emf_rx_pos += Vec3(0.8, -0.6, 0.5);
  m.fingers[0].emf_rx_pos += Vec3(0.5, 0.6, -0.4);
  m.fingers[2].emf_rx_pos += Vec3(-0.4, -0.5, 0.6);
  m.fingers[1].emf_rx_rpy += Vec3(0.02, -0.015, 0.01);
  m.thumb.emf_rx_rpy += Vec3(0.03, 0.02, -0.02);
  return m;
}

/// Moves the thumb's five angles so that its tip meets the tip of finger t (wrist frame).
inline void solve_thumb_contact(const HandModel& m, const JointLimits& limits, std::vector<double>& a,
                                std::size_t t) {
  for (int it = 0; it < 200; ++it) {
    const FingerFk target = finger_fk(m, t, finger_angles(t, a), true);
    const FingerFk thumb = finger_fk(m, 0, finger_angles(0, a), true);
    const FrameJacobian j = fk_frame_jacobian(m, thumb, 0, 4, 1000, 0, true);
    const Vec3 e = thumb.frames[4].position - target.frames[4].position;
    if (e.norm() < 1e-9) break;
    Eigen::Matrix<double, 3, 5> jm = Eigen::Matrix<double, 3, 5>::Zero();
    for (const auto& [idx, v] : j.position_terms)
      if (idx < 5) jm.col(static_cast<Eigen::Index>(idx)) += v;
    const Eigen::Matrix<double, 5, 5> h = jm.transpose() * jm + 1e-2 * Eigen::Matrix<double, 5, 5>::Identity();
    const Eigen::Matrix<double, 5, 1> step = h.ldlt().solve(-jm.transpose() * e);
    for (std::size_t k = 0; k < 5; ++k)
      a[k] = std::clamp(a[k] + step[static_cast<Eigen::Index>(k)], joint_lower(limits, 0, k) + 1e-3,
                        joint_upper(limits, 0, k) - 1e-3);
  }
}

/// The true angles of the six calibration poses.
inline std::vector<std::vector<double>> true_angles(const HandModel& m, const JointLimits& limits) {
  std::vector<std::vector<double>> out;
  // palmFlat
  std::vector<double> flat(21, 0.0);
  for (std::size_t f = 1; f < 5; ++f) {
    flat[finger_angle_offset(f) + 2] = 1.0 * kDeg;
    flat[finger_angle_offset(f) + 3] = 1.0 * kDeg;
  }
  out.push_back(flat);
  for (std::size_t t = 1; t < 5; ++t) {
    std::vector<double> a(21, 0.0);
    for (std::size_t f = 1; f < 5; ++f) {
      const std::size_t o = finger_angle_offset(f);
      const bool target = f == t;
      a[o + 0] = (target ? 50.0 : 20.0) * kDeg;
      a[o + 1] = (target ? 2.0 : 0.0) * kDeg;
      a[o + 2] = (target ? 80.0 : 15.0) * kDeg;
      a[o + 3] = (target ? 40.0 : 10.0) * kDeg;
    }
    a[0] = 20 * kDeg;
    a[1] = 30 * kDeg;
    a[2] = 10 * kDeg;
    a[3] = 20 * kDeg;
    a[4] = 20 * kDeg;
    solve_thumb_contact(m, limits, a, t);
    out.push_back(a);
  }
  std::vector<double> table(21, 0.0);
  for (std::size_t f = 1; f < 5; ++f) {
    const std::size_t o = finger_angle_offset(f);
    table[o + 0] = 86.0 * kDeg;
    table[o + 1] = 1.0 * kDeg;
    table[o + 2] = 3.0 * kDeg;
    table[o + 3] = 3.0 * kDeg;
  }
  table[1] = 10 * kDeg;
  table[3] = 10 * kDeg;
  table[4] = 10 * kDeg;
  out.push_back(table);
  return out;
}

inline EmfFrame frame_of(const HandModel& m, const std::vector<double>& angles, bool mirror) {
  EmfFrame frame;
  for (std::size_t f = 0; f < 5; ++f) {
    const FkFrame c = finger_fk_tx(m, f, finger_angles(f, angles)).frames[5];
    Vec3 p = c.position;
    Mat3 r = c.rotation;
    if (mirror) {
      const Mat3 mm = Vec3(1, -1, 1).asDiagonal();
      p.y() = -p.y();
      r = mm * r * mm;
    }
    const Eigen::Quaterniond q(r);
    frame.poses.push_back({{static_cast<float>(p.x() / 1000.0), static_cast<float>(p.y() / 1000.0),
                            static_cast<float>(p.z() / 1000.0)},
                           {static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()),
                            static_cast<float>(q.w())}});
  }
  return frame;
}

/// A recording of the six poses (frames_per_pose identical frames each); mirrored for a left hand.
inline RecordedPoses recording(const HandModel& truth, const std::vector<std::vector<double>>& angles, bool mirror,
                               std::size_t frames_per_pose = 1) {
  RecordedPoses rec;
  for (std::size_t i = 0; i < POSE_NAME_MAP.size(); ++i) {
    auto& list = rec[std::string(POSE_NAME_MAP[i].recorded)];
    for (std::size_t k = 0; k < frames_per_pose; ++k) list.push_back(frame_of(truth, angles[i], mirror));
  }
  return rec;
}

}  // namespace tovi_caliber::synthetic
