#pragma once
// The IMU-mount calibration mathematics: motion segmentation of an IMU recording, a finger IMU's
// bone mount from its flexion and abduction sweeps, its EMF-sensor mount and the palm's
// transmitter mount from paired angular rates, and the step dispatcher the calibration calls.
//
//   auto axes = identify_imu_mount_axes(samples, +1.0, 0.4);     // r_dh_imu from the IMU alone
//   auto rx = direct_r_rx_imu(emf_of_finger, samples);           // r_rx_imu from rate pairs
//   auto sol = solve_imu_mount_step(ImuMountStep::finger(1), data, +1.0, 0.4);
//   auto p = motion_progress(samples);                            // live figures while recording
//
// Pure functions: no state, no parameters, only log lines (target kKfCalibTarget). Every
// failure is a KfCalibError whose text is what the calibration shows. Sample values that are
// not finite fail with Failed "non-finite sample values"; the sorts use the IEEE total order, so
// nothing here depends on how NaN compares.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "tovi_core/result.hpp"

namespace tovi_sdk::algorithms::kf_calib {

inline constexpr std::string_view kKfCalibTarget = "tovi_sdk::algorithms::kf_calib";
inline constexpr double kRadToDeg = 57.29577951308232;

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;

struct ImuCalibSample {
  double t = 0.0;     // s, on the EMF samples' clock
  Vec3 gyro = Vec3::Zero();   // rad/s, IMU frame
  Vec3 accel = Vec3::Zero();  // m/s², IMU frame (points up at rest)
};

struct EmfCalibSample {
  std::array<double, 4> orientation{0.0, 0.0, 0.0, 1.0};  // x, y, z, w: transmitter <- sensor
  double t = 0.0;
  double confidence = 0.0;
};

class KfCalibError {
 public:
  enum class Kind : std::uint8_t { Failed, TooFewPairs, AxisSpread, EmptyInput };

  static KfCalibError failed(std::string text) { return {Kind::Failed, std::move(text), 0, 0, 0.0}; }
  static KfCalibError too_few_pairs(std::string what, std::size_t need, std::size_t got) {
    return {Kind::TooFewPairs, std::move(what), need, got, 0.0};
  }
  static KfCalibError axis_spread(double ratio) { return {Kind::AxisSpread, {}, 0, 0, ratio}; }
  static KfCalibError empty_input(std::string stream) { return {Kind::EmptyInput, std::move(stream), 0, 0, 0.0}; }

  Kind kind() const { return kind_; }
  /// The Failed text, the TooFewPairs what, or the EmptyInput stream name.
  const std::string& detail() const { return text_; }
  std::size_t need() const { return need_; }
  std::size_t got() const { return got_; }
  double ratio() const { return ratio_; }
  std::string to_string() const;
  friend bool operator==(const KfCalibError&, const KfCalibError&) = default;

 private:
  KfCalibError(Kind k, std::string t, std::size_t need, std::size_t got, double ratio)
      : kind_(k), text_(std::move(t)), need_(need), got_(got), ratio_(ratio) {}
  Kind kind_;
  std::string text_;
  std::size_t need_, got_;
  double ratio_;
};

template <class T>
using CalibResult = tovi_core::Result<T, KfCalibError>;

// ---- helpers -----------------------------------------------------------------------------

/// Linear interpolation at p percent of the ascending (total order) copy; NaN when empty.
double percentile(std::span<const double> values, double p);
/// NaN when empty; the mean of the two middle values for an even count.
double median(std::span<const double> values);
/// The first index of the largest |value|; 0 when empty.
std::size_t argmax_abs(std::span<const double> values);
/// Window of h samples ending at k + (h - 1) / 2, clipped to the list, always divided by h.
std::vector<double> moving_average(std::span<const double> values, std::size_t h);

struct AxisFit {
  Vec3 axis = Vec3::Zero();
  double coherence = 0.0;
  double cone_p90_deg = 90.0;
};
AxisFit axis_fit(std::span<const Vec3> units, std::span<const double> weights);
/// The axis made unit (no floor), then Rodrigues.
Mat3 axis_angle_matrix(const Vec3& axis, double angle);

/// Number of times strictly below x (ascending times).
std::size_t lower_bound(std::span<const double> times, double x);
Vec3 rotation_log_small(const Mat3& r);

struct Kabsch {
  Mat3 r = Mat3::Identity();
  double s1 = 0.0, s2 = 0.0, s3 = 0.0;
};
/// The rotation maximising sum w a·(R b) for B = sum w a bᵀ, with the singular values descending.
Kabsch kabsch_rotation(const Mat3& b);

struct RobustWahba {
  std::vector<std::size_t> kept;
  Kabsch solve;
};
/// Four Kabsch solves; after each of the first three only the pairs at or below the 75th
/// percentile residual stay.
RobustWahba robust_wahba(std::span<const Vec3> targets, std::span<const Vec3> sources, std::span<const double> weights);

// ---- segmentation and the finger's bone mount --------------------------------------------

struct MotionPhase {
  std::size_t start = 0, end = 0;
  double swept_deg = 0.0;
};

struct MotionSegmentation {
  std::vector<Vec3> wc;        // bias-corrected rate per sample
  std::vector<double> norms;   // |wc|
  std::vector<bool> rest;
  std::vector<std::pair<std::size_t, std::size_t>> rest_runs;  // [start, end)
  std::vector<MotionPhase> phases;
  double dt = 0.0;
  Vec3 bias = Vec3::Zero();
};
MotionSegmentation segment_motion(std::span<const double> times, std::span<const Vec3> gyro);

struct MotionProgress {
  std::vector<double> phase_swept_deg;
  std::size_t phase_count = 0;
  double total_swept_deg = 0.0;
  double trailing_rest_s = 0.0;
  double elapsed_s = 0.0;
};
MotionProgress motion_progress(std::span<const ImuCalibSample> imu);

struct AxisIdentification {
  Mat3 r = Mat3::Identity();         // bone frame <- IMU: rows f, n, f x n
  Mat3 r_dh_imu = Mat3::Identity();  // the parameter form M1 · R
  Vec3 f = Vec3::Zero(), n = Vec3::Zero();
  double swept_flex_deg = 0.0, swept_abd_deg = 0.0;
  double coherence_flex = 0.0, cone_flex_p90_deg = 0.0;
  double coherence_abd = 0.0, cone_abd_p90_deg = 0.0;
  double sep_deg = 0.0;
  double grav_y = 0.0;
  double gravity_norm = 0.0;
  double gravity_roll_deg = 0.0;
  std::size_t dropped = 0;
  double stray_max_deg = 0.0;
  Vec3 gyro_bias_dps = Vec3::Zero();
  bool grav_flip = false;
  bool grav_weak = false;
};
CalibResult<AxisIdentification> identify_imu_mount_axes(std::span<const ImuCalibSample> imu, double grav_up_sign,
                                                         double rho);
/// The gravity arbitration on a finished identification (r, n and grav_y set): below -0.5 the
/// bone axes turn 180 degrees about f (grav_flip); within [-0.5, 0.5] grav_weak. Logs as it decides.
void arbitrate_gravity(AxisIdentification& id);

// ---- rate pairing and the step dispatcher ------------------------------------------------

struct DirectRxImu {
  Mat3 r_rx_imu = Mat3::Identity();
  std::size_t rx_n = 0, rx_n_kept = 0;
  double rx_sig21 = 0.0, rx_res_p50_deg = 0.0, rx_res_p90_deg = 0.0;
  bool rx_collapsed_fallback = false;
};
CalibResult<DirectRxImu> direct_r_rx_imu(std::span<const EmfCalibSample> emf, std::span<const ImuCalibSample> imu);

struct PalmPlantedResult {
  std::array<std::size_t, 4> used_per_finger{};  // index, middle, ring, pinky
  Mat3 b_palm_planted = Mat3::Identity();
  std::size_t n_pairs = 0, n_kept = 0, cons_rej = 0;
  double sig21 = 0.0, sig31 = 0.0, res_p50_deg = 0.0, res_p90_deg = 0.0, palm_swept_deg = 0.0;
};
/// `fingers`: the index, middle, ring and pinky streams (an absent stream as an empty list).
CalibResult<PalmPlantedResult> solve_palm_planted(std::span<const std::vector<EmfCalibSample>> fingers,
                                                  std::span<const ImuCalibSample> palm);

struct ImuMountStepData {
  std::vector<ImuCalibSample> imu;
  std::array<std::optional<std::vector<EmfCalibSample>>, 5> emf;  // thumb .. pinky
};

struct ImuMountStep {
  enum class Kind : std::uint8_t { Finger, Palm, ThumbPinch };
  Kind kind = Kind::Finger;
  std::size_t finger = 0;  // 0 thumb .. 4 pinky, for Finger
  static ImuMountStep finger_step(std::size_t f) { return {Kind::Finger, f}; }
  static ImuMountStep palm() { return {Kind::Palm, 0}; }
  static ImuMountStep thumb_pinch() { return {Kind::ThumbPinch, 0}; }
};

struct FingerSolution {
  AxisIdentification axes;
  DirectRxImu rx;
};
using StepSolution = std::variant<FingerSolution, PalmPlantedResult>;

CalibResult<StepSolution> solve_imu_mount_step(const ImuMountStep& step, const ImuMountStepData& data,
                                               double grav_up_sign, double rho);

}  // namespace tovi_sdk::algorithms::kf_calib
