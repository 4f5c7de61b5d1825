/*
 * Checks how a fitted hand is scored: errors per pose and finger, the overall grade, and the table
 * that splits the cost into terms. The fixture writes a model to a URDF file and derives coil
 * observations from that same model, so errors start at zero and each test adds deviations of
 * known size. evaluate_poses takes the file together with the model, and its output is passed on
 * to cost_breakdown. Poses and angle vectors are matched by index, with 21 angles for each pose.
 */
#include "tovi_caliber/evaluation.hpp"

#include <tovi_testing/synthetic_hand.hpp>
#include "tovi_caliber/cost_breakdown.hpp"
#include "tovi_caliber/error.hpp"
#include "tovi_caliber/urdf_writer.hpp"

#include <tovi_testing/temp_home.hpp>

#include <gtest/gtest.h>

#include <fstream>

using namespace tovi_caliber;
namespace syn = tovi_caliber::synthetic;

namespace {

// Members are initialised in declaration order and before the constructor body, which needs dir,
// model and angles ready. The directory lasts as long as the fixture, so the URDF path stays valid
// for the test.
struct Fixture {
  tovi_testing::TempDir dir;
  std::filesystem::path urdf;
  HandModel model = syn::builtin_model();
  JointLimits limits = syn::builtin_limits();
  std::vector<double> angles = std::vector<double>(21, 0.1);
  PoseRecord pose;

  Fixture() {
    urdf = dir.path() / "hand.urdf";
    // The stream is a temporary that closes at the end of this statement, so the file is flushed
    // before a test loads it.
    std::ofstream(urdf, std::ios::binary) << write_calibrated_urdf(model).value();
    pose.name = "tableTop";
    for (std::size_t f = 0; f < 5; ++f) {
      // Observations come from the model's own kinematics at the same angles, so any error
      // reported for an unchanged pose is numerical noise.
      const FkFrame c = finger_fk_tx(model, f, finger_angles(f, angles)).frames[5];
      pose.coils[f] = {c.position, c.rotation};
    }
  }
};

// Builds an evaluation without finger details, which leaves position, rotation and hyperextension
// count as the only inputs to a grade.
PoseEvaluation ev(double pos, double rot, std::size_t hyper) { return {"p", {}, pos, rot, hyper}; }

}  // namespace

TEST(Evaluation, ExactObservationsGiveZeroErrors) {
  Fixture fx;
  const std::vector<PoseRecord> poses{fx.pose};
  const std::vector<std::vector<double>> angles{fx.angles};
  const auto out = evaluate_poses(fx.urdf, fx.model, poses, angles, fx.limits).value();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].pose, "tableTop");
  ASSERT_EQ(out[0].fingers.size(), 5u);
  EXPECT_EQ(out[0].fingers[4].finger, "pinky");
  for (const auto& f : out[0].fingers) {
    EXPECT_LT(f.pos_err_mm, 1e-6);
    EXPECT_LT(f.rot_err_deg, 1e-5);
  }
  EXPECT_LT(out[0].fk_pos_rms_mm, 1e-9);
  EXPECT_EQ(out[0].hyperext_count, 0u);
}

TEST(Evaluation, RotationAndPositionErrorsAndFlags) {
  Fixture fx;
  PoseRecord p = fx.pose;
  // Multiplying on the right turns the coil about its own z axis, so the error is 90 degrees
  // whatever its orientation was.
  p.coils[1].rotation = p.coils[1].rotation * rot_z(std::numbers::pi / 2);
  // A shift of 3 and 4 along two axes gives a distance of 5, the value expected below.
  p.coils[2].position += Vec3(3, 4, 0);
  std::vector<double> a = fx.angles;
  // The thumb owns angles 0 to 4 and each other finger the next four, so 13 is the first ring
  // joint and 17 + 3 the last pinky joint. Of the four joints set here, two are flagged: thumb
  // joint 4 and pinky joint 3.
  a[1] = joint_lower(fx.limits, 0, 1) - 0.1;  // thumb cmc_flex: not a flagged joint
  a[4] = joint_lower(fx.limits, 0, 4) - 0.1;  // thumb ip: flagged
  a[13] = joint_lower(fx.limits, 3, 0);       // exactly at the limit: not flagged
  a[17 + 3] = joint_lower(fx.limits, 4, 3) - 0.01;
  p.theta_ref = std::vector<double>(21, 0.1);
  const std::vector<PoseRecord> poses{p};
  const std::vector<std::vector<double>> angles{a};
  const auto out = evaluate_poses(fx.urdf, fx.model, poses, angles, fx.limits).value();
  EXPECT_NEAR(out[0].fingers[1].rot_err_deg, 90.0, 1e-6);
  EXPECT_NEAR(out[0].fingers[2].pos_err_mm, 5.0, 1e-6);
  EXPECT_EQ(out[0].fingers[0].hyperextended_joints, (std::vector<std::size_t>{4}));
  EXPECT_TRUE(out[0].fingers[3].hyperextended_joints.empty());
  EXPECT_EQ(out[0].fingers[4].hyperextended_joints, (std::vector<std::size_t>{3}));
  EXPECT_EQ(out[0].hyperext_count, 2u);
  const FkPoseResidual r = fk_pose_residual(fx.model, p.coils, a, p.theta_ref);
  // The root mean square is taken over the five fingers, not over the fifteen coordinates.
  EXPECT_NEAR(out[0].fk_pos_rms_mm, std::sqrt(r.pos_sq_sum / 5.0), 1e-12);
  EXPECT_GT(r.ref_sq_sum, 0.0);
  // Without reference angles the reference term is zero, so its absence does not count as a
  // deviation.
  EXPECT_EQ(fk_pose_residual(fx.model, p.coils, a, std::nullopt).ref_sq_sum, 0.0);
  // The hyperextension cost counts cmc_flex too.
  EXPECT_GT(hyperextension_cost(a, 0.1, fx.limits), 1.0);
}

TEST(Evaluation, LoadFailureAndContracts) {
  Fixture fx;
  // The pose list is empty, yet the call fails: the file is loaded even when there is nothing to
  // evaluate.
  const auto missing = evaluate_poses(fx.dir.path() / "missing.urdf", fx.model, {}, {}, fx.limits);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("URDF load failed in evaluate_poses", 0), 0u);
  // With a readable file, an empty list is a valid request and gives an empty result.
  EXPECT_TRUE(evaluate_poses(fx.urdf, fx.model, {}, {}, fx.limits).value().empty());
  const std::vector<double> short_angles(20, 0.0);
  EXPECT_THROW(fk_pose_residual(fx.model, fx.pose.coils, short_angles, std::nullopt), ContractError);
  EXPECT_THROW(fk_pose_residual(fx.model, fx.pose.coils, fx.angles, std::vector<double>(3, 0.0)), ContractError);
  const std::vector<PoseRecord> poses{fx.pose};
  // One pose with no angle vector breaks the pairing by index, which is a contract error and not a
  // returned failure.
  EXPECT_THROW((void)evaluate_poses(fx.urdf, fx.model, poses, {}, fx.limits), ContractError);
}

TEST(Evaluation, QualityGrades) {
  struct Case {
    std::vector<PoseEvaluation> evs;
    double score;
    const char* grade;
  };
  // The scores fit 0.7 (1 - pos/5) + 0.15 (1 - rot/30) plus 0.15 that falls to zero at a count of
  // 15, with position and rotation averaged over the poses and no part below zero. Position 2 and
  // rotation 15 give 0.42 + 0.075 + 0.15 = 0.645, a C. Positions 5 and 7 average 6, so that part
  // is zero and 0.3 remains, a D.
  const Case cases[] = {
      {{ev(0, 0, 0)}, 1.0, "A"},
      {{ev(5, 0, 0), ev(7, 0, 0)}, 0.3, "D"},
      {{ev(0, 0, 15)}, 0.85, "A"},
      {{ev(1.5, 0, 0)}, 0.79, "B"},
      {{ev(0, 60, 0), ev(2, 0, 0)}, 0.7 * 0.8 + 0.15 * 0.0 + 0.15, "B"},
      {{ev(2.5, 30, 15)}, 0.35, "D"},
      {{ev(2.0, 15, 0)}, 0.42 + 0.075 + 0.15, "C"},
  };
  for (const auto& c : cases) {
    const CalibrationQuality q = calibration_quality(c.evs);
    EXPECT_NEAR(q.quality_score, c.score, 1e-12) << c.grade;
    EXPECT_EQ(q.quality_grade, c.grade) << q.quality_score;
    EXPECT_EQ(q.poses.size(), c.evs.size());
  }
}

TEST(CostBreakdown, RowsPerPoseAndGlobalItems) {
  Fixture fx;
  PoseRecord flat = fx.pose;
  flat.name = "palmFlat";
  PoseRecord flat_no_ref = flat;
  flat.theta_ref = std::vector<double>(21, 0.0);
  PoseRecord ring = fx.pose;
  ring.name = "pinchLoop_ring";
  PoseRecord other = fx.pose;
  other.name = "warmup";
  // The order matters, because the checks below pick rows by index: two palmFlat poses with and
  // without reference angles, the ring pinch, tableTop, and a name with no terms of its own.
  const std::vector<PoseRecord> poses{flat, flat_no_ref, ring, fx.pose, other};
  const std::vector<std::vector<double>> angles(poses.size(), fx.angles);
  const auto evals = evaluate_poses(fx.urdf, fx.model, poses, angles, fx.limits).value();
  const CalibrationWeights w;
  const CostBreakdown b = cost_breakdown(fx.model, fx.model, poses, angles, w, fx.limits, evals);
  ASSERT_EQ(b.poses.size(), 5u);
  auto labels = [&](std::size_t i) {
    std::vector<std::string> out;
    for (const auto& t : b.poses[i].terms) out.push_back(t.label);
    return out;
  };
  EXPECT_EQ(labels(0), (std::vector<std::string>{"FK pos (5 指 L2: √Σ‖dp‖²)", "FK rot (5 指 L2: √Σ‖dr‖²)",
                                                 "theta_ref deviation", "hyperextension", "coplanar (palmFlat)",
                                                 "orientation (palmFlat)"}));
  EXPECT_EQ(labels(1).size(), 5u);  // no theta_ref row
  EXPECT_EQ(labels(2).back(), "pinch_contact (pinchLoop_*)");
  EXPECT_EQ(labels(3).back(), "tabletop_theta (tableTop)");
  // An unrecognised pose name is accepted and keeps just the two FK terms and hyperextension.
  EXPECT_EQ(labels(4).size(), 3u);
  // Exact coils: FK terms 0 and the finger shares 0 (no division by zero).
  EXPECT_EQ(b.poses[3].fingers[0].share, 0.0);
  EXPECT_EQ(b.poses[0].terms[2].raw_residual, "26.26°");  // sqrt(21 * 0.1^2) rad
  // Finger 3 comes from the ring suffix of the pose name, so this ties the name lookup to the cost
  // that is computed.
  EXPECT_NEAR(b.poses[2].terms.back().weighted,
              pinch_contact_cost(fx.model, fx.angles, 0, 3, 1.0), 1e-12);
  double share = 0.0;
  // Shares are percentages within one pose, so they add up to 100 for that pose.
  for (const auto& t : b.poses[0].terms) share += t.share;
  EXPECT_NEAR(share, 100.0, 1e-9);
  std::vector<std::string> globals;
  double total = 0.0;
  for (const auto& p : b.poses) total += p.total;
  for (const auto& g : b.globals) {
    globals.push_back(g.label);
    total += g.value;
  }
  EXPECT_EQ(globals, (std::vector<std::string>{"emf_rx_range", "emf_base_ratio", "emf_base_abs", "emf_base_lateral",
                                               "emf_base_wrist_abs", "emf_tx_rpy → 0 (整体)", "skeleton_ratio"}));
  EXPECT_EQ(b.globals[1].value, 0.0);
  EXPECT_EQ(b.globals[6].value, 0.0);  // fitted == initial
  // The grand total is the sum of the pose totals and the global items, so a term added to one and
  // not the other shows up here.
  EXPECT_NEAR(b.grand_total, total, 1e-12);
  std::vector<PoseRecord> bad{fx.pose};
  bad[0].name = "pinchLoop_toe";
  EXPECT_THROW(cost_breakdown(fx.model, fx.model, bad, angles, w, fx.limits, evals), ContractError);
  // With the "-> base" sigmas on, their items appear.
  CalibrationWeights on = w;
  on.sigma_emf_tx_pos_x = 1.0;
  on.sigma_emf_tx_pitch = 1.0;
  // Each of the two sigmas switched on adds one item to the seven listed above.
  EXPECT_EQ(cost_breakdown(fx.model, fx.model, poses, angles, on, fx.limits, evals).globals.size(), 9u);
}

TEST(CostBreakdown, TermsIgnoreTheThumbWhereTheyShould) {
  const HandModel m = syn::builtin_model();
  std::vector<double> a(21, 0.0);
  // The tabletop target has the first joint of each non-thumb finger at a right angle and the
  // others at zero, so this posture should cost nothing.
  for (std::size_t f = 1; f < 5; ++f) a[finger_angle_offset(f)] = 1.5707963267948966;
  a[0] = a[1] = 0.7;  // thumb angles do not enter the tabletop cost
  EXPECT_NEAR(tabletop_theta_cost(a, 0.1), 0.0, 1e-20);
  EXPECT_EQ(mcp_x_zero_cost(m, std::vector<double>(21, 0.0), 1.0), 0.0);
  const auto d = emf_base_distances(m);  // base (0, -30, -45) in the hand frame
  EXPECT_NEAR(d[4], 45.0, 1e-9);
  EXPECT_NEAR(emf_base_wrist_cost(m, 1.0), 25.0, 1e-9);
  HandModel zero = m;
  zero.thumb.bones = Vec3::Zero();
  // A finger without length adds no ratio terms but still shifts the length shares.
  EXPECT_GT(skeleton_ratio_cost(zero, m, 0.075, true), 0.0);
  // Comparing a model with itself leaves no ratio to deviate, so the cost is exactly zero and no
  // tolerance is needed.
  EXPECT_EQ(skeleton_ratio_cost(m, m, 0.075, true), 0.0);
  const auto p = finger_proportions(m, 2);
  EXPECT_EQ(p[0], 45.5);
  EXPECT_EQ(p[4], -89.544);
}
