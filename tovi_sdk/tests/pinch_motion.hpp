#pragma once
// A pinch recording of known truth for the thumb-pinch solver: the thumb moves in its synergy
// coordinates with its IMU riding on the distal bone through the mount, each finger in turn
// snaps onto the thumb tip and holds, the palm stays still.
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <Eigen/Geometry>

#include "tovi_sdk/algorithms/joint_kf.hpp"
#include "tovi_sdk/algorithms/kf_calib.hpp"
#include "tovi_sdk/algorithms/thumb_pinch.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"

namespace pinch_motion {

namespace kc = tovi_sdk::algorithms::kf_calib;
namespace fc = tovi_sdk::algorithms::finger_chain;
namespace jk = tovi_sdk::algorithms::joint_kf;
namespace hm = tovi_sdk::devices::tovi_glove::hand_model;
using kc::Mat3;
using kc::Vec3;
using Vec5 = Eigen::Matrix<double, 5, 1>;

inline Mat3 random_rotation(unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd;
  return Eigen::Quaterniond(nd(gen), nd(gen), nd(gen), nd(gen)).normalized().toRotationMatrix();
}
inline std::array<double, 9> flat(const Mat3& m) {
  return {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2)};
}
inline double angle_between(const Mat3& a, const Mat3& b) { return Eigen::AngleAxisd(a * b.transpose()).angle() * kc::kRadToDeg; }
inline std::array<double, 5> as_array(const Vec5& v) { return {v(0), v(1), v(2), v(3), v(4)}; }

// The hand, its chains and one pinch pose per finger it can reach: thumb synergy coordinates and
// that finger's angles with the two tips together.
struct PinchPose {
  std::size_t finger;
  Vec3 z;
  Vec5 angles;
};
struct PinchHand {
  std::string urdf = std::string(hm::builtin_hand_urdf(hm::HandSide::Left));
  fc::HandChains chains;
  jk::SynergyMatrices syn = jk::finger_synergy_matrices(true);
  Vec3 z_open = Vec3(0.1, 0.1, 0.1);
  std::vector<PinchPose> poses;

  PinchHand() {
    for (std::size_t f = 0; f < 5; ++f) chains[f] = *fc::build_finger_chain(urdf, fc::kFingerNames[f]);
    for (std::size_t f = 1; f < 5; ++f) {
      double best = 1e9;
      PinchPose pose{f, Vec3::Zero(), Vec5::Zero()};
      for (double rot : {0.0, 0.4, 0.8, 1.2})
        for (double abd : {0.0, 0.4, 0.8})
          for (double flex : {0.3, 0.6, 0.9, 1.2}) {
            const Vec3 z(rot, abd, flex);
            const Vec3 target = fc::finger_fk_with_jacobian(chains[0], as_array(syn.a * z)).tip;
            Vec5 q = Vec5::Zero();
            q(0) = 0.6;
            q(2) = 0.6;
            q(3) = 0.4;
            for (int it = 0; it < 60; ++it) {
              const auto fk = fc::finger_fk_with_jacobian(chains[f], as_array(q));
              const Eigen::Matrix<double, 3, 4> j = fk.jacobian.leftCols(4);
              q.head<4>() += j.transpose() * (j * j.transpose() + 1e-6 * Mat3::Identity()).inverse() * (target - fk.tip);
            }
            const double err = (fc::finger_fk_with_jacobian(chains[f], as_array(q)).tip - target).norm();
            if (err < best) {
              best = err;
              pose = {f, z, q};
            }
          }
      if (best < 1e-4) poses.push_back(pose);
    }
  }
};

inline const PinchHand& hand() {
  static const PinchHand h;
  return h;
}

struct Script {
  Mat3 mount = random_rotation(5);     // the r_dh_imu parameter being solved
  Mat3 receiver = random_rotation(6);  // thumb r_rx_imu
  bool right = false;
  int cycles = 5;
  double end_s = 1e9;                  // cut the recording here
  std::function<double(double)> confidence = [](double) { return 0.95; };
};

inline double smooth(double u) { return u <= 0 ? 0 : u >= 1 ? 1 : (1 - std::cos(M_PI * u)) / 2; }

// Open for 0.5 s, then per 2 s cycle (one finger after another): the thumb moves to the pinch
// pose in 0.3 s, the finger snaps shut in 0.01 s, they hold 1 s, the finger opens in 0.01 s, the
// thumb goes back in 0.3 s and rests. Returns (pose index, thumb weight, finger weight).
inline std::tuple<std::size_t, double, double> pinch_phase(double t, std::size_t poses) {
  if (t < 0.5) return {0, 0, 0};
  const auto cycle = static_cast<std::size_t>((t - 0.5) / 2.0);
  const double c = t - 0.5 - 2.0 * static_cast<double>(cycle);
  const std::size_t p = cycle % poses;
  if (c < 0.3) return {p, smooth(c / 0.3), 0};
  if (c < 0.31) return {p, 1, smooth((c - 0.3) / 0.01)};
  if (c < 1.31) return {p, 1, 1};
  if (c < 1.32) return {p, 1, 1 - smooth((c - 1.31) / 0.01)};
  if (c < 1.62) return {p, 1 - smooth((c - 1.32) / 0.3), 0};
  return {p, 0, 0};
}

inline std::vector<kc::PinchEvent> record(const Script& s) {
  const auto& h = hand();
  const Mat3 k = (Mat3() << 0, 0, -1, 0, -1, 0, -1, 0, 0).finished();
  const Mat3 d = s.right ? Mat3(Eigen::Vector3d(-1, 1, -1).asDiagonal()) : Mat3::Identity();
  const Mat3 full = d * k * s.mount;  // distal <- IMU
  const Mat3 btx = *h.chains[0].emf_rotation;
  const Vec3 up(0.2, -0.3, 0.93);
  std::vector<kc::PinchEvent> ev;
  const double dt = 1.0 / 800.0;
  const double length = std::min(0.5 + 2.0 * s.cycles + 0.5, s.end_s);
  const auto n = static_cast<std::size_t>(length / dt);
  auto thumb_z = [&](double t) {
    const auto [p, w, wf] = pinch_phase(t, h.poses.size());
    return Vec3(h.z_open + w * (h.poses[p].z - h.z_open));
  };
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) * dt;
    const Vec3 z = thumb_z(t);
    const Vec3 zd = (thumb_z(t + 1e-5) - thumb_z(t - 1e-5)) / 2e-5;
    const Vec5 th = h.syn.a * z, thd = h.syn.a * zd;
    const auto orr = fc::finger_orientation_and_rate(h.chains[0], as_array(th), as_array(thd));
    const Mat3 imu = orr.r * full;  // wrist <- thumb IMU
    ev.push_back(kc::PinchEvent::thumb_imu(imu.transpose() * up * 9.80665, full.transpose() * orr.w));
    ev.push_back(kc::PinchEvent::palm_imu(up * 9.80665, Vec3::Zero()));
    if (i % 6 == 0) {
      const auto [p, w, wf] = pinch_phase(t, h.poses.size());
      kc::PinchEvent e;
      e.t = 100.0 + t;
      e.thumb_confidence = s.confidence(t);
      e.angles[0] = as_array(th);
      e.angles[h.poses[p].finger] = as_array(wf * h.poses[p].angles);
      const Eigen::Quaterniond q(btx.transpose() * imu * s.receiver.transpose());
      e.thumb_orientation = {q.x(), q.y(), q.z(), q.w()};
      ev.push_back(e);
    }
  }
  return ev;
}


}  // namespace pinch_motion
