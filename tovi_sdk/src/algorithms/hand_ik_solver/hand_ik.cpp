/*
 * Solves a whole hand's joint angles from five coil poses and packages them as per-finger angles,
 * confidences and named frames. build_hand_ik_solver pairs the numeric solver with a joint table
 * derived from the same URDF, which supplies names and limits for the solver's flat angle array.
 * solve_hand_ik then converts the poses, runs the solver, checks its angles and splits them by
 * finger. Angles beyond a limit are logged through check_overshoot but passed on unchanged.
 */
#include <algorithm>
#include <cmath>

#include "tovi_caliber/api/solve_ik.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/text.hpp"
#include "tovi_core/urdf/urdf.hpp"
#include "tovi_sdk/algorithms/hand_ik_solver.hpp"

namespace tovi_sdk::algorithms::hand_ik_solver {

using users::HandSide;
using users::hand_side_label;
using tovi_core::make_err;

// The entries of joints, last_overshoot_warning and the solver's angles share one index. Solving
// updates the warning times without locking, so calls on the same instance must not overlap.
class HandIkSolver {
 public:
  tovi_caliber::api::IkApiSolver ik;
  std::vector<IkJointInfo> joints;
  std::array<std::optional<std::chrono::steady_clock::time_point>, kIkJointCount> last_overshoot_warning{};
  HandSide side;
};

namespace {

// Thumb to pinky; this order fixes the layout of the joint table and has to match the order of the
// input poses.
constexpr std::array<std::string_view, 5> kCoilJoints{"thumb_rx_coil_fixed", "index_rx_coil_fixed",
                                                      "middle_rx_coil_fixed", "ring_rx_coil_fixed",
                                                      "pinky_rx_coil_fixed"};
constexpr std::array<std::array<std::string_view, 4>, 5> kFrameNames{{
    {"thumb_cmc", "thumb_mcp", "thumb_ip", "thumb_tip"},
    {"index_finger_mcp", "index_finger_pip", "index_finger_dip", "index_finger_tip"},
    {"middle_finger_mcp", "middle_finger_pip", "middle_finger_dip", "middle_finger_tip"},
    {"ring_finger_mcp", "ring_finger_pip", "ring_finger_dip", "ring_finger_tip"},
    {"pinky_mcp", "pinky_pip", "pinky_dip", "pinky_tip"},
}};

SdkError solver_error(std::string text) { return SdkError::internal(std::move(text)); }

}  // namespace

// Traces each coil joint up to the root, keeps the movable joints and appends them in root-to-tip
// order, one finger after another.
tovi_core::Result<std::vector<IkJointInfo>, std::string> hand_ik_joint_table(std::string_view urdf) {
  using tovi_core::urdf::JointType;
  auto robot = tovi_core::urdf::parse_urdf(urdf);
  if (!robot) return make_err(fmt::format("hand_solver: failed to parse URDF: {}", robot.error()));
  const auto& joints = robot->joints;
  std::vector<IkJointInfo> table;
  table.reserve(kIkJointCount);
  for (auto coil : kCoilJoints) {
    auto it = std::find_if(joints.begin(), joints.end(), [&](const auto& j) { return j.name == coil; });
    if (it == joints.end()) return make_err(fmt::format("hand_solver: URDF missing expected joint '{}'", coil));
    std::vector<IkJointInfo> chain;
    const tovi_core::urdf::Joint* cur = &*it;
    // A path without repeats cannot visit more joints than exist, so reaching that count proves a
    // cycle.
    for (std::size_t steps = 0;; ++steps) {
      if (steps >= joints.size()) return make_err(fmt::format("hand_solver: cycle detected while tracing joint '{}'", coil));
      if (cur->type != JointType::Fixed) {
        IkJointInfo info{cur->name, false, 0, 0};
        // Continuous joints, and those with no limit element, keep has_limits false and are
        // therefore never checked for overshoot.
        if ((cur->type == JointType::Revolute || cur->type == JointType::Prismatic) && cur->limit) {
          info.has_limits = true;
          info.lower = cur->limit->lower;
          info.upper = cur->limit->upper;
        }
        chain.push_back(std::move(info));
      }
      auto up = std::find_if(joints.begin(), joints.end(), [&](const auto& j) { return j.child == cur->parent; });
      if (up == joints.end()) break;
      cur = &*up;
    }
    table.insert(table.end(), chain.rbegin(), chain.rend());
  }
  // Later code indexes the table up to kIkJointCount without further checks, so a wrong total has
  // to fail here.
  if (table.size() != kIkJointCount) {
    return make_err(fmt::format("hand_solver: expected {} movable URDF joints, got {}", kIkJointCount, table.size()));
  }
  return table;
}

SdkResult<HandIkSolverPtr> build_hand_ik_solver(std::string_view urdf, HandSide side) {
  auto ik = tovi_caliber::api::IkApiSolver::from_urdf_str(urdf);
  if (!ik) return make_err(solver_error(fmt::format("hand_solver: IK construction failed: {}", ik.error().to_string())));
  if (auto p = ik->set_parallel(true); !p) {
    return make_err(solver_error(fmt::format("hand_solver: failed to set parallel execution: {}", p.error().to_string())));
  }
  auto table = hand_ik_joint_table(urdf);
  if (!table) return make_err(solver_error(table.error()));
  auto s = HandIkSolverPtr(new HandIkSolver{std::move(ik).value(), std::move(table).value(), {}, side});
  return s;
}

// Defined here because deleting needs the complete HandIkSolver type, which users of the pointer
// do not see.
void HandIkSolverDelete::operator()(HandIkSolver* s) const { delete s; }

const std::vector<IkJointInfo>& hand_ik_joints(const HandIkSolver& solver) { return solver.joints; }

void check_overshoot(const IkJointInfo& j, std::size_t index, double angle, HandSide side,
                     std::optional<std::chrono::steady_clock::time_point>& last,
                     std::chrono::steady_clock::time_point now) {
  if (!j.has_limits) return;
  double over = 0;
  if (angle < j.lower) {
    over = j.lower - angle;
  } else if (angle > j.upper) {
    over = angle - j.upper;
  }
  // Ignores overshoot up to a millionth, which rounding in the solver can produce at a limit.
  if (!(over > 1e-6)) return;
  if (last) {
    const auto since = now > *last ? now - *last : std::chrono::steady_clock::duration::zero();
    // The cast drops fractions, so a joint is silent until ten full seconds have passed: 9.9 s
    // truncates to 9 and is still suppressed.
    if (std::chrono::duration_cast<std::chrono::seconds>(since).count() <= 9) return;
  }
  TOVI_LOG_WARN(kHandSolverTarget,
                "hand_solver({}): caliber joint '{}' (index {}) overshoot {:.3e} rad (value={:.6}, URDF "
                "limit=[{:.6}, {:.6}]); output left unchanged",
                hand_side_label(side), j.name, index, tovi_core::text::disp(over), tovi_core::text::disp(angle),
                tovi_core::text::disp(j.lower), tovi_core::text::disp(j.upper));
  last = now;
}

SdkResult<HandIkResult> solve_hand_ik(HandIkSolver& solver,
                                      const tovi_core::schemas::generated::emf_pose_array::EmfPoseArray& input) {
  if (input.poses.size() != 5) {
    return make_err(solver_error(fmt::format("hand_solver({}): expected 5 EMF poses, got {}",
                                             hand_side_label(solver.side), input.poses.size())));
  }
  std::array<tovi_caliber::api::FingerObservation, 5> obs;
  for (std::size_t k = 0; k < 5; ++k) {
    const auto& p = input.poses[k];
    obs[k].orientation = {p.pose.orientation.x, p.pose.orientation.y, p.pose.orientation.z, p.pose.orientation.w};
    obs[k].position = p.pose.position;
    obs[k].confidence = p.confidence;
  }
  const auto solved = solver.ik.solve_fingers(std::span<const tovi_caliber::api::FingerObservation, 5>(obs));
  const auto& angles = solved.solution.angles;
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kIkJointCount; ++i) {
    const auto& j = solver.joints[i];
    // One non-finite angle fails the whole hand, before any result is built. Joints earlier in the
    // loop may already have logged an overshoot by then.
    if (!std::isfinite(angles[i])) {
      return make_err(solver_error(fmt::format("hand_solver({}): caliber returned non-finite angle for joint '{}' (index "
                                               "{}, value={})",
                                               hand_side_label(solver.side), j.name, i, tovi_core::text::disp(angles[i]))));
    }
    check_overshoot(j, i, angles[i], solver.side, solver.last_overshoot_warning[i], now);
  }
  HandIkResult r;
  r.header = input.header;
  std::size_t at = 0;
  for (std::size_t k = 0; k < 5; ++k) {
    // The flat array splits into 0-4 for the thumb, then 5-8, 9-12, 13-16 and 17-20. The fifth
    // slot of the four-joint fingers stays at 0.
    const std::size_t n = k == 0 ? 5 : 4;
    auto& f = r.fingers[k];
    f.angles.fill(0.0);
    for (std::size_t a = 0; a < n; ++a) f.angles[a] = angles[at++];
    // Plain mean of input and solver confidence: 0.8 and 0.6 give 0.7.
    f.confidence = (static_cast<double>(input.poses[k].confidence) + solved.solution.confidence[k]) * 0.5;
    r.confidences[k] = f.confidence;
  }
  r.frames.reserve(kIkJointCount);
  // The wrist is the reference for the landmark frames and comes first with a default transform;
  // the 20 landmarks follow, making 21 frames.
  r.frames.push_back(NamedFrame{"wrist", Transform3f{}});
  for (std::size_t k = 0; k < 5; ++k) {
    for (std::size_t m = 0; m < 4; ++m) {
      const auto& l = solved.landmarks[k][m];
      r.frames.push_back(NamedFrame{std::string(kFrameNames[k][m]), Transform3f{l.rotation, l.position}});
    }
    // The inner loop has just pushed the finger's tip as its fourth landmark, so back() is the tip
    // only while that order holds.
    r.tip_poses[k] = r.frames.back().transform;
  }
  return r;
}

}  // namespace tovi_sdk::algorithms::hand_ik_solver
