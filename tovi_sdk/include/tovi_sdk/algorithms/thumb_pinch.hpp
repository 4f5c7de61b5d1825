#pragma once
// The thumb IMU's mount from a pinch recording: during a pinch the thumb tip, put through the
// mount and the thumb's kinematic model from the thumb IMU's motion relative to the palm, must
// meet the fingertip it pinches. A damped Gauss-Newton search over the mount minimises that gap.
//
//   PinchCalibrationInput in{.events = events, .hand_urdf = urdf, .dt = 0.002,
//                            .receiver_mount = r_rx_imu, .initial_mount = r_dh_imu, .right_hand = false};
//   auto r = solve_thumb_pinch(in);      // r->mount, r->initial_gap_mm, r->final_gap_mm, ...
//
// Every failure is an error text; nothing is logged. Samples that are not finite fail with
// "non-finite sample values". Lengths are metres, gaps millimetres, all arithmetic 64-bit.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tovi_core/result.hpp"
#include "tovi_sdk/algorithms/finger_chain.hpp"

namespace tovi_sdk::algorithms::kf_calib {

struct PinchEvent {
  enum class Kind : std::uint8_t { ThumbImu = 0, PalmImu = 1, EmfFrame = 2 };
  Kind kind = Kind::EmfFrame;
  Eigen::Vector3d accel = Eigen::Vector3d::Zero();  // IMU samples, as on_finger_imu / on_palm_imu take them
  Eigen::Vector3d gyro = Eigen::Vector3d::Zero();
  double t = 0.0;                                // EMF frames: seconds
  double thumb_confidence = 0.0;
  finger_chain::HandAngles angles{};             // five slots per finger, thumb first
  std::array<double, 4> thumb_orientation{0.0, 0.0, 0.0, 1.0};  // x, y, z, w

  static PinchEvent thumb_imu(const Eigen::Vector3d& accel, const Eigen::Vector3d& gyro) {
    PinchEvent e;
    e.kind = Kind::ThumbImu;
    e.accel = accel;
    e.gyro = gyro;
    return e;
  }
  static PinchEvent palm_imu(const Eigen::Vector3d& accel, const Eigen::Vector3d& gyro) {
    auto e = thumb_imu(accel, gyro);
    e.kind = Kind::PalmImu;
    return e;
  }
};

struct PinchCalibrationInput {
  bool has_planted_mount = false;
  std::array<double, 9> planted_mount{1, 0, 0, 0, 1, 0, 0, 0, 1};  // b_palm_planted, row-major
  std::vector<PinchEvent> events;                                   // recording order
  std::string hand_urdf;
  double dt = 0.002;
  std::array<double, 9> receiver_mount{1, 0, 0, 0, 1, 0, 0, 0, 1};  // thumb r_rx_imu
  std::array<double, 9> initial_mount{1, 0, 0, 0, 1, 0, 0, 0, 1};   // R0
  bool right_hand = false;
};

struct PinchWindowSummary {
  double start_s = 0.0;
  std::size_t pinch_frames = 0;
  double gap_before_mm = 0.0;
  double gap_after_mm = 0.0;
};

struct PinchCalibrationResult {
  std::vector<PinchWindowSummary> windows;
  Eigen::Matrix3d mount = Eigen::Matrix3d::Identity();
  double delta_deg = 0.0;
  double initial_gap_mm = 0.0;
  double final_gap_mm = 0.0;
  std::size_t iterations = 0;
  double duration_s = 0.0;
  double pinch_fraction = 0.0;
};

tovi_core::Result<PinchCalibrationResult, std::string> solve_thumb_pinch(const PinchCalibrationInput& input);

/// The inverse by cofactors when det M != 0, else the SVD pseudo-inverse (tolerance 1e-9).
Eigen::Matrix3d matrix3_inverse_or_pinv(const Eigen::Matrix3d& m);
/// Sum of the window medians over max(count, 1).
double mean_window_gap(const std::vector<std::pair<double, std::size_t>>& medians);

}  // namespace tovi_sdk::algorithms::kf_calib
