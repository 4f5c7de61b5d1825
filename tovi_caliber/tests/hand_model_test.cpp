/*
 * Builds hand chain models from the built-in URDF and from edited copies of it, and checks chain
 * layout, error texts, poses and the kinematic tree beneath them. Most tests pass text through the
 * fixture, which writes it to a file, because build_hand_model takes a path. A model carries its
 * own joint angles: set_finger_angles changes them, and coil_pose and coil_jacobian then read
 * them, while landmark_poses is given its angles by the caller.
 */
#include "tovi_caliber/builtin_urdf.hpp"
#include "tovi_caliber/hand_model.hpp"
#include "tovi_caliber/kinematic_tree.hpp"
#include "tovi_caliber/urdf_tools.hpp"

#include <tovi_testing/temp_home.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

using namespace tovi_caliber;

namespace {

// Replaces the first match alone. If nothing matches, it records a test failure and returns the
// text unchanged, so a fixture edit that no longer fits the built-in URDF shows up here and not
// just as a puzzling error comparison later.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto p = text.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) text.replace(p, from.size(), to);
  return text;
}

class HandModelTest : public ::testing::Test {
 protected:
  tovi_testing::TempDir dir;
  // The stream is a temporary that closes at the end of its statement, so the bytes are on file
  // before the path is returned. Binary mode keeps line ends as they are. A second call with the
  // same name overwrites the first file.
  std::filesystem::path write(std::string_view text, const char* name = "hand.urdf") {
    const auto p = dir.path() / name;
    std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    return p;
  }
  tovi_core::Result<HandChainModel, std::string> build(std::string_view text) { return build_hand_model(write(text)); }
};

TEST_F(HandModelTest, BuiltinChains) {
  auto r = build(builtin_hand_urdf());
  ASSERT_TRUE(r.ok()) << r.error();
  const HandChainModel& m = r.value();
  const FingerChain& th = m.fingers[0];
  EXPECT_EQ(th.joints.size(), 10u);
  EXPECT_EQ(th.dof, 5u);
  // Ten joints with the tip at index 8 leave one joint after the tip, at index 9.
  EXPECT_EQ(th.tip_index, 8u);
  EXPECT_EQ(th.landmarks, (std::array<std::size_t, 4>{2, 6, 7, 8}));
  EXPECT_EQ(th.joints[0].kind, JointKind::Fixed);
  EXPECT_EQ(th.joints[0].origin.translation, (std::array<double, 3>{0, 0, 0}));
  for (std::size_t f = 1; f < 5; ++f) {
    const FingerChain& c = m.fingers[f];
    EXPECT_EQ(c.joints.size(), 9u) << f;
    EXPECT_EQ(c.dof, 4u);
    EXPECT_EQ(c.tip_index, 7u);
    EXPECT_EQ(c.landmarks, (std::array<std::size_t, 4>{4, 5, 6, 7}));
    EXPECT_EQ(finger_dof(m, f), 4u);
  }
  EXPECT_EQ(m.tx_to_wrist.translation, (std::array<double, 3>{0.0, 0.03, 0.045}));
  // The identity quaternion has its 1 in the last place, so the scalar part is stored last.
  EXPECT_EQ(m.tx_to_wrist.rotation, (std::array<double, 4>{0, 0, 0, 1}));
  // The rotation is the identity, so the inverse just negates the translation.
  EXPECT_NEAR(m.wrist_to_tx.translation[2], -0.045, 1e-15);
  // At zero angles the index tip lies at metacarpal + (0, 0, -(bones)) from the wrist.
  const Vec3 tip = tip_position(m, 1);
  // The result is in the root frame, so the 0.03 and 0.045 of tx_to_wrist are included: z = 0.045
  // - 0.1639 = -0.1189. No angles are set first, so a new model must stand at zero.
  EXPECT_LT((tip - Vec3(0.025, 0.03 - 0.0004250474, 0.045 - 0.076 - 0.0441 - 0.0228 - 0.021)).norm(), 1e-12);
}

TEST_F(HandModelTest, BuildFailures) {
  const std::string text(builtin_hand_urdf());
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The thumb already has five movable joints, so turning its fixed tip joint into a revolute one
  // makes six. URDF requires a limit on revolute joints, so one is added to keep the file valid.
  const std::string revolute_tip =
      replaced(text, "<joint name=\"thumb_tip_fixed\" type=\"fixed\">\n    <parent link=\"thumb_distal\" />\n"
                     "    <child link=\"thumb_tip\" />\n    <origin xyz=\"0.0000000000 0.0000000000 -0.0250000000\" />\n",
               "<joint name=\"thumb_tip_fixed\" type=\"revolute\">\n    <parent link=\"thumb_distal\" />\n"
               "    <child link=\"thumb_tip\" />\n    <origin xyz=\"0.0000000000 0.0000000000 -0.0250000000\" />\n"
               "    <limit lower=\"-1\" upper=\"1\" effort=\"1\" velocity=\"1\" />\n");
  const std::string wrist_base = reroot_urdf(text, tx_base_to_wrist_base_args()).value();
  // One edit per case, so that the error points to one check. In the first case the tip joint is
  // still in the file but no longer on the path to the coil, and must be reported as missing all
  // the same.
  const Case cases[] = {
      {"coil not below tip",
       replaced(text, "<parent link=\"index_finger_tip\" />\n    <child link=\"index_rx_coil\" />",
                "<parent link=\"index_finger_distal\" />\n    <child link=\"index_rx_coil\" />"),
       "URDF missing joint 'index_finger_tip_fixed'"},
      {"six movable joints", revolute_tip, "finger chain has 6 DOF, maximum supported is 5"},
      {"no coil joint", replaced(text, "\"pinky_rx_coil_fixed\"", "\"pinky_rx_coil_joint\""),
       "URDF missing joint 'pinky_rx_coil_fixed'"},
      {"renamed landmark", replaced(text, "\"ring_finger_dip\"", "\"ring_finger_dip2\""),
       "URDF missing landmark joint 'ring_finger_dip'"},
      {"wrist-rooted", wrist_base, "URDF missing joint 'emf_tx_to_wrist'"},
  };
  for (const auto& c : cases) {
    auto r = build(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // Two links without a joint leave two roots. The test compares the prefix with the path and
  // leaves the wording after it open.
  const auto bad = write("<robot name=\"x\"><link name=\"a\"/><link name=\"b\"/></robot>", "two_roots.urdf");
  auto r = build_hand_model(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Failed to load URDF " + bad.string() + ": ")) << r.error();
  // The content is the valid built-in URDF, so the missing file extension alone must cause the
  // failure.
  const auto no_ext = write(builtin_hand_urdf(), "hand");
  r = build_hand_model(no_ext);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Failed to load URDF " + no_ext.string() + ": ")) << r.error();
  EXPECT_FALSE(build_hand_model(dir.path() / "missing.urdf").ok());
}

TEST_F(HandModelTest, LandmarksAreInTheWristFrame) {
  const HandChainModel a = build(builtin_hand_urdf()).value();
  const std::string moved =
      replaced(std::string(builtin_hand_urdf()),
               "<origin xyz=\"0.0000000000 0.0300000000 0.0450000000\" rpy=\"0.0000000000 0.0000000000 0.0000000000\" />",
               "<origin xyz=\"0.1 -0.2 0.05\" rpy=\"0.3 -0.4 1.2\" />");
  // The edit moves the wrist relative to the root and leaves the rest of the hand alone, so poses
  // measured from the wrist must not change.
  const HandChainModel b = build(moved).value();
  const std::vector<double> q{0.1, 0.4, -0.2, 0.5, 0.3};
  for (std::size_t f = 0; f < 5; ++f) {
    const auto la = landmark_poses(a, f, q), lb = landmark_poses(b, f, q);
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_LT((la[k].translation_vec() - lb[k].translation_vec()).norm(), 1e-12);
      EXPECT_LT((la[k].rotation_matrix() - lb[k].rotation_matrix()).norm(), 1e-12);
    }
  }
  // The thumb's landmark 0 is its metacarpal frame: the origin of thumb_metacarpal_fixed.
  const auto l0 = landmark_poses(a, 0, q)[0];
  // The angles in q are not zero, yet the pose equals the fixed origin: no movable joint acts
  // before landmark 0. The pitch of -0.0610865238 rad is -3.5 degrees.
  EXPECT_LT((l0.translation_vec() - Vec3(0.04, 0, -0.029)).norm(), 1e-12);
  EXPECT_LT((l0.rotation_matrix() - rpy_to_matrix(0, -0.0610865238, 0)).norm(), 1e-12);
}

TEST_F(HandModelTest, CoilPoseForms) {
  HandChainModel m = build(builtin_hand_urdf()).value();
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-0.9, 0.9);
  for (std::size_t f = 0; f < 5; ++f) {
    const std::size_t n = finger_dof(m, f);
    std::vector<double> q(n);
    for (auto& v : q) v = u(rng);
    set_finger_angles(m, f, q);
    const Jacobian65 j = coil_jacobian(m, f);
    // The Jacobian has five columns for any finger; with four angles the last one is padding and
    // must be zero.
    if (n == 4) {
      EXPECT_TRUE(j.col(4).isZero());
    }
    // The matrix form agrees with the quaternion form.
    const auto pm = coil_pose_matrix(m, f);
    // The matrix form is column-major, with entry (row, col) at 3 * col + row: index 1 is r(1, 0)
    // and index 3 is r(0, 1). The translation follows from index 9.
    const Mat3 r = coil_pose(m, f).rotation_matrix();
    EXPECT_NEAR(pm[1], r(1, 0), 1e-15);
    EXPECT_NEAR(pm[3], r(0, 1), 1e-15);
    EXPECT_EQ(pm[9], coil_pose(m, f).translation[0]);
  }
  EXPECT_THROW((void)coil_pose(m, 5), std::logic_error);
  EXPECT_THROW(set_finger_angles(m, 1, std::vector<double>(3, 0.0)), std::logic_error);
}

TEST_F(HandModelTest, TreeWorldTransforms) {
  auto robot = tovi_core::urdf::parse_urdf(builtin_hand_urdf());
  ASSERT_TRUE(robot.ok());
  KinematicTree tree = KinematicTree::from_robot(robot.value()).value();
  EXPECT_EQ(tree.joints().size(), 48u);
  // The thumb's 5 and four fingers of 4 make 21, which is also the length of the angle vector
  // passed below.
  EXPECT_EQ(tree.movable_count(), 21u);
  EXPECT_EQ(tree.root_link(), "emf_tx");
  const auto j = tree.find_joint("index_finger_pip");
  ASSERT_TRUE(j);
  // Before the first update_world_transforms there is no transform to return, so the result must
  // be empty, not an identity.
  EXPECT_FALSE(tree.world_transform(*j).has_value());
  const auto chain = tree.chain_to(*j);
  ASSERT_EQ(chain.size(), 6u);
  // The chain is ordered from the root outwards.
  EXPECT_EQ(chain[0], 0u);
  EXPECT_EQ(tree.joints()[chain[1]].name, "emf_tx_to_wrist");
  tree.update_world_transforms(std::vector<double>(21, 0.0));
  const auto w = tree.world_transform(*j);
  ASSERT_TRUE(w);
  EXPECT_LT((w->translation_vec() - Vec3(0.025, 0.03 - 0.0004250474, 0.045 - 0.076 - 0.0441)).norm(), 1e-12);
}

}  // namespace
