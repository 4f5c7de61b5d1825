#pragma once
// Calibration motions with a known truth for the IMU-mount solvers: a finger bone (or the palm)
// turning through scripted sweeps, seen by an IMU with a known mount and by EMF sensors with a
// known mount, integrated on the IMU's clock.
#include <cmath>
#include <functional>
#include <vector>

#include <Eigen/Geometry>

#include "tovi_sdk/algorithms/kf_calib.hpp"

namespace kf_calib_motion {

namespace kc = tovi_sdk::algorithms::kf_calib;
using kc::Mat3;
using kc::Vec3;

inline Mat3 rot(const Vec3& axis, double angle) { return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix(); }
inline double angle_between(const Mat3& a, const Mat3& b) {
  return Eigen::AngleAxisd(a * b.transpose()).angle() * kc::kRadToDeg;
}

// One stretch of the script: for `duration` seconds, each listed axis (in the moving frame)
// turns by a bump 0 -> amplitude -> 0 (or a ramp 0 -> amplitude when `ramp`).
struct Sweep {
  Vec3 axis;
  double amplitude;
  bool ramp = false;
};
struct Stretch {
  double duration;
  std::vector<Sweep> sweeps;  // empty: rest
};

inline Vec3 body_rate(const std::vector<Stretch>& script, double t) {
  double t0 = 0.0;
  for (const auto& s : script) {
    if (t < t0 + s.duration) {
      const double u = (t - t0) / s.duration;
      Vec3 w = Vec3::Zero();
      for (const auto& sw : s.sweeps) {
        const double rate = sw.ramp ? sw.amplitude * M_PI / (2.0 * s.duration) * std::sin(M_PI * u)
                                    : sw.amplitude * M_PI / s.duration * std::sin(2.0 * M_PI * u);
        w += sw.axis.normalized() * rate;
      }
      return w;
    }
    t0 += s.duration;
  }
  return Vec3::Zero();
}
inline double script_length(const std::vector<Stretch>& script) {
  double t = 0.0;
  for (const auto& s : script) t += s.duration;
  return t;
}

struct Rig {
  Mat3 bone_imu = Mat3::Identity();    // moving frame <- IMU
  Mat3 sensor_imu = Mat3::Identity();  // EMF sensor <- IMU (finger steps)
  Vec3 up_world = Vec3(0.0, 0.8, 0.6).normalized();
  double imu_hz = 800.0;
  int emf_every = 6;        // an EMF frame every n IMU samples
  double t_start = 10.0;    // device clock of the first sample
  double emf_confidence = 0.95;
  Vec3 gyro_bias = Vec3::Zero();
};

// A finger step: the bone turns; the IMU and the finger's EMF sensor ride on it.
inline kc::ImuMountStepData finger_recording(const std::vector<Stretch>& script, const Rig& rig, std::size_t finger) {
  kc::ImuMountStepData out;
  std::vector<kc::EmfCalibSample> emf;
  const double dt = 1.0 / rig.imu_hz;
  const auto n = static_cast<std::size_t>(script_length(script) * rig.imu_hz);
  Mat3 r_wb = Mat3::Identity();
  const Mat3 bone_sensor = rig.bone_imu * rig.sensor_imu.transpose();
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) * dt;
    const Vec3 w = body_rate(script, t);
    kc::ImuCalibSample s;
    s.t = rig.t_start + t;
    s.gyro = rig.bone_imu.transpose() * w + rig.gyro_bias;
    s.accel = rig.bone_imu.transpose() * r_wb.transpose() * rig.up_world * 9.80665;
    out.imu.push_back(s);
    if (i % static_cast<std::size_t>(rig.emf_every) == 0) {
      const Eigen::Quaterniond q(r_wb * bone_sensor);
      emf.push_back({{q.x(), q.y(), q.z(), q.w()}, s.t, rig.emf_confidence});
    }
    const Vec3 wm = body_rate(script, t + dt / 2.0);
    if (wm.norm() > 0) r_wb = r_wb * rot(wm, wm.norm() * dt);
  }
  out.emf[finger] = std::move(emf);
  return out;
}

// The palm step: the hand (transmitter and palm IMU) turns while the four fingertip sensors stay
// fixed in the world; `frozen(j, k)` freezes no stream when it returns false.
inline kc::ImuMountStepData palm_recording(const std::vector<Stretch>& script, const Rig& rig,
                                           const std::function<double(std::size_t, std::size_t)>& confidence = {}) {
  kc::ImuMountStepData out;
  std::array<std::vector<kc::EmfCalibSample>, 4> streams;
  const double dt = 1.0 / rig.imu_hz;
  const auto n = static_cast<std::size_t>(script_length(script) * rig.imu_hz);
  Mat3 r_wtx = Mat3::Identity();
  std::array<Mat3, 4> sensors;
  for (std::size_t j = 0; j < 4; ++j) sensors[j] = rot(Vec3(1.0, 0.3 * j, -0.2), 0.4 + 0.3 * j);
  std::size_t frame = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) * dt;
    const Vec3 w = body_rate(script, t);  // the transmitter's body rate
    kc::ImuCalibSample s;
    s.t = rig.t_start + t;
    s.gyro = rig.bone_imu.transpose() * w + rig.gyro_bias;
    s.accel = rig.bone_imu.transpose() * r_wtx.transpose() * rig.up_world * 9.80665;
    out.imu.push_back(s);
    if (i % static_cast<std::size_t>(rig.emf_every) == 0) {
      for (std::size_t j = 0; j < 4; ++j) {
        const Eigen::Quaterniond q(r_wtx.transpose() * sensors[j]);
        streams[j].push_back({{q.x(), q.y(), q.z(), q.w()}, s.t, confidence ? confidence(j, frame) : rig.emf_confidence});
      }
      ++frame;
    }
    const Vec3 wm = body_rate(script, t + dt / 2.0);
    if (wm.norm() > 0) r_wtx = r_wtx * rot(wm, wm.norm() * dt);
  }
  for (std::size_t j = 0; j < 4; ++j) out.emf[j + 1] = std::move(streams[j]);
  return out;
}

// The finger protocol: rest, flexion (first toward negative), rest, abduction (first positive), rest.
inline std::vector<Stretch> finger_protocol(double flex_deg = 90.0, double abd_deg = 50.0) {
  const double d = M_PI / 180.0;
  return {{2.5, {}},
          {2.0, {{Vec3::UnitX(), -flex_deg * d}}},
          {2.0, {}},
          {2.0, {{Vec3::UnitY(), abd_deg * d}}},
          {2.5, {}}};
}

// The palm protocol: rest, turns about three axes, rest.
inline std::vector<Stretch> palm_protocol() {
  const double d = M_PI / 180.0;
  return {{2.0, {}},
          {1.5, {{Vec3::UnitX(), 80 * d}}},
          {1.5, {{Vec3::UnitY(), -80 * d}}},
          {1.5, {{Vec3::UnitZ(), 80 * d}}},
          {1.5, {{Vec3(1, 1, 0), 70 * d}}},
          {2.0, {}}};
}

}  // namespace kf_calib_motion
