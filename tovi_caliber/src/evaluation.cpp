/*
 * Measures how well a fitted hand reproduces the recorded coil poses and condenses that into a
 * score and a grade. fk_pose_residual sums squared errors with the analytic HandModel, while
 * evaluate_poses also loads the written URDF and takes the errors per finger from that chain, so
 * both descriptions of the hand are exercised. calibration_quality then averages the poses.
 */
#include "tovi_caliber/evaluation.hpp"

#include "tovi_caliber/error.hpp"
#include "tovi_caliber/finger_fk.hpp"
#include "tovi_caliber/hand_model.hpp"
#include "tovi_caliber/params.hpp"
#include "tovi_caliber/qp_ik.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tovi_caliber {

namespace {
constexpr std::array<std::size_t, 2> kThumbFlag{3, 4};
// Joint 1 is missing because it turns the finger sideways, about y, rather than bending it.
constexpr std::array<std::size_t, 3> kFingerFlag{0, 2, 3};
constexpr std::array<const char*, 5> kFingerNames{"thumb", "index", "middle", "ring", "pinky"};
}  // namespace

// The span points at a static table, so it stays valid after the call.
std::span<const std::size_t> hyperext_flag_joints(std::size_t f) {
  if (f == 0) return kThumbFlag;
  return kFingerFlag;
}

// Returns plain sums of squares, with no sigma and no mean, so callers can weight them or take a
// root mean square. Inputs of the wrong size throw.
FkPoseResidual fk_pose_residual(const HandModel& model, std::span<const CoilPose> coils,
                                std::span<const double> angles,
                                const std::optional<std::vector<double>>& theta_ref) {
  if (coils.size() != 5) contract_violation("expected 5 finger observations");
  if (angles.size() != ANGLES_PER_POSE) contract_violation("expected flat 21-DOF theta slice");
  if (theta_ref && theta_ref->size() != ANGLES_PER_POSE) contract_violation("expected flat 21-DOF theta_ref slice");
  FkPoseResidual r;
  for (std::size_t f = 0; f < 5; ++f) {
    // Frame 5 is the receiver coil, expressed in the transmitter frame like the observations it is
    // compared with.
    const FkFrame c = finger_fk_tx(model, f, finger_angles(f, angles)).frames[5];
    r.pos_sq_sum += (c.position - coils[f].position).squaredNorm();
    // The product is the rotation left between observation and model, and the length of its log is
    // the angle in radians.
    r.rot_sq_sum += rotation_log(c.rotation * coils[f].rotation.transpose()).squaredNorm();
  }
  if (theta_ref)
    for (std::size_t k = 0; k < ANGLES_PER_POSE; ++k) {
      const double d = angles[k] - (*theta_ref)[k];
      r.ref_sq_sum += d * d;
    }
  return r;
}

// angles[i] must belong to poses[i]. The chain is loaded once and then re-posed for each finger,
// so the angles have to be set before the coil pose is read.
tovi_core::Result<std::vector<PoseEvaluation>, std::string> evaluate_poses(
    const std::filesystem::path& urdf_path, const HandModel& model, std::span<const PoseRecord> poses,
    std::span<const std::vector<double>> angles, const JointLimits& limits) {
  auto loaded = build_hand_model(urdf_path);
  if (!loaded) return tovi_core::make_err(fmt::format("URDF load failed in evaluate_poses: {}", loaded.error()));
  if (angles.size() < poses.size()) contract_violation("evaluate_poses needs one angle list per pose");
  HandChainModel& chain = loaded.value();
  std::vector<PoseEvaluation> out;
  out.reserve(poses.size());
  for (std::size_t i = 0; i < poses.size(); ++i) {
    const PoseRecord& pose = poses[i];
    const std::vector<double>& a = angles[i];
    const FkPoseResidual r = fk_pose_residual(model, pose.coils, a, pose.theta_ref);
    PoseEvaluation ev;
    ev.pose = pose.name;
    // Five coils per pose, hence the mean over 5 before the root.
    ev.fk_pos_rms_mm = std::sqrt(r.pos_sq_sum / 5.0);
    ev.fk_rot_rms_deg = std::sqrt(r.rot_sq_sum / 5.0) * kRadToDeg;
    for (std::size_t f = 0; f < 5; ++f) {
      const auto slice = finger_angles(f, a);
      set_finger_angles(chain, f, slice);
      const RigidTransform c = coil_pose(chain, f);
      FingerEvaluation fe;
      fe.finger = kFingerNames[f];
      // The URDF chain is in metres and the observations are in millimetres.
      fe.pos_err_mm = (c.translation_vec() * 1000.0 - pose.coils[f].position).norm();
      fe.rot_err_deg = rotation_log(c.rotation_matrix() * pose.coils[f].rotation.transpose()).norm() * kRadToDeg;
      for (const std::size_t k : hyperext_flag_joints(f))
        if (hyperextension_margin(limits, f, k, slice[k]) < 0.0) fe.hyperextended_joints.push_back(k);
      ev.hyperext_count += fe.hyperextended_joints.size();
      ev.fingers.push_back(std::move(fe));
    }
    out.push_back(std::move(ev));
  }
  return out;
}

// Needs at least one evaluation, since both means divide by the count. With 1 mm, 6 degrees and 3
// flagged joints the parts are 0.7 * 0.8, 0.15 * 0.8 and 0.15 * 0.8, which sum to 0.80 and give
// grade B.
CalibrationQuality calibration_quality(std::span<const PoseEvaluation> evs) {
  CalibrationQuality q;
  const double n = static_cast<double>(evs.size());
  double pos = 0.0, rot = 0.0;
  for (const PoseEvaluation& e : evs) {
    pos += e.fk_pos_rms_mm;
    rot += e.fk_rot_rms_deg;
    q.hyperext_joints += e.hyperext_count;
    q.poses.push_back({e.pose, e.fk_pos_rms_mm, e.fk_rot_rms_deg, e.hyperext_count});
  }
  q.position_rms_mm = pos / n;
  q.rotation_rms_deg = rot / n;
  // Keeps an error beyond its scale from turning a part negative and eating into the other two.
  auto clamp01 = [](double v) { return std::min(1.0, std::max(0.0, v)); };
  q.quality_score = 0.7 * clamp01(1.0 - q.position_rms_mm / 5.0) + 0.15 * clamp01(1.0 - q.rotation_rms_deg / 30.0) +
                    0.15 * clamp01(1.0 - static_cast<double>(q.hyperext_joints) / 15.0);
  char grade = 'D';
  if (q.quality_score >= 0.85) grade = 'A';
  else if (q.quality_score >= 0.7) grade = 'B';
  else if (q.quality_score >= 0.5) grade = 'C';
  q.quality_grade = std::string(1, grade);
  return q;
}

}  // namespace tovi_caliber
