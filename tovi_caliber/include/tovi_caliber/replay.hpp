// IK replay of the calibration poses through the IK front built from the calibrated description.
#pragma once

#include "tovi_caliber/joint_limits.hpp"
#include "tovi_caliber/poses.hpp"
#include "tovi_caliber/skeleton.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovi_caliber {

struct IkFingerRow {
  std::vector<double> angles_deg;
  std::string finger;
  double confidence = 0.0;
  double pos_err_mm = 0.0;
  double rot_err_deg = 0.0;
  bool hyperext = false;
};

struct IkPoseReport {
  std::string pose;
  std::vector<IkFingerRow> fingers;
  std::string min_finger;
  double avg_conf = 0.0;
  double min_conf = 0.0;
  double avg_pos = 0.0;
  double avg_rot = 0.0;
};

/// The pose list, or the error text that replaces it.
using IkReport = std::variant<std::vector<IkPoseReport>, std::string>;

/// Mirrors coil observations across y = 0: position y negated, R -> M R M with M = diag(1, -1, 1).
std::array<CoilPose, 5> mirror_coil_poses(std::span<const CoilPose, 5> coils);

IkReport run_ik_report(std::string_view wrist_urdf, const HandModel& fitted, std::span<const PoseRecord> poses,
                       const JointLimits& limits);

}  // namespace tovi_caliber
