/*
 * Runs whole retargeting sessions built from the builtin configs, from construction through
 * repeated steps to failure and reset. Source frames come from evaluating the robot's own
 * keypoints at random joint vectors, so a pose that reaches them is known to exist. Two pieces of
 * state pass from one step to the next, the optimizer's previous solution as warm start and the
 * filter's previous output, and the tests watch both. The generators have fixed seeds, so the
 * poses drawn depend on the order of the random_q calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "tovi_retargeting/builtin.hpp"
#include "tovi_retargeting/session.hpp"

using namespace tovi_retargeting;
using namespace tovi_retargeting::topo;
using Eigen::Vector3d;

namespace {

// Evaluates the robot at q and hands its keypoints back as if they were a source frame, which
// makes q itself an exact answer to the retargeting problem.
Keypoints robot_points(const TopoOptimizer& opt, const std::vector<double>& q) {
  RobotKeypoints rk;
  robot_keypoints_at(opt, q.data(), rk);
  Keypoints k;
  for (std::size_t i = 0; i < kKeypointCount; ++i) k[i] = rk.p[i];
  return k;
}

// Draws each joint uniformly after cutting the fraction margin off both ends of its range. With
// bounds 0 to 1 and margin 0.35 the draw lies between 0.35 and 0.65. The margin has to stay below
// 0.5, or the lower end of the distribution passes the upper one.
std::vector<double> random_q(const TopoOptimizer& opt, std::mt19937& rng, double margin) {
  std::vector<double> q(opt.n);
  for (std::size_t i = 0; i < q.size(); ++i) {
    const auto [lo, hi] = opt.joint_bounds[i];
    std::uniform_real_distribution<double> u(lo + margin * (hi - lo), hi - margin * (hi - lo));
    q[i] = u(rng);
  }
  return q;
}

}  // namespace

TEST(Session, AllFourBuild) {
  for (int model : {0, 1}) {
    for (int hand : {0, 1}) {
      auto r = build_retarget_session(model, hand);
      ASSERT_TRUE(r.ok()) << model << hand << ": " << r.error().display();
      EXPECT_EQ(r.value().optimizer.n, 20u);
      EXPECT_FLOAT_EQ(r.value().output_filter.alpha, 0.2f);
      EXPECT_FALSE(r.value().offsets_active);
      EXPECT_EQ(r.value().handedness, hand);
    }
  }
}

TEST(Session, SolverRecoversRobotPoseWithin2mm) {
  // Robot keypoints handed straight to the two-stage solve (no palm-frame
  // alignment in between): warm-started frames converge onto the pose.
  std::mt19937 rng(99);
  for (int model : {0, 1}) {
    for (int hand : {0, 1}) {
      Retargeter r = build_retarget_session(model, hand).value();
      for (int trial = 0; trial < 4; ++trial) {
        const auto q_true = random_q(r.optimizer, rng, 0.35);
        const Keypoints src = robot_points(r.optimizer, q_true);
        std::vector<double> flat;
        for (const auto& p : src) flat.insert(flat.end(), {p.x(), p.y(), p.z()});
        // Without this the second and later trials would start from the pose of the trial before.
        clear_previous_solution(r.optimizer);
        std::vector<float> out;
        // Each solve stores its result in the optimizer, so the 40 calls on one frame continue
        // from each other and the last output is the one measured.
        for (int s = 0; s < 40; ++s) out = topo_retarget_solve(r.optimizer, flat.data()).value();
        const Keypoints got = robot_points(r.optimizer, std::vector<double>(out.begin(), out.end()));
        // The second-generation thumb is free (one bend relation, tip only in the
        // Laplacian), so only its fingers are held to the bound.
        const std::size_t first = model == 0 ? 0 : 5;
        // Starting at 5 skips the wrist (0) and the thumb keypoints 1 to 4.
        for (std::size_t i = first; i < kKeypointCount; ++i) {
          EXPECT_LT((got[i] - src[i]).norm(), 0.002) << "model " << model << " hand " << hand << " trial " << trial
                                                     << " keypoint " << i;
        }
      }
    }
  }
}

TEST(Session, FilterAndReset) {
  Retargeter r = build_retarget_session(0, 1).value();
  std::mt19937 rng(8);
  const Keypoints a = robot_points(r.optimizer, random_q(r.optimizer, rng, 0.3));
  const Keypoints b = robot_points(r.optimizer, random_q(r.optimizer, rng, 0.3));

  auto first = step_retarget_session(r, a);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(r.output_filter.has_previous);
  // The second frame's unfiltered solution, from the same warm start.
  Retargeter probe = r;
  // The copy carries the same warm start as r, and clearing the flag makes its filter pass the
  // solution through. It has to be stepped before r takes frame b, because that step moves the
  // warm start on.
  probe.output_filter.has_previous = false;
  const JointAngles raw = step_retarget_session(probe, b).value();
  auto second = step_retarget_session(r, b);
  ASSERT_TRUE(second.ok());
  for (std::size_t j = 0; j < kJointCount; ++j) {
    // Written in float and in this order because the comparison is exact. A raw angle of 0.5 after
    // an output of 0.3 gives 0.2 * 0.2 + 0.3 = 0.34.
    const float want = (raw[j] - first.value()[j]) * 0.2f + first.value()[j];
    EXPECT_EQ(second.value()[j], want) << j;
  }

  // A failed step changes nothing.
  Keypoints nan = b;
  nan[3].x() = std::numeric_limits<double>::quiet_NaN();
  // Copies, not references, so they still hold the state from before the failing step.
  const auto before_prev = r.optimizer.previous_solution;
  const auto before_filter = r.output_filter.previous;
  auto failed = step_retarget_session(r, nan);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "invalid keypoints: contains NaN or Inf");
  EXPECT_EQ(r.optimizer.previous_solution, before_prev);
  EXPECT_EQ(r.output_filter.previous, before_filter);

  // After a reset the next step is a cold, unfiltered first step again.
  reset_retarget_session(r);
  EXPECT_FALSE(r.optimizer.previous_solution.has_value());
  EXPECT_FALSE(r.output_filter.has_previous);
  auto cold = step_retarget_session(r, a);
  ASSERT_TRUE(cold.ok());
  // Exact equality shows that nothing of frame b is left in the session, since a leftover warm
  // start or filter value would shift the result.
  EXPECT_EQ(cold.value(), first.value());
}

TEST(Session, FrameAsGivenIsCheckedBeforePreparation) {
  // Preparation divides by palm lengths, so a degenerate frame would only show up as NaN after
  // it; the check of the frame as given names what is wrong.
  struct Case {
    const char* name;
    std::size_t at;  // value set, or 63 for none
    double value;
    const char* refused;  // nullptr: the check lets it through
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"63 zeros", 63, 0.0, "invalid keypoints: all zeros"},
      {"largest 1e-8", 40, 1e-8, "invalid keypoints: all zeros"},
      {"largest -1e-8", 40, -1e-8, "invalid keypoints: all zeros"},
      {"one inf among zeros", 17, inf, "invalid keypoints: contains NaN or Inf"},
      {"one NaN among zeros", 0, std::numeric_limits<double>::quiet_NaN(), "invalid keypoints: contains NaN or Inf"},
      {"one 2e-8 (the wrist's x)", 0, 2e-8, nullptr},
  };
  for (const auto& c : cases) {
    // A new session for each case, so that the checks for absent state after a refusal are not
    // influenced by an earlier case.
    Retargeter r = build_retarget_session(1, 0).value();
    Keypoints k;
    for (auto& p : k) p = Vector3d::Zero();
    // Turns the flat index into a keypoint and a coordinate: 40 is keypoint 13, coordinate 1 (y).
    // The index 63 is one past the last value and leaves the frame all zero.
    if (c.at < 63) k[c.at / 3][static_cast<int>(c.at % 3)] = c.value;
    auto out = step_retarget_session(r, k);
    if (c.refused != nullptr) {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error().kind(), RetargetError::Kind::InvalidKeypoints) << c.name;
      EXPECT_EQ(out.error().display(), c.refused) << c.name;
      EXPECT_FALSE(r.optimizer.previous_solution.has_value()) << c.name;
      EXPECT_FALSE(r.output_filter.has_previous) << c.name;
    } else {
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().display();
      for (float q : out.value()) EXPECT_TRUE(std::isfinite(q)) << c.name;
    }
  }
}

TEST(Session, BuildErrors) {
  auto bad = build_retarget_session(2, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), RetargetError::Kind::Config);

  RetargetSetup setup = parse_retarget_config(builtin_retarget_config(0), 0).value();
  // This URDF parses but has one link and no joints, so the build gets as far as comparing the
  // joint count.
  auto few = build_retargeter(setup, "<robot name=\"x\"><link name=\"a\"/></robot>", 0);
  ASSERT_FALSE(few.ok());
  EXPECT_EQ(few.error().display(), "config error: I/O contract expects 20 joints, URDF has 0");

  // The setup is otherwise the valid builtin one, so the unknown link name is what the build stops
  // on.
  setup.tip_links[0] = "nowhere";
  auto missing = build_retargeter(setup, *builtin_urdf("tovi_hand/left.urdf"), 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "link not found: 'nowhere'");
}
