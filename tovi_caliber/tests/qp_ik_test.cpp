/*
 * Checks the finger inverse kinematics solver and the kinematic chains beneath it. Targets are
 * mostly made by running forward kinematics on chosen angles, so a reachable solution is known in
 * advance. The solver keeps the current angles of each finger between calls: it starts at the rest
 * angles, and a solve continues from where the last one ended, so tests that compare runs use
 * fresh solvers or restore the state first. Finger 0 is the thumb with five joints; fingers 1 to 4
 * have four. Positions go in as millimetres, while position errors come out in metres.
 */
#include "tovi_caliber/qp_ik.hpp"

#include "tovi_caliber/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace tovi_caliber;

namespace {

HandModel skeleton() { return parse_skeleton(builtin_skeleton_json()).value(); }
JointLimits limits() { return load_joint_limits(BUILTIN_JOINT_LIMITS_JSON).value(); }

// EXPECT is used here because the ASSERT macros return without a value and so do not compile in a
// function that returns a solver.
QpIkSolver skeleton_solver(const QpIkConfig& cfg = default_qp_config()) {
  auto r = QpIkSolver::from_skeleton_chains(skeleton(), limits(), cfg);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

struct Target {
  Vec3 p;
  Mat3 r;
};

// Frame 5 is the coil frame, the same one that end_pose reports, so the target is expressed for
// the point the solver moves.
Target fk_target(std::size_t f, const std::vector<double>& q) {
  const FkFrame fr = finger_fk_tx(skeleton(), f, q).frames[5];
  return {fr.position, fr.rotation};
}

TEST(QpIkConfig, Validation) {
  EXPECT_FALSE(validate_qp_config(default_qp_config()).has_value());
  struct Case {
    void (*edit)(QpIkConfig&);
    const char* msg;
  };
  // The checks run in a fixed order and the first failure is the one reported. Two rows break two
  // fields at once to pin this: a bad gain wins over a bad dt, and a bad position_cost over a bad
  // config_limit_gain. NaN must be refused as well, although it compares false with everything,
  // and small numbers print as plain decimals without an exponent.
  const Case cases[] = {
      {[](QpIkConfig& c) { c.gain = 0; }, "QpIkConfig: gain must be in (0, 1] (got 0)"},
      {[](QpIkConfig& c) {
         c.dt = 0;
         c.gain = 2;
       },
       "QpIkConfig: gain must be in (0, 1] (got 2)"},
      {[](QpIkConfig& c) {
         c.config_limit_gain = 1.5;
         c.position_cost = -1;
       },
       "QpIkConfig: position_cost must be >= 0 (got -1)"},
      {[](QpIkConfig& c) { c.orientation_cost = std::nan(""); }, "QpIkConfig: orientation_cost must be >= 0 (got NaN)"},
      {[](QpIkConfig& c) { c.dt = -0.5; }, "QpIkConfig: dt must be > 0 (got -0.5)"},
      {[](QpIkConfig& c) { c.v_max = -1e-7; }, "QpIkConfig: v_max must be >= 0 (got -0.0000001)"},
      {[](QpIkConfig& c) { c.lm_damping = -1; }, "QpIkConfig: lm_damping must be >= 0 (got -1)"},
      {[](QpIkConfig& c) { c.global_damping = -1; }, "QpIkConfig: global_damping must be >= 0 (got -1)"},
      {[](QpIkConfig& c) { c.rest_pose_weight = -1; }, "QpIkConfig: rest_pose_weight must be >= 0 (got -1)"},
      {[](QpIkConfig& c) { c.rest_pose_weight_thumb_scale = -1; },
       "QpIkConfig: rest_pose_weight_thumb_scale must be >= 0 (got -1)"},
      {[](QpIkConfig& c) { c.temporal_smooth_weight = -1; }, "QpIkConfig: temporal_smooth_weight must be >= 0 (got -1)"},
      {[](QpIkConfig& c) { c.config_limit_gain = 1.5; }, "QpIkConfig: config_limit_gain must be in [0, 1] (got 1.5)"},
  };
  for (const auto& c : cases) {
    QpIkConfig cfg = default_qp_config();
    c.edit(cfg);
    const auto m = validate_qp_config(cfg);
    ASSERT_TRUE(m.has_value()) << c.msg;
    EXPECT_EQ(*m, c.msg);
    auto s = QpIkSolver::from_skeleton_chains(skeleton(), limits(), cfg);
    ASSERT_FALSE(s.ok());
    // The factory must hand on the validation text unchanged.
    EXPECT_EQ(s.error(), c.msg);
  }
}

TEST(QpIk, RestAngles) {
  const JointLimits l = limits();
  EXPECT_EQ(QpIkSolver::rest_angles_for(0, l, 5), (std::vector<double>{0, 0.26, 0, 0.35, 0.17}));
  EXPECT_EQ(QpIkSolver::rest_angles_for(2, l, 4), (std::vector<double>{0.26, 0, 0.35, 0.17}));
  JointLimits mirrored = l;
  const bool thumb_flags[5] = {true, true, false, true, true};
  const bool long_flags[4] = {true, false, true, true};
  // Negating a range also swaps its ends: [a, b] becomes [-b, -a]. The joints left out of the
  // flags have a rest angle of 0. For the flagged ones the rest angle must follow the sign of the
  // range, so 0.26 turns into -0.26.
  for (std::size_t f = 0; f < 5; ++f)
    for (std::size_t k = 0; k < mirrored[f].size(); ++k)
      if (f == 0 ? thumb_flags[k] : long_flags[k]) mirrored[f][k] = {-l[f][k].upper, -l[f][k].lower};
  EXPECT_EQ(QpIkSolver::rest_angles_for(0, mirrored, 5), (std::vector<double>{0, -0.26, 0, -0.35, -0.17}));
  EXPECT_EQ(QpIkSolver::rest_angles_for(1, mirrored, 4), (std::vector<double>{-0.26, 0, -0.35, -0.17}));
  JointLimits tight = l;
  // The usual rest angle of 0.35 lies below this range and is clamped to its lower end, 0.5.
  tight[1][2] = {0.5, 0.8};
  EXPECT_EQ(QpIkSolver::rest_angles_for(1, tight, 4)[2], 0.5);
  EXPECT_EQ(QpIkSolver::rest_angles_for(1, tight, 6)[5], 0.0);  // beyond the table and the limits

  const QpIkSolver s = skeleton_solver();
  // A new solver already stands at the rest angles; the solver tests below use that as their known
  // start.
  EXPECT_EQ(s.finger_angles(0), QpIkSolver::rest_angles_for(0, l, 5));
  EXPECT_EQ(s.finger_angles(4), QpIkSolver::rest_angles_for(4, l, 4));
}

TEST(QpIk, ReachedTargetConvergesWithoutQp) {
  QpIkSolver s = skeleton_solver();
  const std::vector<double> start = s.finger_angles(1);
  const Target t = fk_target(1, start);
  const auto r = s.solve_finger(1, t.p, t.r, 40, M_PI);
  // The target equals the start pose, so convergence must be noticed before a QP is built. The
  // angles can then be compared exactly, while the rotation error still passes through rounding
  // and gets a tolerance.
  EXPECT_EQ(s.qp_solve_count(), 0u);
  EXPECT_EQ(r.angles, start);
  EXPECT_EQ(r.position_error, 0.0);
  EXPECT_LT(r.orientation_error, 1e-6);
}

TEST(QpIk, BudgetZeroEvaluatesOnlyTheStart) {
  QpIkSolver s = skeleton_solver();
  const std::vector<double> start = s.finger_angles(2);
  const Target t = fk_target(2, {0.8, 0.1, 0.9, 0.5});
  const Target here = fk_target(2, start);
  const auto r = s.solve_finger(2, t.p, t.r, 0, M_PI);
  EXPECT_EQ(r.angles, start);
  // Even without a step the errors must describe the start pose. The factor 0.001 turns the
  // millimetre distance into the metres the solver reports.
  EXPECT_NEAR(r.position_error, (t.p - here.p).norm() * 0.001, 1e-12);
  EXPECT_EQ(s.qp_solve_count(), 0u);
}

TEST(QpIk, OneStepIsBounded) {
  const JointLimits l = limits();
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-0.5, 1.4);
  for (int trial = 0; trial < 20; ++trial) {
    for (std::size_t f = 0; f < 5; ++f) {
      // A fresh solver per finger and trial, so that q0 is the rest pose and the measured change
      // is exactly one step.
      QpIkSolver s = skeleton_solver();
      const std::size_t n = f == 0 ? 5 : 4;
      std::vector<double> goal(n);
      for (auto& g : goal) g = u(rng);
      const Target t = fk_target(f, goal);
      const std::vector<double> q0 = s.finger_angles(f);
      const auto r = s.solve_finger(f, t.p, t.r, 1, M_PI);  // one trial: at most one step
      for (std::size_t k = 0; k < n; ++k) {
        const double dq = r.angles[k] - q0[k];
        // The speed limit caps the step at pi / 120, about 0.026 rad.
        EXPECT_LE(std::fabs(dq), M_PI / 120 + 1e-12);
        // The joint limit lets a step use at most half of the remaining range. A joint 0.04 rad
        // below its upper limit may move 0.02 rad, which is then tighter than the speed cap; goals
        // outside the limits are drawn on purpose to press against it.
        EXPECT_LE(dq, 0.5 * (l[f][k].upper - q0[k]) + 1e-12);
        EXPECT_GE(dq, 0.5 * (l[f][k].lower - q0[k]) - 1e-12);
      }
    }
  }
}

TEST(QpIk, HalfTurnTargetGivesNoNaN) {
  QpIkSolver s = skeleton_solver();
  const std::vector<double> start = s.finger_angles(3);
  const Target here = fk_target(3, start);
  // At a half turn the usual logarithm formula divides by a sine that goes to zero. The three main
  // axes and a diagonal cover the cases in which different matrix entries carry the axis.
  for (const Vec3& axis : {Vec3(1, 0, 0), Vec3(0, 1, 0), Vec3(0, 0, 1), Vec3(1, 1, 1).normalized()}) {
    const Mat3 flipped = here.r * Eigen::AngleAxisd(M_PI, axis).toRotationMatrix();
    // Without the reset the next axis would start from the angles the previous solve left behind,
    // while the target is built from the rest pose.
    s.reset_all_fingers();
    const auto r = s.solve_finger(3, here.p, flipped, 40, M_PI);
    for (double a : r.angles) EXPECT_TRUE(std::isfinite(a));
    EXPECT_TRUE(std::isfinite(r.position_error));
    EXPECT_TRUE(std::isfinite(r.orientation_error));
    EXPECT_LE(r.orientation_error, M_PI + 1e-9);
  }
  const Vec3 w = rotation_log(Eigen::AngleAxisd(M_PI, Vec3(0, 1, 0)).toRotationMatrix());
  EXPECT_NEAR(w.norm(), M_PI, 1e-9);
  // Turns of +pi and -pi about an axis are the same rotation, so the sign of the result is not
  // fixed.
  EXPECT_NEAR(std::fabs(w.y()), M_PI, 1e-9);
}

TEST(QpIk, NonFiniteTargetLeavesAnglesUnchanged) {
  QpIkSolver s = skeleton_solver();
  const std::vector<double> start = s.finger_angles(0);
  Mat3 nan_r = Mat3::Constant(std::nan(""));
  const auto r = s.solve_finger(0, Vec3(0, 0, 0), nan_r, 40, M_PI);
  EXPECT_EQ(r.angles, start);
  // A bad rotation spoils both errors, even though the position given here is finite.
  EXPECT_TRUE(std::isnan(r.orientation_error));
  EXPECT_TRUE(std::isnan(r.position_error));
  // This call also shows that the first one left no NaN in the stored angles, since it starts from
  // them.
  const auto r2 = s.solve_finger(0, Vec3(std::nan(""), 0, 0), Mat3::Identity(), 40, M_PI);
  EXPECT_EQ(r2.angles, start);
  EXPECT_TRUE(std::isnan(r2.position_error));
}

TEST(QpIk, EscalationKeepsTheBestOfThree) {
  QpIkSolver s = skeleton_solver();
  // The copy has its own finger state, so the three runs can be replayed by hand without
  // disturbing the solver under test.
  QpIkSolver ref = s;
  const Target t = fk_target(1, {1.5, 0.7, 1.5, 1.5});  // far outside one solve's reach
  const Target& far = t;  // more than one solve's worth of travel from the rest pose
  const auto kept = s.solve_finger_escalating(1, far.p, far.r, 40, 0.005);

  const std::vector<double> saved = ref.finger_angles(1);
  std::vector<FingerSolveResult> runs;
  runs.push_back(ref.solve_finger(1, far.p, far.r, 40, M_PI));
  // Retries start again from the saved angles and not from the end of the run before; otherwise
  // the replay would cover more distance than the escalation does.
  ref.set_finger_angles_state(1, saved);
  runs.push_back(ref.solve_finger(1, far.p, far.r, 36, 2 * M_PI));
  ref.set_finger_angles_state(1, saved);
  runs.push_back(ref.solve_finger(1, far.p, far.r, 36, 4 * M_PI));
  // Makes sure the first run really misses the 5 mm threshold, since otherwise no retry would
  // happen. With 40 steps of at most pi / 120 a joint travels about 1.05 rad, while the first one
  // needs 1.5 - 0.26 = 1.24.
  ASSERT_GT(runs[0].position_error, 0.005);
  std::size_t best = 0;
  // The comparison is strict, so on a tie the earlier and slower run is kept.
  for (std::size_t i = 1; i < 3; ++i)
    if (runs[i].position_error < runs[best].position_error) best = i;
  EXPECT_EQ(kept.angles, runs[best].angles);
  EXPECT_EQ(kept.position_error, runs[best].position_error);
  EXPECT_EQ(s.finger_angles(1), kept.angles);
  // The faster retries reach further than the first solve.
  EXPECT_LT(runs[2].position_error, runs[0].position_error);
}

TEST(QpIk, RestTermSwitches) {
  // With rest_pose_weight 0 the answer differs from the default only through the rest pull.
  QpIkConfig no_rest = default_qp_config();
  no_rest.rest_pose_weight = 0;
  QpIkConfig no_thumb = default_qp_config();
  no_thumb.rest_pose_weight_thumb_scale = 0;
  QpIkConfig big_rest = default_qp_config();
  big_rest.rest_pose_weight = 1e6;
  const Target t0 = fk_target(0, {0.3, 0.5, 0.2, 0.8, 0.6});
  const Target t1 = fk_target(1, {0.8, 0.2, 0.9, 0.7});
  // Builds a new solver for each solve, so the differences below come from the configuration and
  // not from leftover angles.
  auto solve = [&](const QpIkConfig& c, std::size_t f, const Target& t) {
    QpIkSolver s = skeleton_solver(c);
    return s.solve_finger(f, t.p, t.r, 40, M_PI).angles;
  };
  // The thumb scale multiplies the rest weight for finger 0, so a scale of 0 must match a weight
  // of 0 exactly there. The next check shows that the long fingers ignore the scale.
  EXPECT_EQ(solve(no_thumb, 0, t0), solve(no_rest, 0, t0));
  EXPECT_NE(solve(no_thumb, 1, t1), solve(no_rest, 1, t1));
  EXPECT_NE(solve(default_qp_config(), 0, t0), solve(no_rest, 0, t0));
  // A huge rest weight pins every joint but the dip to its rest angle.
  QpIkSolver s = skeleton_solver(big_rest);
  const auto start = s.finger_angles(1);
  const auto a = s.solve_finger(1, t1.p, t1.r, 40, M_PI).angles;
  EXPECT_NEAR(a[0], start[0], 1e-3);
  EXPECT_NEAR(a[1], start[1], 1e-3);
  EXPECT_NEAR(a[2], start[2], 1e-3);
  EXPECT_GT(std::fabs(a[3] - start[3]), 1e-2);
}

// The rest pull and the temporal term bias the answer by design (up to about 0.1 rad with the
// defaults), so the exact round trip is checked on the pure task: both weights off.
TEST(QpIk, RoundTripRecoversAngles) {
  std::mt19937 rng(11);
  const JointLimits l = limits();
  QpIkConfig cfg = default_qp_config();
  cfg.rest_pose_weight = 0;
  cfg.temporal_smooth_weight = 0;
  for (int trial = 0; trial < 10; ++trial) {
    QpIkSolver s = skeleton_solver(cfg);
    for (std::size_t f = 0; f < 5; ++f) {
      const std::size_t n = f == 0 ? 5 : 4;
      std::vector<double> goal(n);
      for (std::size_t k = 0; k < n; ++k) {
        const double lo = l[f][k].lower, hi = l[f][k].upper;
        // Goals come from the middle half of the range, so joint limits do not hold the solver
        // back: a range of 0 to 1.6 gives goals between 0.4 and 1.2.
        goal[k] = std::uniform_real_distribution<double>(lo + 0.25 * (hi - lo), hi - 0.25 * (hi - lo))(rng);
      }
      const Target t = fk_target(f, goal);
      FingerSolveResult r;
      // One call may be too short to arrive, so 30 frames are run towards the same target, each
      // continuing from the angles of the last.
      for (int frame = 0; frame < 30; ++frame) r = s.solve_finger_escalating(f, t.p, t.r, 40, 0.005);
      for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(r.angles[k], goal[k], 1e-3) << "finger " << f << " joint " << k;
      EXPECT_LT(r.position_error, 1e-5);
    }
  }
}

TEST(SkeletonChains, Contract) {
  SkeletonChains c(skeleton());
  // A plain EXPECT_THROW would not look at the message, so the exception is caught here and its
  // text compared.
  try {
    (void)c.end_pose(0);
    FAIL();
  } catch (const ContractError& e) {
    EXPECT_STREQ(e.what(), "set_angles must be called before end_pose");
  }
  EXPECT_THROW((void)c.root_jacobian(0), ContractError);
  // Valid fingers are 0 to 4, so 5 is the first index refused.
  EXPECT_THROW(c.set_angles(5, std::vector<double>(4, 0.0)), ContractError);
  const std::vector<double> q{0.2, 0.1, 0.4, 0.3};
  c.set_angles(2, q);
  const auto pose = c.end_pose(2);
  const FkFrame fr = finger_fk_tx(skeleton(), 2, q).frames[5];
  // The pose array holds the rotation column by column in entries 0 to 8, then the position in 9
  // to 11. Exact equality is intended: the chain must give the same numbers as the forward
  // kinematics.
  for (int col = 0; col < 3; ++col)
    for (int row = 0; row < 3; ++row) EXPECT_EQ(pose[static_cast<std::size_t>(col * 3 + row)], fr.rotation(row, col));
  EXPECT_EQ(pose[9], fr.position.x());
  // Angles are tracked per finger; setting finger 2 does not unlock finger 1.
  EXPECT_THROW((void)c.end_pose(1), ContractError);
  const std::vector<double> q2{0.5, 0.1, 0.4, 0.3};
  // A second set_angles must replace the earlier pose, not leave a stale one to be returned.
  c.set_angles(2, q2);
  EXPECT_EQ(c.end_pose(2)[11], finger_fk_tx(skeleton(), 2, q2).frames[5].position.z());
  // A long finger fills four columns, the thumb five (the values are checked in jacobian_test).
  EXPECT_TRUE(c.root_jacobian(2).col(4).isZero());
  c.set_angles(0, std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5});
  for (Eigen::Index k = 0; k < 5; ++k) EXPECT_FALSE(c.root_jacobian(0).col(k).isZero());
}

TEST(SkeletonChains, JointAxisThroughTheCoil) {
  // With zero bones and coil offset, the coil sits on every joint axis: linear rows vanish.
  HandModel m = skeleton();
  // The fingers array has no thumb, so its element 0 is chain 1 in the calls below.
  m.fingers[0].bones = Vec3::Zero();
  m.fingers[0].emf_rx_pos = Vec3::Zero();
  SkeletonChains c(m);
  c.set_angles(1, std::vector<double>{0.3, 0.2, 0.1, 0.4});
  const Jacobian65 j = c.root_jacobian(1);
  const FingerFk fk = finger_fk_tx(m, 1, std::vector<double>{0.3, 0.2, 0.1, 0.4});
  for (Eigen::Index k = 0; k < 4; ++k) {
    // The upper three rows are linear and the lower three angular. The linear part is the joint
    // axis crossed with the lever arm to the coil, which is zero here, while the angular part
    // stays the bare axis.
    const Vec3 lin = j.block<3, 1>(0, k), ang = j.block<3, 1>(3, k);
    EXPECT_LT(lin.norm(), 1e-12);
    EXPECT_EQ(ang, fk.dof_axes[static_cast<std::size_t>(k)]);
  }
}

// One skeleton-chain solve as the calibration run makes it (budget 40, the configured speed limit),
// pinned at the solver's answer (within 1e-9 rad): a change of the arithmetic that moves it shows.
TEST(QpIk, SkeletonSolveIsPinned) {
  QpIkSolver s = skeleton_solver();
  const Target t = fk_target(1, {0.9, 0.1, 0.8, 0.5});
  const FingerSolveResult r = s.solve_finger(1, t.p, t.r, 40, default_qp_config().v_max);
  // These are not the goal angles: the third joint ends near 0.741 instead of 0.8 and the coil
  // stays about 3.6 mm away. Changing a default weight, cost or limit can therefore move these
  // values as well.
  const double want[4] = {0.89576414311425923, 0.091757928680090292, 0.74145380718478926, 0.39977005236036772};
  ASSERT_EQ(r.angles.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(r.angles[k], want[k], 1e-9) << k;
  EXPECT_NEAR(r.position_error, 0.003578805964081758, 1e-12);
  EXPECT_NEAR(r.orientation_error, 0.16320087526246593, 1e-9);
  EXPECT_EQ(s.finger_angles(1), r.angles);
}

}  // namespace
