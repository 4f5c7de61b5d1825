// How well a calibrated hand explains the calibration poses: coil errors per finger on the URDF,
// skeleton-FK RMS per pose, hyperextension flags, and the quality summary with its grade.
#pragma once

#include "tovi_caliber/joint_limits.hpp"
#include "tovi_caliber/poses.hpp"
#include "tovi_caliber/skeleton.hpp"

#include <tovi_core/result.hpp>

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovi_caliber {

inline constexpr double kRadToDeg = 57.29577951308232;

struct FkPoseResidual {
  double pos_sq_sum = 0.0;  // mm^2
  double rot_sq_sum = 0.0;  // rad^2
  double ref_sq_sum = 0.0;  // rad^2
};

struct FingerEvaluation {
  std::string finger;
  double pos_err_mm = 0.0;
  double rot_err_deg = 0.0;
  std::vector<std::size_t> hyperextended_joints;
};

struct PoseEvaluation {
  std::string pose;
  std::vector<FingerEvaluation> fingers;  // thumb .. pinky
  double fk_pos_rms_mm = 0.0;
  double fk_rot_rms_deg = 0.0;
  std::size_t hyperext_count = 0;
};

/// The finger joints whose hyperextension the evaluation flags: thumb 3, 4; long fingers 0, 2, 3.
std::span<const std::size_t> hyperext_flag_joints(std::size_t f);

FkPoseResidual fk_pose_residual(const HandModel& model, std::span<const CoilPose> coils,
                                std::span<const double> angles,
                                const std::optional<std::vector<double>>& theta_ref);

/// Loads the transmitter-rooted description at `urdf_path` and evaluates every pose.
tovi_core::Result<std::vector<PoseEvaluation>, std::string> evaluate_poses(
    const std::filesystem::path& urdf_path, const HandModel& model, std::span<const PoseRecord> poses,
    std::span<const std::vector<double>> angles, const JointLimits& limits);

struct PoseQualityRow {
  std::string pose;
  double fk_pos_rms_mm = 0.0;
  double fk_rot_rms_deg = 0.0;
  std::size_t hyperext_count = 0;
};

struct CalibrationQuality {
  std::string quality_grade;
  double quality_score = 0.0;
  double position_rms_mm = 0.0;
  double rotation_rms_deg = 0.0;
  std::size_t hyperext_joints = 0;
  std::vector<PoseQualityRow> poses;
};

CalibrationQuality calibration_quality(std::span<const PoseEvaluation> evaluations);

}  // namespace tovi_caliber
