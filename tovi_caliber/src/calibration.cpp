/*
 * Fits a hand model to recorded hand poses and produces its URDF text plus a quality score.
 * run_calibration drives the chain: transform the recordings, load the built-in skeleton and
 * limits, get a start vector and bounds with an IK solver, fit, write the URDF, then score the fit
 * by loading that URDF again. The fitted vector holds the hand parameters first and then a block
 * of angles for each pose, and the later steps slice it by that layout. A step that reports an
 * error ends the run with a CaliberError. Mirroring of the outputs in y comes after scoring.
 */
#include "tovi_caliber/calibration.hpp"

#include "tovi_caliber/api/solve_ik.hpp"
#include "tovi_caliber/report.hpp"
#include "tovi_caliber/skeleton.hpp"
#include "tovi_caliber/urdf_tools.hpp"
#include "tovi_caliber/urdf_writer.hpp"

#include <utility>

namespace tovi_caliber {

// In run_calibration these settings feed the IK solver handed to initial_params; the fit itself
// takes its options from calibration_lm_options.
QpIkConfig calibration_qp_config() {
  QpIkConfig c;
  c.position_cost = 0.3;
  c.orientation_cost = 5.729577951308232;
  c.gain = 0.5;
  c.lm_damping = 1e-4;
  c.global_damping = 1e-6;
  c.dt = 1.0;
  c.v_max = 3.141592653589793;
  c.config_limit_gain = 0.5;
  c.rest_pose_weight = 1.0;
  c.rest_pose_weight_thumb_scale = 0.01;
  c.temporal_smooth_weight = 20.0;
  return c;
}

tovi_core::Result<std::vector<double>, CaliberError> fit_calibration_params(const CalibrationProblem& problem,
                                                                            std::span<const double> x0,
                                                                            const ParamBounds& bounds) {
  // The closure holds problem by reference and is used only during this call, so problem has to
  // live just as long as the solve.
  const ResidualFunction fn = [&problem](std::span<const double> x, bool jac) {
    return evaluate_residuals(x, problem, jac);
  };
  auto r = lm_solve(fn, x0, bounds.lower, bounds.upper, DEFAULT_FIXED_PARAMS, calibration_lm_options());
  if (!r) return tovi_core::make_err(CaliberError::config("calibration optimizer", std::move(r).error()));
  return std::move(r.value().x);
}

tovi_core::Result<CalibrationResult, CaliberError> run_calibration(RecordedPoses recorded, bool mirror_y) {
  using tovi_core::make_err;
  auto records = transform_poses(recorded, mirror_y);
  // Swapping hands the contents to a temporary that dies at the end of this statement, so they do
  // not stay in memory through the fit. It must come after transform_poses has read them.
  RecordedPoses().swap(recorded);  // the frames are not needed any more
  if (!records) return make_err(std::move(records).error());
  std::vector<PoseRecord> poses = std::move(records).value();

  auto tmpl = parse_skeleton(builtin_skeleton_json());
  if (!tmpl) return make_err(CaliberError::config("skeleton_init", tmpl.error().to_string() + ": " + tmpl.error().cause));
  auto limits = load_joint_limits(BUILTIN_JOINT_LIMITS_JSON);
  if (!limits) return make_err(CaliberError::config("skeleton_init", limits.error()));
  const CalibrationWeights weights{};

  auto ik = QpIkSolver::from_skeleton_chains(tmpl.value(), limits.value(), calibration_qp_config());
  if (!ik) return make_err(CaliberError::config("QP solver init", ik.error()));
  auto init = initial_params(tmpl.value(), poses, limits.value(), ik.value(), kCalibrationIkBudget);
  if (!init) return make_err(CaliberError::config("calibration bounds", init.error()));

  const CalibrationProblem problem{tmpl.value(), poses, weights, limits.value()};
  auto fitted = fit_calibration_params(problem, init->x0, init->bounds);
  if (!fitted) return make_err(std::move(fitted).error());
  const std::vector<double>& x = fitted.value();
  // Entries from NUM_PARAMS onward are pose angles, so only the leading part describes the hand.
  const HandModel model = hand_model_from_vec(tmpl.value(), std::span(x).first(NUM_PARAMS));

  auto tx_text = write_calibrated_urdf(model);
  if (!tx_text) return make_err(CaliberError::urdf_generation(tx_text.error()));

  // evaluate_poses and the report take a path, so the URDF text goes to a temporary file. tmp
  // stays in scope until the function returns, which covers both uses.
  auto tmp = api::TempFile::create(".urdf");
  if (!tmp) return make_err(CaliberError::io("tempfile create", tmp.error().to_string()));
  if (auto w = tmp->write_all(tx_text.value()); !w) return make_err(CaliberError::io("tempfile write", w.error().to_string()));

  std::vector<std::vector<double>> angles;
  angles.reserve(poses.size());
  for (std::size_t p = 0; p < poses.size(); ++p) {
    // Cut the block of pose p out of the fitted vector, so that angles[p] belongs to poses[p].
    const auto begin = x.begin() + static_cast<std::ptrdiff_t>(pose_block_start(p));
    angles.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(ANGLES_PER_POSE));
  }
  auto evaluations = evaluate_poses(tmp->path(), model, poses, angles, limits.value());
  if (!evaluations) return make_err(CaliberError::config("pose evaluation", evaluations.error()));

  CalibrationResult result;
  result.quality = calibration_quality(evaluations.value());

  auto wrist = reroot_urdf(tx_text.value(), tx_base_to_wrist_base_args());
  // The reroot reads tx_text, so it has to run before the text is moved into the result.
  if (!wrist) return make_err(CaliberError::urdf_reroot(wrist.error().to_string()));
  result.tx_urdf = std::move(tx_text).value();
  result.urdf = std::move(wrist).value();
  if (mirror_y) {
    auto tx_m = mirror_urdf_y(result.tx_urdf);
    if (!tx_m) return make_err(CaliberError::urdf_mirror(tx_m.error()));
    auto w_m = mirror_urdf_y(result.urdf);
    if (!w_m) return make_err(CaliberError::urdf_mirror(w_m.error()));
    result.tx_urdf = std::move(tx_m).value();
    result.urdf = std::move(w_m).value();
  }

  write_report_if_requested({tmpl.value(), model, poses, angles, weights, limits.value(), result.urdf, tmp->path()});

  const EmfBasePose base = emf_base_pose(model);
  result.emf_base_pos = base.pos;
  result.emf_base_rpy = base.rpy;
  for (std::size_t f = 0; f < 5; ++f) result.coil_offsets[f] = f == 0 ? model.thumb.emf_rx_pos : model.fingers[f - 1].emf_rx_pos;
  if (mirror_y) {
    // A reflection in y negates the y coordinate and the turns about x and z, while the turn about
    // y keeps its sign. For example, position (3, 4, 5) with rpy (0.1, 0.2, 0.3) becomes (3, -4,
    // 5) with (-0.1, 0.2, -0.3).
    result.emf_base_pos.y() = -result.emf_base_pos.y();
    result.emf_base_rpy.x() = -result.emf_base_rpy.x();
    result.emf_base_rpy.z() = -result.emf_base_rpy.z();
    for (Vec3& c : result.coil_offsets) c.y() = -c.y();
  }
  result.bound_hits = bound_hits(x, init->bounds.lower, init->bounds.upper);
  return result;
}

}  // namespace tovi_caliber
