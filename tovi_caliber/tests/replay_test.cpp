#include "tovi_caliber/replay.hpp"

#include <tovi_testing/synthetic_hand.hpp>
#include "tovi_caliber/urdf_tools.hpp"
#include "tovi_caliber/urdf_writer.hpp"

#include <gtest/gtest.h>

using namespace tovi_caliber;
namespace syn = tovi_caliber::synthetic;

namespace {

struct Scene {
  HandModel model = syn::perturbed_model();
  JointLimits limits = syn::builtin_limits();
  std::vector<std::vector<double>> angles;
  std::string wrist;

  explicit Scene(bool left) {
    angles = syn::true_angles(model, limits);
    std::string tx = write_calibrated_urdf(model).value();
    wrist = reroot_urdf(tx, tx_base_to_wrist_base_args()).value();
    if (left) wrist = mirror_urdf_y(wrist).value();
  }
  std::vector<PoseRecord> poses(bool mirrored) const {
    testing::internal::CaptureStderr();
    auto p = transform_poses(syn::recording(model, angles, mirrored), false).value();
    testing::internal::GetCapturedStderr();
    return p;
  }
};

}  // namespace

TEST(Replay, RightHandSolvesEveryPose) {
  const Scene s(false);
  const auto poses = s.poses(false);
  const IkReport rep = run_ik_report(s.wrist, s.model, poses, s.limits);
  ASSERT_TRUE(std::holds_alternative<std::vector<IkPoseReport>>(rep)) << std::get<std::string>(rep);
  const auto& list = std::get<std::vector<IkPoseReport>>(rep);
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].pose, "palmFlat");
  for (const auto& p : list) {
    ASSERT_EQ(p.fingers.size(), 5u);
    EXPECT_EQ(p.fingers[0].angles_deg.size(), 5u);
    EXPECT_EQ(p.fingers[1].angles_deg.size(), 4u);
    double sum = 0.0, min = 2.0;
    for (const auto& f : p.fingers) {
      sum += f.confidence;
      min = std::min(min, f.confidence);
      EXPECT_GE(f.confidence, 0.0);
      EXPECT_LE(f.confidence, 1.0);
    }
    EXPECT_NEAR(p.avg_conf, sum / 5.0, 1e-12);
    EXPECT_EQ(p.min_conf, min);
  }
  // The flat hand is easy for the IK front.
  EXPECT_GT(list[0].avg_conf, 0.8);
  EXPECT_LT(list[0].avg_pos, 5.0);
}

TEST(Replay, LeftHandMirrorsObservationsAndLimits) {
  const Scene right(false), left(true);
  const auto rep_r = run_ik_report(right.wrist, right.model, right.poses(false), right.limits);
  // The run hands the replay pose records already mirrored into a right hand; for a left-hand
  // description the replay mirrors them back for the IK front and the evaluation.
  const auto rep_l = run_ik_report(left.wrist, left.model, left.poses(false), left.limits);
  ASSERT_TRUE(std::holds_alternative<std::vector<IkPoseReport>>(rep_l)) << std::get<std::string>(rep_l);
  const auto& r = std::get<std::vector<IkPoseReport>>(rep_r);
  const auto& l = std::get<std::vector<IkPoseReport>>(rep_l);
  ASSERT_EQ(r.size(), l.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_NEAR(l[i].avg_pos, r[i].avg_pos, 0.05) << i;
    EXPECT_NEAR(l[i].avg_conf, r[i].avg_conf, 0.01) << i;
  }
}

TEST(Replay, MirrorCoilPoses) {
  std::array<CoilPose, 5> c;
  c[0].position = Vec3(10, 20, 30);
  c[0].rotation = rot_z(0.5);
  const auto m = mirror_coil_poses(c);
  EXPECT_EQ(m[0].position, Vec3(10, -20, 30));
  EXPECT_LT((m[0].rotation - rot_z(-0.5)).norm(), 1e-15);
}

TEST(Replay, UnparsableDescriptionGivesTheErrorText) {
  const Scene s(false);
  const IkReport rep = run_ik_report("not a description", s.model, s.poses(false), s.limits);
  ASSERT_TRUE(std::holds_alternative<std::string>(rep));
  EXPECT_EQ(std::get<std::string>(rep).rfind("IkApiSolver::from_urdf_str 失败: ", 0), 0u);
}
