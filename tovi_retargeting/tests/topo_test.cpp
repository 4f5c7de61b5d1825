/*
 * Tests the topology optimizer in layers: the structure built from a hand model and setup, the
 * targets derived from a source frame, the cost terms with their gradients, and the two-stage
 * solve. Most tests get an optimizer through build or built and make source frames by evaluating
 * the robot at random joint vectors. Gradients are compared with central differences, one term at
 * a time and then for both complete objectives. The solve tests also follow the stored previous
 * solution, which a successful solve replaces, a failed one keeps and a reset clears.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "tovi_retargeting/builtin.hpp"
#include "tovi_retargeting/config.hpp"
#include "tovi_core/log.hpp"
#include "tovi_retargeting/topo.hpp"

using namespace tovi_retargeting;
using namespace tovi_retargeting::topo;
using Eigen::Vector3d;

namespace {

// Collects warnings of the retargeting targets.
struct CollectingSink : tovi_core::log::Sink {
  // Lets every record through here, because the selection by target happens in log().
  bool enabled(const tovi_core::log::Metadata&) const override { return true; }
  void log(const tovi_core::log::Record& r) override {
    // Builds a string of its own from the message, so the text can be read after the record is
    // gone.
    if (r.target == "tovi_retargeting::topo") messages.emplace_back(r.message);
  }
  std::vector<std::string> messages;
};

// Indexed by model and then hand, where hand 0 is left and 1 is right.
const char* kUrdfNames[2][2] = {{"tovi_hand/left.urdf", "tovi_hand/right.urdf"},
                                {"tovi_hand_2/left.urdf", "tovi_hand_2/right.urdf"}};

RetargetSetup setup_of(int model, std::uint8_t hand) {
  auto s = parse_retarget_config(builtin_retarget_config(model), hand);
  EXPECT_TRUE(s.ok());
  return s.value();
}

// Returns the result unopened, so that tests with a broken setup can look at the error. The hand
// model itself is expected to build, and is moved into the optimizer.
RResult<TopoOptimizer> build(int model, std::uint8_t hand, const RetargetSetup& setup) {
  auto m = build_hand_model(*builtin_urdf(kUrdfNames[model][hand]), hand == 0 ? "left" : "right");
  EXPECT_TRUE(m.ok());
  return build_topo_optimizer(std::move(m).value(), setup);
}

// For tests that need a working optimizer from an unchanged builtin setup.
TopoOptimizer built(int model, std::uint8_t hand) {
  auto o = build(model, hand, setup_of(model, hand));
  EXPECT_TRUE(o.ok()) << o.error().display();
  return std::move(o).value();
}

// The margin is a fraction cut from both ends of each joint's range. The default 0 uses the whole
// range, while 0.1 on bounds 0 to 2 draws from 0.2 to 1.8.
std::vector<double> random_q(const TopoOptimizer& opt, std::mt19937& rng, double margin = 0.0) {
  std::vector<double> q(opt.n);
  for (std::size_t i = 0; i < q.size(); ++i) {
    const auto [lo, hi] = opt.joint_bounds[i];
    std::uniform_real_distribution<double> u(lo + margin * (hi - lo), hi - margin * (hi - lo));
    q[i] = u(rng);
  }
  return q;
}

Keypoints robot_points(const TopoOptimizer& opt, const std::vector<double>& q) {
  RobotKeypoints rk;
  robot_keypoints_at(opt, q.data(), rk);
  Keypoints k;
  for (std::size_t i = 0; i < kKeypointCount; ++i) k[i] = rk.p[i];
  return k;
}

// A cost term as a function of x: value, gradient added into grad.
using Term = std::function<double(const double* x, Eigen::VectorXd& grad)>;

// Compares the term's gradient at x with (f(x + h) - f(x - h)) / 2h for each component. Terms add
// into the gradient they are given, so it must start at zero. The allowed error grows with the
// largest component: if that is 40, a difference of 4e-5 passes, and below 1 the limit stays at
// 1e-6.
void expect_gradient_matches(const Term& term, std::vector<double> x, const char* what) {
  Eigen::VectorXd g = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(x.size()));
  const double v0 = term(x.data(), g);
  ASSERT_TRUE(std::isfinite(v0)) << what;
  double scale = 1.0;
  for (Eigen::Index k = 0; k < g.size(); ++k) scale = std::max(scale, std::fabs(g[k]));
  const double h = 1e-6;
  for (std::size_t k = 0; k < x.size(); ++k) {
    auto xp = x, xm = x;
    xp[k] += h;
    xm[k] -= h;
    // The shifted evaluations need somewhere to add their gradient, but only their values are
    // used.
    Eigen::VectorXd dummy = Eigen::VectorXd::Zero(g.size());
    const double fd = (term(xp.data(), dummy) - term(xm.data(), dummy)) / (2 * h);
    EXPECT_NEAR(fd, g[static_cast<Eigen::Index>(k)], 1e-6 * scale) << what << " component " << k;
  }
}

}  // namespace

TEST(Topology, BuiltinThumbFreeTriplesAndAntirev) {
  for (int model : {0, 1}) {
    const TopoOptimizer opt = built(model, 1);
    EXPECT_EQ(opt.n, 20u);
    // Five chains of four edges make 20, and freeing the thumb removes its four. The first edge
    // left is therefore (0, 5), from the wrist to the next finger.
    EXPECT_EQ(opt.topo_edges.size(), 16u);
    EXPECT_EQ(opt.topo_edges.front(), (Edge{0, 5}));
    // The inner thumb keypoints lose their Laplacian weights, while the wrist (0) and the thumb
    // tip (4) keep theirs.
    for (std::size_t i : {1, 2, 3}) {
      EXPECT_EQ(opt.w_lap_nbr[i], 0.0);
      EXPECT_EQ(opt.w_lap_res[i], 0.0);
    }
    EXPECT_EQ(opt.w_lap_nbr[0], 1.0);
    EXPECT_EQ(opt.w_lap_nbr[4], 1.0);
    // The chain 0 to 4 has three consecutive triples. The two setups leave out one and two of
    // them, counted from the wrist.
    if (model == 0) {
      EXPECT_EQ(opt.thumb_triples, (std::vector<Triple>{{1, 2, 3}, {2, 3, 4}}));
    } else {
      EXPECT_EQ(opt.thumb_triples, (std::vector<Triple>{{2, 3, 4}}));
    }
    // Two joints per finger, at 4f + 2 and 4f + 3 for finger f from 0 to 4.
    EXPECT_EQ(opt.antirev_joints, (std::vector<std::size_t>{2, 3, 6, 7, 10, 11, 14, 15, 18, 19}));
    for (std::size_t k : {5, 9, 13, 17, 1}) EXPECT_EQ(opt.keypoint_parents[k], 0u) << k;
    // The wrist is the root, so it has no parent at all, which differs from having parent 0.
    EXPECT_FALSE(opt.keypoint_parents[0].has_value());
    EXPECT_EQ(opt.keypoint_parents[8], 7u);
    EXPECT_EQ(opt.joint_bounds, opt.model.actuated_limits);
    EXPECT_FALSE(opt.previous_solution.has_value());
  }
}

TEST(Topology, ThumbFreeVariants) {
  KeypointWeights ones;
  ones.fill(1.0);
  std::vector<Edge> edges;
  for (const auto& c : finger_chains()) {
    for (std::size_t i = 0; i + 1 < c.size(); ++i) edges.emplace_back(c[i], c[i + 1]);
  }
  const auto thumb = finger_chains()[0];
  auto off = apply_thumb_free(edges, ones, ones, thumb, false, 1);
  EXPECT_EQ(off.edges.size(), 20u);
  EXPECT_TRUE(off.thumb_triples.empty());
  EXPECT_EQ(off.w_lap_nbr, ones);
  // Skipping 0 keeps (0,1,2), (1,2,3) and (2,3,4), and skipping 3 leaves none. A skip far beyond
  // the chain, such as 1000, must also end in an empty list and not wrap around in unsigned
  // arithmetic.
  EXPECT_EQ(apply_thumb_free(edges, ones, ones, thumb, true, 0).thumb_triples.size(), 3u);
  EXPECT_TRUE(apply_thumb_free(edges, ones, ones, thumb, true, 3).thumb_triples.empty());
  EXPECT_TRUE(apply_thumb_free(edges, ones, ones, thumb, true, 1000).thumb_triples.empty());
}

TEST(Topology, BuildFailuresAndLazyAntirevLookup) {
  RetargetSetup s = setup_of(0, 0);
  s.link2_links[2] = "nope";
  auto e = build(0, 0, s);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().display(), "link not found: 'nope'");

  // A pip name that resolves but has no actuated joint above it fails only
  // when the anti-reversal joints are looked up.
  RetargetSetup s2 = setup_of(0, 0);
  s2.pip_links[1] = "left_palm_link";
  auto e2 = build(0, 0, s2);
  ASSERT_FALSE(e2.ok());
  EXPECT_EQ(e2.error().display(), "urdf error: link 'left_palm_link' has no actuated ancestor joint");

  RetargetSetup s3 = s2;
  // With a zero weight the anti-reversal joints are not looked up, so the same setup that failed
  // above now builds, with an empty joint list.
  s3.topo.lambda_antirev = 0.0;
  auto ok = build(0, 0, s3);
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_TRUE(ok.value().antirev_joints.empty());
}

TEST(Targets, LaplacianRowsSumToZeroAndUniformRows) {
  std::mt19937 rng(3);
  TopoOptimizer opt = built(1, 0);
  Keypoints s = robot_points(opt, random_q(opt, rng));
  const LaplacianMatrix l = build_topo_laplacian(s, 50.0, 1e-8, &opt.w_lap_nbr);
  // A zero row sum is what cancels a common shift: L(s + t) = Ls + (row sum) * t. The shift test
  // further down relies on it.
  for (Eigen::Index i = 0; i < l.rows(); ++i) EXPECT_NEAR(l.row(i).sum(), 0.0, 1e-12) << i;
  // Thumb keypoints 1..3 are nobody's neighbour.
  for (Eigen::Index i = 0; i < l.rows(); ++i) {
    // Their neighbour weight is 0, so their columns vanish outside the diagonal.
    for (Eigen::Index j : {1, 2, 3}) {
      if (i != j) {
        EXPECT_EQ(l(i, j), 0.0);
      }
    }
  }
  // A keypoint 1 m away from every other gets the uniform row.
  Keypoints far = s;
  far[20] += Vector3d(1.0, 0, 0);
  const LaplacianMatrix lf = build_topo_laplacian(far, 50.0, 1e-8, nullptr);
  EXPECT_EQ(lf(20, 20), 1.0);
  // The row spreads its weight evenly over the 20 other keypoints, and -1/20 is -0.05.
  for (Eigen::Index j = 0; j < 20; ++j) EXPECT_DOUBLE_EQ(lf(20, j), -0.05);
  // Shifting every keypoint does not change the Laplacian coordinates.
  auto t1 = build_topo_targets(opt, s);
  Keypoints shifted = s;
  for (auto& p : shifted) p += Vector3d(0.3, -0.2, 0.1);
  auto t2 = build_topo_targets(opt, shifted);
  ASSERT_TRUE(t1.ok() && t2.ok());
  EXPECT_NEAR((t1.value().delta - t2.value().delta).norm(), 0.0, 1e-12);
}

TEST(Targets, DirectionEdges) {
  Keypoints s;
  // Points on a parabola, so that neighbouring edges have different directions and a mixed-up
  // index would show.
  for (std::size_t i = 0; i < kKeypointCount; ++i) s[i] = Vector3d(0.01 * i, 0.002 * i * i, 0);
  s[6] = s[5];  // edge (5, 6) vanishes
  const std::vector<Edge> edges = {{0, 5}, {5, 6}, {6, 7}};
  auto de = valid_direction_edges(s, edges, 1e-8);
  ASSERT_TRUE(de.ok());
  EXPECT_EQ(de.value().edges, (std::vector<Edge>{{0, 5}, {6, 7}}));
  // Directions run parallel to the edges that were kept, so index 1 belongs to (6, 7) after (5, 6)
  // is dropped. Here s[7] - s[6] is (0.02, 0.048, 0) with length 0.052, which gives the direction
  // (5/13, 12/13, 0).
  EXPECT_NEAR((de.value().directions[1] - (s[7] - s[6]).normalized()).norm(), 0, 1e-15);
  Keypoints same;
  // When no edge has a length the result is an error, not an empty list.
  for (auto& p : same) p = Vector3d(0.1, 0.1, 0.1);
  auto none = valid_direction_edges(same, edges, 1e-8);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "invalid keypoints: no valid source direction edges");
}

TEST(Objective, EveryTermMatchesFiniteDifferences) {
  std::mt19937 rng(11);
  for (int model : {0, 1}) {
    for (double backoff : {0.0, 0.004}) {
      RetargetSetup setup = setup_of(model, 0);
      setup.topo.robot_keypoint_backoff_m = backoff;
      setup.topo.thumb_rel_skip_proximal = 0;  // all three thumb triples
      setup.topo.thumb_rel_off_rad = 3.0;      // keep the ramp from zeroing the triples
      auto built_opt = build(model, 0, setup);
      ASSERT_TRUE(built_opt.ok());
      const TopoOptimizer& opt = built_opt.value();
      // The source pose, the evaluation point x and the reference x_ref are separate draws, so the
      // residuals do not vanish by construction.
      const Keypoints src = robot_points(opt, random_q(opt, rng, 0.1));
      auto targets = build_topo_targets(opt, src);
      ASSERT_TRUE(targets.ok());
      const TopoTargets& t = targets.value();
      std::vector<double> x = random_q(opt, rng, 0.1);
      // Some anti-reversal joints below zero so that term is active.
      x[2] = std::max(opt.joint_bounds[2].first, -0.2);
      // The maximum keeps the joint inside its bounds: if the lower bound were -0.1, x[7] would
      // become -0.1 and not -0.3.
      x[7] = std::max(opt.joint_bounds[7].first, -0.3);
      const std::vector<double> x_ref = random_q(opt, rng);
      // One buffer shared by the lambdas below. Those that read it must first recompute it for
      // their own q, or they would measure the keypoints of an earlier point. The smoothness and
      // anti-reversal terms work from q alone.
      RobotKeypoints rk;
      const Term dir = [&](const double* q, Eigen::VectorXd& g) {
        robot_keypoints_at(opt, q, rk);
        return direction_term(opt, t, rk, 0.7, g);
      };
      const Term lap = [&](const double* q, Eigen::VectorXd& g) {
        robot_keypoints_at(opt, q, rk);
        return laplacian_term(opt, t, rk, g);
      };
      const Term smooth = [&](const double* q, Eigen::VectorXd& g) { return smoothness_term(opt, q, x_ref, g); };
      const Term antirev = [&](const double* q, Eigen::VectorXd& g) { return antirev_term(opt, q, g); };
      const Term thumb = [&](const double* q, Eigen::VectorXd& g) {
        robot_keypoints_at(opt, q, rk);
        return thumb_relation_term(opt, t, rk, g);
      };
      Eigen::VectorXd probe = Eigen::VectorXd::Zero(20);
      robot_keypoints_at(opt, x.data(), rk);
      // Both terms can be inactive, and then the gradient check would just compare 0 with 0.
      // Positive values show that there is something to test.
      EXPECT_GT(thumb_relation_term(opt, t, rk, probe), 0.0);
      EXPECT_GT(antirev_term(opt, x.data(), probe), 0.0);
      expect_gradient_matches(dir, x, "direction");
      expect_gradient_matches(lap, x, "laplacian");
      expect_gradient_matches(smooth, x, "smoothness");
      expect_gradient_matches(antirev, x, "antirev");
      expect_gradient_matches(thumb, x, "thumb");
      for (bool full : {false, true}) {
        const Term whole = [&](const double* q, Eigen::VectorXd& g) {
          // The objectives write to a plain array, so a fresh one is filled and then added to g,
          // as a Term is expected to do.
          std::vector<double> gg(20);
          const double v = full ? topo_objective_full(opt, t, x_ref, q, gg.data(), rk)
                                : topo_objective_warm(opt, t, x_ref, q, gg.data(), rk);
          for (int k = 0; k < 20; ++k) g[k] += gg[static_cast<std::size_t>(k)];
          return v;
        };
        expect_gradient_matches(whole, x, full ? "full" : "warm");
        // The value does not depend on whether a gradient is asked for.
        std::vector<double> gg(20);
        // The same expression must be evaluated on both paths, because the comparison is exact.
        EXPECT_EQ(topo_objective_full(opt, t, x_ref, x.data(), nullptr, rk),
                  topo_objective_full(opt, t, x_ref, x.data(), gg.data(), rk));
      }
    }
  }
}

TEST(Objective, AntirevDuplicateCountsTwiceInValueOnceInGradient) {
  TopoOptimizer opt = built(0, 0);
  opt.antirev_joints = {2, 2};
  std::vector<double> x(20, 0.5);
  x[2] = -0.1;
  Eigen::VectorXd g = Eigen::VectorXd::Zero(20);
  const double v = antirev_term(opt, x.data(), g);
  // Each of the two entries adds (20 / 2) * 0.1^2 = 0.1, so the value is 0.2. The other joints sit
  // at 0.5, above zero, and add nothing.
  EXPECT_DOUBLE_EQ(v, 2 * (20.0 / 2) * 0.01);
  // The gradient slot holds -20 * 0.1 = -2 for one entry, not the -4 that adding both would give.
  EXPECT_DOUBLE_EQ(g[2], -20.0 * 0.1);
}

TEST(Solve, KeypointChecks) {
  std::vector<double> v(63, 0.0);
  auto zeros = check_source_keypoints(v.data());
  ASSERT_FALSE(zeros.ok());
  EXPECT_EQ(zeros.error().display(), "invalid keypoints: all zeros");
  // Just above the size that still counts as zero, so a single such value is enough for the frame
  // to pass.
  v[40] = 2e-8;
  EXPECT_TRUE(check_source_keypoints(v.data()).ok());
  // Back to zero, so the infinity is the only nonzero value and the frame has to be reported as
  // not finite, not as all zeros.
  v[40] = 0;
  v[17] = std::numeric_limits<double>::infinity();
  auto inf = check_source_keypoints(v.data());
  ASSERT_FALSE(inf.ok());
  EXPECT_EQ(inf.error().display(), "invalid keypoints: contains NaN or Inf");
}

TEST(Solve, WarmStartBudgetsAndReset) {
  std::mt19937 rng(5);
  TopoOptimizer opt = built(0, 1);
  const Keypoints src = robot_points(opt, random_q(opt, rng, 0.2));
  std::vector<double> v;
  for (const auto& p : src) v.insert(v.end(), {p.x(), p.y(), p.z()});

  // Installed before the first solve, so the check for no messages at the end covers all the
  // solves of this test.
  auto sink = std::make_shared<CollectingSink>();
  tovi_core::log::ScopedSink scoped(sink, tovi_core::log::LogLevel::Warn);

  auto first = topo_retarget_solve(opt, v.data());
  ASSERT_TRUE(first.ok()) << first.error().display();
  ASSERT_EQ(first.value().size(), 20u);
  ASSERT_TRUE(opt.previous_solution.has_value());
  for (std::size_t k = 0; k < 20; ++k) {
    // The stored warm start is the float output widened to double, not the solver's unrounded
    // result.
    EXPECT_EQ((*opt.previous_solution)[k], static_cast<double>(first.value()[k]));
    // The slack covers the rounding of the bounds and the result to float.
    EXPECT_GE(first.value()[k], static_cast<float>(opt.joint_bounds[k].first) - 1e-6f);
    EXPECT_LE(first.value()[k], static_cast<float>(opt.joint_bounds[k].second) + 1e-6f);
  }

  // A failed solve leaves the warm start untouched.
  std::vector<double> bad = v;
  bad[0] = std::numeric_limits<double>::quiet_NaN();
  const auto prev = *opt.previous_solution;
  EXPECT_FALSE(topo_retarget_solve(opt, bad.data()).ok());
  EXPECT_EQ(*opt.previous_solution, prev);

  // With both later budgets at 1 the solve returns its (clamped) start point.
  opt.config.later_frame_stage2_maxeval = 1;
  auto again = topo_retarget_solve(opt, v.data());
  ASSERT_TRUE(again.ok());
  // Exact equality is possible because the start point came from these same floats, so converting
  // it back gives them again.
  EXPECT_EQ(again.value(), first.value());

  // After a reset the solve is a first frame again and reproduces the first result.
  clear_previous_solution(opt);
  auto cold = topo_retarget_solve(opt, v.data());
  ASSERT_TRUE(cold.ok());
  EXPECT_EQ(cold.value(), first.value());
  EXPECT_TRUE(sink->messages.empty());
}

TEST(Solve, FailedStageIsLoggedAndReplacedByItsStart) {
  // An objective that is never finite makes both stages fail: the solve still
  // answers with the (clamped) start point and logs each failure.
  TopoOptimizer opt = built(0, 0);
  // The keypoints stay valid, so the solve passes its input check and fails inside the stages. The
  // NaN weight makes the objective NaN at any pose.
  opt.config.lambda_smooth = std::numeric_limits<double>::quiet_NaN();
  std::mt19937 rng(3);
  const Keypoints src = robot_points(opt, random_q(opt, rng, 0.2));
  std::vector<double> v;
  for (const auto& p : src) v.insert(v.end(), {p.x(), p.y(), p.z()});
  auto sink = std::make_shared<CollectingSink>();
  tovi_core::log::ScopedSink scoped(sink, tovi_core::log::LogLevel::Warn);
  auto out = topo_retarget_solve(opt, v.data());
  ASSERT_TRUE(out.ok());
  for (std::size_t k = 0; k < 20; ++k) {
    // Without a previous solution the start is the middle of each joint's range, for example 0.4
    // for bounds -0.2 and 1.0.
    EXPECT_EQ(out.value()[k], static_cast<float>((opt.joint_bounds[k].first + opt.joint_bounds[k].second) / 2)) << k;
  }
  // One warning for each of the two stages, so the second stage still runs after the first has
  // failed.
  ASSERT_EQ(sink->messages.size(), 2u);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(sink->messages[0].rfind("[TopoOptimizer] stage failed: ", 0), 0u) << sink->messages[0];
}
