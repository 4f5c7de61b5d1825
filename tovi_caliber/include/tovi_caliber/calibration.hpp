// The calibration run: recorded EMF poses in, calibrated hand description and quality out.
#pragma once

#include "tovi_caliber/error.hpp"
#include "tovi_caliber/evaluation.hpp"
#include "tovi_caliber/lm.hpp"
#include "tovi_caliber/params.hpp"
#include "tovi_caliber/poses.hpp"
#include "tovi_caliber/qp_ik.hpp"
#include "tovi_caliber/residuals.hpp"

#include <tovi_core/result.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tovi_caliber {

struct CalibrationResult {
  std::string urdf;     // wrist-rooted
  std::string tx_urdf;  // transmitter-rooted
  CalibrationQuality quality;
  std::vector<BoundHit> bound_hits;
  Vec3 emf_base_pos = Vec3::Zero();  // mm
  Vec3 emf_base_rpy = Vec3::Zero();  // rad
  std::array<Vec3, 5> coil_offsets{};  // mm, thumb .. pinky

  /// The wrist-rooted description, the form the IK front reads.
  std::string_view urdf_xml() const { return urdf; }
};

/// The QP IK settings the run uses for the initial angles.
QpIkConfig calibration_qp_config();
inline constexpr std::size_t kCalibrationIkBudget = 40;

/// Fits the parameter vector with the run's LM options and frozen parameters.
tovi_core::Result<std::vector<double>, CaliberError> fit_calibration_params(const CalibrationProblem& problem,
                                                                            std::span<const double> x0,
                                                                            const ParamBounds& bounds);

/// A full hand calibration (mirror_y for a left hand). Runs on the calling thread.
tovi_core::Result<CalibrationResult, CaliberError> run_calibration(RecordedPoses poses, bool mirror_y);

}  // namespace tovi_caliber
