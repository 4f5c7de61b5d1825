#pragma once
// The EMF pose solver: one pose per receiver channel from one raw frame, in the
// transmitter's frame, with a confidence in [0, 1] (how closely the corrected coupling
// matrix keeps the dipole's singular-value ratio 2 : 1 : 1). Single precision throughout.
//
//   EmfSolver s(calibration);                     // sgm gains from rx_coef(i) x tx_coef(0)
//   if (auto sp = parse_spatial_calib(bytes)) s.apply_spatial_calibration(*sp);
//   EmfPoseArray out = s.solve(raw, "r_hand_emf_tx");   // never fails
//
// Channels without data, and channels whose corrected matrix holds a NaN or an infinity,
// come out as the identity pose with confidence 0 and leave their continuity state alone;
// only finite matrices reach the singular value decomposition. Positions keep their
// hemisphere and quaternions their sign from frame to frame.
// Log target: "tovi_sdk::algorithms::emf_solver".

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "tovi_core/result.hpp"
#include "tovi_core/schemas/generated/emf_calibration_data.hpp"
#include "tovi_core/schemas/generated/emf_pose_array.hpp"
#include "tovi_core/schemas/generated/emf_raw_data.hpp"
#include "tovi_core/schemas/generated/emf_spatial_calibration_data.hpp"

namespace tovi_sdk::algorithms::emf_solver {

using tovi_core::schemas::generated::emf_calibration_data::EmfCalibrationData;
using tovi_core::schemas::generated::emf_channel_calibration::EmfChannelCalibration;
using tovi_core::schemas::generated::emf_pose_array::EmfPoseArray;
using tovi_core::schemas::generated::emf_raw_data::EmfRawData;
using tovi_core::schemas::generated::emf_spatial_calibration_data::EmfSpatialCalibrationData;

inline constexpr std::string_view kEmfSolverTarget = "tovi_sdk::algorithms::emf_solver";

/// Why a spatial calibration cannot be used.
struct SpatialCalibError {
  enum class Kind : std::uint8_t { NotProvided, Undecodable, Empty, UnsupportedModel };
  Kind kind = Kind::NotProvided;
  std::uint16_t model_id = 0;
  /// The variant name: "NotProvided", "Undecodable", "Empty", "UnsupportedModel(2)".
  std::string name() const;
  friend bool operator==(const SpatialCalibError&, const SpatialCalibError&) = default;
};

/// Only model 1 is supported.
tovi_core::Result<EmfSpatialCalibrationData, SpatialCalibError> parse_spatial_calib(
    std::optional<std::span<const std::uint8_t>> bytes);

struct SpatialCorrection {
  Eigen::Matrix3f rx, tx_transposed, phase;
};

class EmfSolver {
 public:
  explicit EmfSolver(EmfCalibrationData calibration);

  std::size_t channels() const { return sgm_.size(); }
  /// Installs the usable entries; returns how many were accepted.
  std::size_t apply_spatial_calibration(const EmfSpatialCalibrationData& spatial);
  EmfPoseArray solve(const EmfRawData& raw, std::string_view frame_id);
  /// Negates the channel's stored position (nothing when it has none or is out of range).
  void flip_previous_position(std::size_t channel);

  const std::optional<Eigen::Vector3f>& previous_position(std::size_t i) const { return prev_pos_.at(i); }
  const std::optional<SpatialCorrection>& spatial(std::size_t i) const { return spatial_.at(i); }

 private:
  std::vector<EmfChannelCalibration> calibration_;
  std::vector<Eigen::Matrix3f> sgm_;
  std::vector<std::optional<Eigen::Vector3f>> prev_pos_;
  std::vector<std::optional<Eigen::Vector4f>> prev_ori_;  // w, x, y, z
  std::vector<std::optional<SpatialCorrection>> spatial_;
};

/// The sign of one phase element: -1 when its wrap into [0, 2π) lies strictly between π/2
/// and 3π/2, else +1 (NaN included).
float emf_phase_sign(float phase);

/// The confidence of a corrected matrix's singular values (s1 >= s2 >= s3).
float emf_confidence(float s1, float s2, float s3);

}  // namespace tovi_sdk::algorithms::emf_solver
