#pragma once
// One finger's kinematic chain from a hand URDF, its forward kinematics and the pinch-event
// detector built on it. All arithmetic is in 64-bit floats.
//
//   auto chain = build_finger_chain(urdf_text, "index");      // wrist -> index_finger_distal
//   auto [tip, jac] = finger_fk_with_jacobian(*chain, angles); // wrist frame, 3 x dof
//   auto [r, w] = finger_orientation_and_rate(*chain, angles, rates);  // w in the distal frame
//
// Rotations act on column vectors; rpy is the URDF convention Rz(y)·Ry(p)·Rx(r).
// build_finger_chain gives its first error as a text and builds nothing partly. The kinematics
// functions expect at least `dof` angles and rates (a caller's guarantee, not checked).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tovi_core/result.hpp"

namespace tovi_sdk::algorithms::finger_chain {

using Mat3 = Eigen::Matrix3d;
using Vec3 = Eigen::Vector3d;
using Jacobian = Eigen::Matrix<double, 3, Eigen::Dynamic>;

struct ChainJoint {
  Mat3 origin_rotation = Mat3::Identity();
  bool movable = false;
  Vec3 axis = Vec3::UnitX();  // unit; meaningful only when movable
};

struct FingerChain {
  std::optional<Mat3> emf_rotation;  // wrist -> emf_tx_base joint, when the URDF has one
  std::optional<Vec3> emf_offset;
  std::vector<ChainJoint> joints;  // root (wrist) first
  std::vector<Vec3> origins;       // one per joint
  std::size_t dof = 0;             // 5 for the thumb, 4 otherwise
  Mat3 distal_to_coil_rotation = Mat3::Identity();
  Vec3 distal_to_coil_offset = Vec3::Zero();
  Vec3 distal_to_tip_offset = Vec3::Zero();
};

/// Finger names in finger order and their URDF prefixes.
inline constexpr std::array<std::string_view, 5> kFingerNames = {"thumb", "index", "middle", "ring", "pinky"};
inline constexpr std::array<std::string_view, 5> kFingerPrefixes = {"thumb", "index_finger", "middle_finger",
                                                                    "ring_finger", "pinky"};

/// Errors: "unknown finger {}", "urdf parse: {}", "{}: chain loop", "{}: chain root is {}, expected
/// wrist", "{}: unsupported joint type {} ({})", "{}: joints {}, expected {}", "{}: missing {}".
/// The receiver-coil joint is looked up by the finger's name ("index_rx_coil_fixed"), the name
/// the hand models give it.
tovi_core::Result<FingerChain, std::string> build_finger_chain(std::string_view urdf, std::string_view finger);

Mat3 rpy_matrix(const std::array<double, 3>& rpy);
/// Rodrigues: rotation by `angle` about the unit axis `a`.
Mat3 axis_angle(const Vec3& a, double angle);

struct TipWithJacobian {
  Vec3 tip;
  Jacobian jacobian;  // 3 x dof; column j = a_j x (tip - p_j)
};
TipWithJacobian finger_fk_with_jacobian(const FingerChain& chain, std::span<const double> angles);

struct OrientationRate {
  Mat3 r;   // distal segment in the wrist frame
  Vec3 w;   // its angular velocity, in its own frame
};
OrientationRate finger_orientation_and_rate(const FingerChain& chain, std::span<const double> angles,
                                            std::span<const double> rates);
/// The body rate with rate 1 on joint i (< 5) and 0 elsewhere.
Vec3 finger_rate_column(const FingerChain& chain, std::size_t i, std::span<const double> angles);
Mat3 distal_orientation(const FingerChain& chain, std::span<const double> angles);

/// R0 the last bone's orientation at zero angles; b the unit axis of chain joint 0 (flexion),
/// a of chain joint 1 (abduction), both at zero angles.
struct TwoAxisModel {
  Mat3 r0 = Mat3::Identity();
  Vec3 b = Vec3::UnitX();
  Vec3 a = Vec3::UnitY();
};
/// R = R0·Rot(a, angle_a)·Rot(b, angle_b), w = Rot(b, angle_b)^T·a·rate_a + b·rate_b.
OrientationRate two_axis_finger_model(const TwoAxisModel& m, double angle_a, double angle_b, double rate_a,
                                      double rate_b);

/// The measurement function of a joint filter: filter coordinates x and their rates v to (R, w).
using OrientationModel = std::function<OrientationRate(std::span<const double> x, std::span<const double> v)>;
/// With a two-axis model: two_axis_finger_model(x[0], x[1], v[0], v[1]) (x, v hold >= 2 values);
/// otherwise finger_orientation_and_rate(chain, A·x, A·v). A has dof rows.
OrientationModel finger_orientation_model(FingerChain chain, Eigen::MatrixXd coupling,
                                          std::optional<TwoAxisModel> two_axis);

using HandChains = std::array<FingerChain, 5>;
using HandAngles = std::array<std::array<double, 5>, 5>;

Vec3 fingertip_position(const HandChains& chains, const HandAngles& angles, std::size_t finger);
/// (finger, Euclidean distance between `reference` (metres) and tip `finger`, in mm).
std::pair<std::size_t, double> fingertip_distance_mm(const Vec3& reference, const HandChains& chains,
                                                     const HandAngles& angles, std::size_t finger);

/// State of detect_pinch, owned by its caller.
struct PinchDetector {
  unsigned finger = 1;       // 1..4
  double start_time = 0.0;   // seconds
  std::uint8_t phase = 2;    // 0 candidate, 1 fired, 2 idle
  std::array<std::uint32_t, 5> counts{};  // per finger 1..4 (index 0 unused)
};

struct PinchEvent {
  bool fired = false;
  std::size_t finger = 0;  // 0..3 (index..pinky) when fired
};
/// One event per closing of the thumb and a finger: below 25 mm for 0.3 s at a thumb confidence
/// of at least 0.85; re-arms after the tips separate beyond 35 mm.
PinchEvent detect_pinch(PinchDetector& state, double time, double thumb_confidence, const HandChains& chains,
                        const HandAngles& angles);

/// Latches 0 -> 2 once |v| reaches 0.3.
void motion_latch(std::uint8_t& latch, const Vec3& v);

}  // namespace tovi_sdk::algorithms::finger_chain
