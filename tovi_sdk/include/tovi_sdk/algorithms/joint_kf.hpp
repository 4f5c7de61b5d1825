#pragma once
// One finger's joint-angle filter from its IMU and the palm IMU: a gyro-integrating attitude
// estimate per IMU with gravity correction and bias learning, and an unscented Kalman filter
// over synergy coordinates whose measurement is the finger bone's orientation (through the
// IMU mount) and angular rate against what the finger's kinematic chain predicts.
//
//   JointKf kf(0.002, /*is_thumb=*/false);
//   kf.set_r_rx_imu(values); kf.set_chain(chain);    // mount from the chain's tip-to-coil rotation
//   kf.on_palm_imu(accel, gyro); kf.on_finger_imu(accel, gyro);
//   kf.chain_alignment = ...; kf.enabled = true;      // the owner turns filtering on
//   auto q = kf.joint_estimate(0);                    // chain joint angles (5, the fifth 0 for fingers)
//
// Non-finite IMU samples are ignored entirely. A failed eigen decomposition or a singular
// innovation covariance skips that sample's measurement update; the prediction stands.
// Not thread-safe: an instance is used under its owner's lock.

#include <array>
#include <cstdint>
#include <optional>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "tovi_sdk/algorithms/finger_chain.hpp"

namespace tovi_sdk::algorithms::joint_kf {

using finger_chain::Mat3;
using finger_chain::Vec3;

struct GyroAttitudeFilter {
  bool has_previous = false;
  Vec3 previous_gyro = Vec3::Zero();
  Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();  // world (z up) <- IMU
  Vec3 gyro_bias = Vec3::Zero();
  double still_time = 0.0;

  /// Levels the orientation from one accelerometer sample (nothing when |a| <= 1e-6).
  void initialise(const Vec3& accel);
  void update(const Vec3& gyro, const Vec3& accel, double dt);
};

struct SynergyMatrices {
  Eigen::MatrixXd a;  // joints x n: q = A z
  Eigen::MatrixXd b;  // n x joints: B A = I
};
/// Thumb: n = 3, z = (rotation, abduction, flexion); other fingers: n = 2, z = (abduction, flexion).
SynergyMatrices finger_synergy_matrices(bool is_thumb);

/// Rotation vector of R (axis times angle), sound near 0 and near pi.
Vec3 rotation_log(const Mat3& r);
/// Rotation matrix of a rotation vector.
Mat3 rotation_exp(const Vec3& w);
Mat3 quat_xyzw_to_matrix(const std::array<double, 4>& q);
/// The matrix of nine values given row by row (the order the imu_mount parameters store).
Mat3 mat3_row_major(const std::array<double, 9>& v);
Mat3 quat_wxyz_to_matrix(const std::array<double, 4>& q);

struct EmfObservation {
  Mat3 orientation;  // transmitter <- sensor
  double confidence;
};

class JointKf {
 public:
  JointKf(double dt, bool is_thumb);

  /// 9 row-major values: EMF sensor frame <- finger IMU.
  void set_r_rx_imu(const std::array<double, 9>& values);
  /// The parameter's bone frame <- finger IMU rotation, converted to the chain's bone axes
  /// (`right_hand` mirrors them).
  void set_r_dh_imu(const Mat3& r, bool right_hand);
  void set_b_palm_planted(const std::array<double, 9>& values);
  void set_chain(finger_chain::FingerChain chain);
  void refresh_mount();

  void on_palm_imu(const Vec3& accel, const Vec3& gyro);
  void on_finger_imu(const Vec3& accel, const Vec3& gyro);
  Mat3 finger_in_palm() const;
  /// q: the finger's EMF sensor orientation in the transmitter frame (x, y, z, w).
  void align_with_emf(const std::array<double, 4>& q, double confidence);
  /// A * x[offset .. offset + n): joint angles (offset 0) or rates (offset n); 5 values.
  std::array<double, 5> joint_estimate(std::size_t offset) const;

  /// A direct measurement z of the coordinates with variance `noise` each; a singular
  /// covariance leaves the state as it was. True when applied.
  bool apply_coordinate_measurement(const Eigen::VectorXd& z, double noise);

  /// A fresh filter keeping the parameters, chain and two-coordinate model.
  JointKf fresh() const;

  std::size_t n() const { return n_; }
  std::size_t sigma_point_count() const { return 2 * 2 * n_ + 1; }
  const Eigen::VectorXd& x() const { return x_; }
  const Eigen::MatrixXd& p() const { return p_; }
  const SynergyMatrices& synergy() const { return syn_; }
  const std::optional<Mat3>& mount() const { return mount_; }
  const std::optional<Mat3>& r_rx_imu() const { return r_rx_imu_; }
  const std::optional<Mat3>& r_dh_imu() const { return r_dh_imu_; }
  const std::optional<Mat3>& b_palm_planted() const { return b_palm_planted_; }
  const std::optional<finger_chain::TwoAxisModel>& two_coordinate_model() const { return two_axis_; }
  const std::optional<finger_chain::FingerChain>& chain() const { return chain_; }
  const std::optional<EmfObservation>& emf_observation() const { return emf_observation_; }
  const GyroAttitudeFilter& finger_attitude() const { return finger_; }
  const GyroAttitudeFilter& palm_attitude() const { return palm_; }
  bool finger_attitude_ready() const { return finger_ready_; }
  bool palm_attitude_ready() const { return palm_ready_; }
  bool world_alignment_ready() const { return world_alignment_ready_; }
  const Mat3& world_alignment() const { return g_; }
  std::uint64_t update_count() const { return update_count_; }
  /// Measurement updates applied (for the owner and tests).
  std::uint64_t measurement_count() const { return measurement_count_; }
  bool is_thumb() const { return is_thumb_; }

  // Written by the owner.
  std::optional<Mat3> chain_alignment;  // chain base <- palm IMU; cleared on parameter or chain changes
  bool emf_gate_open = false;
  bool enabled = false;
  bool blend_active = false;
  double blend_progress = 1.0;
  double blend_accumulated = 0.0;
  double blend_step = 0.0;
  double blend_span = 1.0;
  Mat3 blend_reference = Mat3::Identity();

 private:
  // Prediction and, when measuring, the sigma-point update for N coordinates.
  template <int N>
  void filter_step(const Mat3& r_fp, const Vec3& gyro);
  template <int N>
  void update_from_points(const Eigen::Matrix<double, 2 * N, 1>& x0, const Eigen::Matrix<double, 2 * N, 2 * N>& p0,
                          const Eigen::Matrix<double, 2 * N, 4 * N + 1>& xs, const Eigen::Matrix<double, 6, 4 * N + 1>& zs,
                          const Eigen::Matrix<double, 6, 1>& y);

  std::optional<finger_chain::TwoAxisModel> two_axis_;
  std::optional<Mat3> r_rx_imu_, r_dh_imu_, mount_;
  std::optional<EmfObservation> emf_observation_;
  GyroAttitudeFilter finger_, palm_;
  std::optional<Mat3> b_palm_planted_;
  std::optional<finger_chain::FingerChain> chain_;
  Eigen::VectorXd x_;
  Eigen::MatrixXd p_, f_, q_;
  Eigen::VectorXd wm_, wc_;
  std::size_t n_;
  double sigma_scale_;
  SynergyMatrices syn_;
  double dt_;
  Vec3 palm_gyro_ = Vec3::Zero();
  double finger_gyro_norm_ = 0.0;
  Mat3 g_ = Mat3::Identity();
  std::uint64_t update_count_ = 0;
  std::uint64_t measurement_count_ = 0;
  bool is_thumb_;
  bool finger_ready_ = false, palm_ready_ = false, world_alignment_ready_ = false;
};

}  // namespace tovi_sdk::algorithms::joint_kf
