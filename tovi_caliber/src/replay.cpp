/*
 * Replays recorded calibration poses through the API IK solver and measures how well the resulting
 * angles fit the coil data. Each pose is mirrored if the URDF is a left hand, converted to
 * quaternions and scaled positions, and solved on its own. The collected angles are then evaluated
 * together against a re-rooted URDF written to a temporary file. Setup failures come back as a
 * message inside the report, while a failed evaluation is treated as a contract violation.
 */
#include "tovi_caliber/replay.hpp"

#include "tovi_caliber/api/solve_ik.hpp"
#include "tovi_caliber/error.hpp"
#include "tovi_caliber/evaluation.hpp"
#include "tovi_caliber/finger_fk.hpp"
#include "tovi_caliber/urdf_tools.hpp"

#include <tovi_core/text.hpp>

#include <fmt/format.h>

#include <filesystem>

namespace tovi_caliber {

namespace {

// Unit quaternion (x, y, z, w) of a rotation matrix, pivoting on the largest of trace, R00, R11, R22.
std::array<double, 4> matrix_to_quat(const Mat3& r) {
  const double tr = r.trace();
  double x, y, z, w;
  // In each branch s is four times the component being pivoted on, so picking the largest keeps
  // the divisor away from zero. A half turn about x has diagonal (1, -1, -1) and trace -1: the
  // trace branch would divide by 0, but the R00 branch gets s = 4 and x = 1.
  if (tr >= r(0, 0) && tr >= r(1, 1) && tr >= r(2, 2)) {
    const double s = std::sqrt(tr + 1.0) * 2.0;
    w = 0.25 * s;
    x = (r(2, 1) - r(1, 2)) / s;
    y = (r(0, 2) - r(2, 0)) / s;
    z = (r(1, 0) - r(0, 1)) / s;
  } else if (r(0, 0) >= r(1, 1) && r(0, 0) >= r(2, 2)) {
    const double s = std::sqrt(1.0 + r(0, 0) - r(1, 1) - r(2, 2)) * 2.0;
    w = (r(2, 1) - r(1, 2)) / s;
    x = 0.25 * s;
    y = (r(0, 1) + r(1, 0)) / s;
    z = (r(0, 2) + r(2, 0)) / s;
  } else if (r(1, 1) >= r(2, 2)) {
    const double s = std::sqrt(1.0 + r(1, 1) - r(0, 0) - r(2, 2)) * 2.0;
    w = (r(0, 2) - r(2, 0)) / s;
    x = (r(0, 1) + r(1, 0)) / s;
    y = 0.25 * s;
    z = (r(1, 2) + r(2, 1)) / s;
  } else {
    const double s = std::sqrt(1.0 + r(2, 2) - r(0, 0) - r(1, 1)) * 2.0;
    w = (r(1, 0) - r(0, 1)) / s;
    x = (r(0, 2) + r(2, 0)) / s;
    y = (r(1, 2) + r(2, 1)) / s;
    z = 0.25 * s;
  }
  return {x, y, z, w};
}

std::string at_path(const std::string& cause, const std::filesystem::path& p) {
  return cause + " at path " + tovi_core::text::debug_str(p.string());
}

}  // namespace

// Reflects coil poses across the XZ plane. The rotation is multiplied by the reflection on both
// sides, so its determinant stays +1 and it remains a proper rotation: a turn of +30° about z
// becomes -30°, while a turn about y is unchanged.
std::array<CoilPose, 5> mirror_coil_poses(std::span<const CoilPose, 5> coils) {
  const Mat3 m = Vec3(1, -1, 1).asDiagonal();
  std::array<CoilPose, 5> out;
  for (std::size_t f = 0; f < 5; ++f) {
    out[f].position = Vec3(coils[f].position.x(), -coils[f].position.y(), coils[f].position.z());
    out[f].rotation = m * coils[f].rotation * m;
  }
  return out;
}

IkReport run_ik_report(std::string_view wrist_urdf, const HandModel& fitted, std::span<const PoseRecord> poses,
                       const JointLimits& limits) {
  auto solver = api::IkApiSolver::from_urdf_str(wrist_urdf);
  if (!solver) return fmt::format("IkApiSolver::from_urdf_str 失败: {}", solver.error().to_string());
  const bool left = is_left_hand_urdf(wrist_urdf);
  std::vector<std::vector<double>> angles;
  std::vector<std::array<double, 5>> confidences;
  // A copy, because left-hand poses are mirrored in place and the mirrored versions are needed
  // again for the evaluation below.
  std::vector<PoseRecord> eval_poses(poses.begin(), poses.end());
  for (PoseRecord& pose : eval_poses) {
    // Reset before each pose so that a result does not depend on the poses replayed before it.
    solver->reset_all();
    if (left) pose.coils = mirror_coil_poses(pose.coils);
    std::array<api::FingerObservation, 5> obs;
    for (std::size_t f = 0; f < 5; ++f) {
      const auto q = matrix_to_quat(pose.coils[f].rotation);
      obs[f].orientation = {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]),
                            static_cast<float>(q[3])};
      // Millimetres to metres for the solver: 85 becomes 0.085.
      const Vec3 p = pose.coils[f].position * 0.001;
      obs[f].position = {static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())};
      obs[f].confidence = 0.0f;
    }
    const api::IkSolution sol = solver->solve_observations(obs);
    angles.emplace_back(sol.angles.begin(), sol.angles.end());
    confidences.push_back(sol.confidence);
  }
  auto tx_text = reroot_to_tx_base(wrist_urdf);
  if (!tx_text) return fmt::format("reroot_to_tx_base 失败: {}", tx_text.error().to_string());
  // Must stay in scope until evaluate_poses returns, since that call receives the path and not the
  // text.
  auto tmp = api::TempFile::create(".urdf");
  if (!tmp) {
    // The error_code overload does not throw; if the lookup fails, the message simply carries an
    // empty path.
    std::error_code ec;
    return fmt::format("tempfile create 失败: {}",
                       at_path(tmp.error().cause(), std::filesystem::temp_directory_path(ec)));
  }
  if (auto w = tmp->write_all(tx_text.value()); !w)
    return fmt::format("tempfile write 失败: {}", at_path(w.error().cause(), tmp->path()));
  // The limits have to be mirrored along with the poses, otherwise hyperextension would be judged
  // against the wrong side's ranges.
  const JointLimits eval_limits = left ? mirror_joint_limits(limits) : limits;
  auto evals = evaluate_poses(tmp->path(), fitted, eval_poses, angles, eval_limits);
  if (!evals) contract_violation(evals.error());
  std::vector<IkPoseReport> out;
  for (std::size_t i = 0; i < eval_poses.size(); ++i) {
    const PoseEvaluation& ev = evals.value()[i];
    IkPoseReport rep;
    rep.pose = eval_poses[i].name;
    const auto& c = confidences[i];
    double sum_c = 0.0, sum_p = 0.0, sum_r = 0.0;
    for (std::size_t f = 0; f < ev.fingers.size(); ++f) {
      const FingerEvaluation& fe = ev.fingers[f];
      IkFingerRow row;
      for (const double v : finger_angles(f, angles[i])) row.angles_deg.push_back(v * kRadToDeg);
      row.finger = fe.finger;
      row.confidence = c[f];
      row.pos_err_mm = fe.pos_err_mm;
      row.rot_err_deg = fe.rot_err_deg;
      row.hyperext = !fe.hyperextended_joints.empty();
      sum_p += fe.pos_err_mm;
      sum_r += fe.rot_err_deg;
      rep.fingers.push_back(std::move(row));
    }
    static constexpr std::array<const char*, 5> kNames{"thumb", "index", "middle", "ring", "pinky"};
    rep.min_conf = c[0];
    rep.min_finger = kNames[0];
    for (std::size_t f = 0; f < 5; ++f) {
      sum_c += c[f];
      // Strictly less, so on a tie the earlier finger is named: 0.8, 0.6, 0.6 reports index.
      if (c[f] < rep.min_conf) {
        rep.min_conf = c[f];
        rep.min_finger = kNames[f];
      }
    }
    // The divisor is fixed at five, so the position and rotation averages rely on the evaluation
    // holding one entry per finger.
    rep.avg_conf = sum_c / 5.0;
    rep.avg_pos = sum_p / 5.0;
    rep.avg_rot = sum_r / 5.0;
    out.push_back(std::move(rep));
  }
  return out;
}

}  // namespace tovi_caliber
