#include "tovi_caliber/residuals.hpp"

#include <tovi_testing/synthetic_hand.hpp>
#include "tovi_caliber/error.hpp"
#include "tovi_caliber/qp_ik.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

using namespace tovi_caliber;
namespace syn = tovi_caliber::synthetic;

namespace {

// Pose records from the synthetic recording, and the full vector at the true solution.
struct Fixture {
  CalibrationProblem problem;
  std::vector<double> x;
};

Fixture make_fixture() {
  Fixture fx;
  const HandModel truth = syn::perturbed_model();
  const JointLimits limits = syn::builtin_limits();
  const auto angles = syn::true_angles(truth, limits);
  auto poses = transform_poses(syn::recording(truth, angles, false), false).value();
  fx.problem = {syn::builtin_model(), std::move(poses), CalibrationWeights{}, limits};
  fx.x = hand_model_to_vec(truth);
  for (const auto& a : angles) fx.x.insert(fx.x.end(), a.begin(), a.end());
  return fx;
}

Eigen::MatrixXd dense(const ResidualSystem& rs, std::size_t n) {
  Eigen::MatrixXd j = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(rs.row_count()), static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < rs.row_count(); ++i)
    for (const auto& e : rs.row(i)) j(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(e.index)) += e.value;
  return j;
}

void expect_rows_match_finite_differences(const CalibrationProblem& problem, const std::vector<double>& x) {
  const ResidualSystem rs = evaluate_residuals(x, problem, true);
  ASSERT_EQ(rs.row_count(), rs.residuals.size());
  const Eigen::MatrixXd j = dense(rs, x.size());
  const double h = 1e-6;
  for (std::size_t c = 0; c < x.size(); ++c) {
    std::vector<double> xp = x, xm = x;
    xp[c] += h;
    xm[c] -= h;
    const auto rp = evaluate_residuals(xp, problem, false).residuals;
    const auto rm = evaluate_residuals(xm, problem, false).residuals;
    ASSERT_EQ(rp.size(), rs.residuals.size()) << "column " << c;
    ASSERT_EQ(rm.size(), rs.residuals.size()) << "column " << c;
    for (std::size_t i = 0; i < rp.size(); ++i) {
      const double fd = (rp[i] - rm[i]) / (2 * h);
      const double an = j(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c));
      ASSERT_NEAR(an, fd, 1e-5 * std::max(1.0, std::fabs(fd))) << "row " << i << " column " << c;
    }
  }
}

}  // namespace

TEST(Residuals, WeightRule) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double sigma, weight;
  };
  for (const Case c : {Case{inf, 0.0}, Case{0.0, 0.0}, Case{-1.0, 0.0}, Case{nan, 0.0}, Case{-inf, 0.0},
                       Case{2.0, 0.5}, Case{0.25, 4.0}})
    EXPECT_EQ(sigma_weight(c.sigma), c.weight) << c.sigma;
  EXPECT_NEAR(skeleton_ratio_weight(0.075), 13.333333333, 1e-6);
  EXPECT_NEAR(skeleton_ratio_weight(0.0), 1e6, 1e-6);
}

TEST(Residuals, SigmaTableRows) {
  const SigmaTable t = sigma_table(CalibrationWeights{});
  ASSERT_EQ(t.rows.size(), 19u);
  EXPECT_TRUE(t.enable_legacy_skeleton_meta_ratio);
  EXPECT_EQ(t.rows[0].name, "sigma_emf_pos");
  EXPECT_EQ(t.rows[7].unit, "ratio");
  EXPECT_EQ(t.rows[18].name, "sigma_mcp_x_zero");
  EXPECT_TRUE(std::isinf(t.rows[11].sigma));
  EXPECT_EQ(t.rows[1].sigma, 0.17453292519943295);
}

TEST(Residuals, RotationLogAndLeftJacobian) {
  const Vec3 half = rotation_log(Vec3(1, -1, -1).asDiagonal());
  EXPECT_NEAR(half.x(), std::numbers::pi, 1e-12);
  EXPECT_EQ(half.y(), 0.0);
  EXPECT_EQ(half.z(), 0.0);
  EXPECT_EQ(rotation_log(Mat3::Identity()), Vec3::Zero());
  const Vec3 phi(0.3, -0.2, 0.5);
  const Mat3 r = Eigen::AngleAxisd(phi.norm(), phi.normalized()).toRotationMatrix();
  EXPECT_LT((rotation_log(r) - phi).norm(), 1e-12);
  // d log(exp(d w) R) = J^-1 d w.
  const Vec3 w(0.1, 0.4, -0.3);
  const double h = 1e-7;
  const Mat3 rp = Eigen::AngleAxisd(h * w.norm(), w.normalized()).toRotationMatrix() * r;
  const Vec3 fd = (rotation_log(rp) - phi) / h;
  EXPECT_LT((so3_left_jacobian_inverse(phi) * w - fd).norm(), 1e-5);
  EXPECT_LT((so3_left_jacobian_inverse(Vec3::Zero()) - Mat3::Identity()).norm(), 1e-15);
}

TEST(Residuals, DefaultCountIs296PlusHyperextension) {
  Fixture fx = make_fixture();
  ResidualSystem rs = evaluate_residuals(fx.x, fx.problem, true);
  EXPECT_EQ(rs.residuals.size(), 296u);
  EXPECT_EQ(rs.row_count(), 296u);
  // The true solution explains the coils: the 30 FK residuals of every pose are ~0.
  for (std::size_t k = 0; k < 30; ++k) EXPECT_NEAR(rs.residuals[k], 0.0, 1e-3) << k;
  // Two flexion joints below their limits add one residual each.
  const JointLimits& lim = fx.problem.limits;
  fx.x[61 + 5 + 2] = joint_lower(lim, 1, 2) - 0.01;  // palmFlat index pip
  fx.x[82 + 1] = joint_lower(lim, 0, 1);              // exactly at the limit: nothing
  fx.x[82 + 3] = joint_lower(lim, 0, 3) - 0.2;        // pinch thumb mcp
  rs = evaluate_residuals(fx.x, fx.problem, false);
  EXPECT_EQ(rs.residuals.size(), 298u);
  EXPECT_TRUE(rs.row_ends.empty());
  EXPECT_TRUE(rs.entries.empty());
  // palmFlat: 30 FK + 21 theta_ref, then the hyperextension residual.
  EXPECT_NEAR(rs.residuals[51], -0.01 / 0.08726646259971647, 1e-12);
  // With default weights the three emf_tx_rpy residuals are there and zero-weighted.
  CalibrationWeights w;
  w.enable_legacy_skeleton_meta_ratio = false;
  fx.problem.weights = w;
  EXPECT_EQ(evaluate_residuals(fx.x, fx.problem, false).residuals.size(), 288u);
}

TEST(Residuals, AllTermsEnabledCountAndJacobianMatchesFiniteDifferences) {
  Fixture fx = make_fixture();
  CalibrationWeights w;
  w.sigma_emf_base_ratio = 2.0;
  w.sigma_emf_base_abs = 3.0;
  w.sigma_emf_base_lateral = 4.0;
  w.sigma_emf_base_wrist = 5.0;
  w.sigma_emf_tx_rpy = 0.3;
  w.sigma_emf_tx_pos_x = 1.5;
  w.sigma_emf_tx_pitch = 0.2;
  w.sigma_mcp_x_zero = 2.5;
  fx.problem.weights = w;
  // Away from the solution, with some hyperextended joints.
  for (std::size_t i = 0; i < fx.x.size(); ++i) fx.x[i] += 0.01 * std::sin(3.0 * static_cast<double>(i));
  fx.x[61 + 5 + 0] = -0.3;
  fx.x[166 + 4] = -0.5;
  const ResidualSystem rs = evaluate_residuals(fx.x, fx.problem, true);
  CalibrationProblem defaults = fx.problem;
  defaults.weights = CalibrationWeights{};
  const std::size_t base = evaluate_residuals(fx.x, defaults, false).residuals.size();
  EXPECT_GE(base, 298u);  // at least the two hyperextended joints set above
  // mcp_x_zero 4 + 4, EMF base 5 + 5 + 1 + 1, emf_tx_pos.x 1, emf_tx_pitch 1.
  EXPECT_EQ(rs.residuals.size(), base + 8 + 12 + 2);
  expect_rows_match_finite_differences(fx.problem, fx.x);
}

TEST(Residuals, DefaultWeightsJacobianMatchesFiniteDifferences) {
  Fixture fx = make_fixture();
  for (std::size_t i = 0; i < fx.x.size(); ++i) fx.x[i] += 0.02 * std::cos(5.0 * static_cast<double>(i));
  expect_rows_match_finite_differences(fx.problem, fx.x);
}

TEST(Residuals, ExactMatchesGiveZeroAndFlatTipGivesEmptyRow) {
  HandModel m = syn::builtin_model();
  CalibrationProblem p{m, {}, CalibrationWeights{}, syn::builtin_limits()};
  PoseRecord flat;
  flat.name = "palmFlat";
  const std::vector<double> zeros(21, 0.0);
  for (std::size_t f = 0; f < 5; ++f) {
    const FkFrame c = finger_fk_tx(m, f, finger_angles(f, zeros)).frames[5];
    flat.coils[f] = {c.position, c.rotation};
  }
  p.poses.push_back(flat);
  std::vector<double> x = hand_model_to_vec(m);
  x.insert(x.end(), zeros.begin(), zeros.end());
  const ResidualSystem rs = evaluate_residuals(x, p, true);
  for (std::size_t k = 0; k < 30; ++k) EXPECT_NEAR(rs.residuals[k], 0.0, 1e-12);
  // No theta_ref: after FK come hyperextension (pip/dip at 0 < 0.5 deg lower limit: 8 rows), then palmFlat.
  const std::size_t first_flat = 30 + 8;
  for (std::size_t f = 0; f < 5; ++f) {
    EXPECT_EQ(rs.residuals[first_flat + 2 * f + 1], 0.0);
    EXPECT_TRUE(rs.row(first_flat + 2 * f + 1).empty());
  }
  p.poses[0].name = "pinchLoop_thumb";
  EXPECT_THROW(evaluate_residuals(x, p, false), ContractError);
  p.poses[0].name = "warmup";
  EXPECT_EQ(evaluate_residuals(x, p, false).residuals.size(), 30u + 8u + 24u + 3u + 30u);
  EXPECT_THROW(evaluate_residuals(std::span(x).first(70), p, false), ContractError);
}

TEST(Residuals, HyperextensionCost) {
  const JointLimits lim = syn::builtin_limits();
  std::vector<double> a(21, 0.1);
  EXPECT_EQ(hyperextension_cost(a, 0.1, lim), 0.0);
  a[1] = joint_lower(lim, 0, 1) - 0.1;   // thumb cmc_flex: counted
  a[2] = joint_lower(lim, 0, 2) - 0.1;   // thumb cmc_abd: not a flexion joint
  a[17] = joint_lower(lim, 4, 0);        // exactly at the limit
  EXPECT_NEAR(hyperextension_cost(a, 0.1, lim), 1.0, 1e-12);
}
