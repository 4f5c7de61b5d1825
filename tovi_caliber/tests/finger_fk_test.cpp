/*
 * Checks the skeleton's forward kinematics against positions worked out by hand, against a second
 * routine for the wrist frame, and against finite differences. Tests that need a model parse the
 * built-in skeleton afresh, so a change to a model stays within its test. Finger 0 is the thumb
 * with five angles and is stored apart, so finger f > 0 is m.fingers[f - 1].
 */
#include "tovi_caliber/finger_fk.hpp"
#include "tovi_caliber/error.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace tovi_caliber;

namespace {

HandModel builtin_model() {
  auto r = parse_skeleton(builtin_skeleton_json());
  EXPECT_TRUE(r.ok());
  return r.value();
}

Vec3 rotation_vector(const Mat3& r) {
  const Eigen::AngleAxisd aa(r);
  return aa.axis() * aa.angle();
}

TEST(FingerFk, ZeroAnglesInWristFrame) {
  const HandModel m = builtin_model();
  const std::vector<double> q(4, 0.0);
  const FingerFk fk = finger_fk(m, 2, q, true);
  const FingerModel& fm = m.fingers[1];
  EXPECT_TRUE(fk.frames[0].position.isApprox(fm.meta_pos));
  EXPECT_TRUE(fk.frames[1].position.isApprox(fm.meta_pos));
  EXPECT_TRUE(fk.frames[2].position.isApprox(fm.meta_pos + Vec3(0, 0, -fm.bones[0])));
  EXPECT_TRUE(fk.frames[4].position.isApprox(fm.meta_pos + Vec3(0, 0, -fm.bones.sum())));

  const std::vector<double> qt(5, 0.0);
  const FingerFk th = finger_fk(m, 0, qt, true);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(th.frames[i].rotation.isApprox(Mat3::Identity()));
  // With zero angles nothing turns the coil offset, so it adds straight onto the tip position.
  EXPECT_TRUE(th.frames[5].position.isApprox(m.thumb.meta_pos + Vec3(0, 0, -m.thumb.bones.sum()) + m.thumb.emf_rx_pos));
  EXPECT_TRUE(th.frames[5].rotation.isApprox(rpy_to_matrix(m.thumb.emf_rx_rpy)));
}

TEST(FingerFk, FramesInWristAgreeWithWristFlag) {
  HandModel m = builtin_model();
  m.emf_tx_rpy = Vec3(0.3, -0.2, 0.9);
  // Fingers 1 to 4 get five values too, so both routines must accept a spare angle.
  const std::vector<double> q{0.1, 0.2, -0.3, 0.4, 0.5};
  for (std::size_t f = 0; f < 5; ++f) {
    const auto a = finger_frames_in_wrist(m, f, q);
    const auto b = finger_fk(m, f, q, true);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_LT((a[i].position - b.frames[i].position).norm(), 1e-9);
      EXPECT_LT((a[i].rotation - b.frames[i].rotation).norm(), 1e-12);
    }
  }
}

TEST(FingerFk, TermCounts) {
  const HandModel m = builtin_model();
  const std::vector<double> q(5, 0.1);
  const FingerFk w = finger_fk(m, 1, q, true);
  // In the wrist frame, frame 0 moves with meta x and z alone. Finger 1's block starts at 6 + 11 =
  // 17, hence columns 17 and 18.
  const FrameJacobian j0 = fk_frame_jacobian(m, w, 1, 0, 17, 66, true);
  ASSERT_EQ(j0.position_terms.size(), 2u);
  EXPECT_EQ(j0.position_terms[0].first, 17u);
  EXPECT_EQ(j0.position_terms[0].second, Vec3(1, 0, 0));
  EXPECT_EQ(j0.position_terms[1].first, 18u);
  EXPECT_EQ(j0.position_terms[1].second, Vec3(0, 0, 1));
  EXPECT_TRUE(j0.rotation_terms.empty());

  const FingerFk t = finger_fk_tx(m, 0, q);
  const FrameJacobian j5 = fk_frame_jacobian(m, t, 0, 5, 6, 61, false);
  // Position: 3 emf_tx_pos, 3 emf_tx_rpy, 2 meta, 3 bones, 3 coil offset and 5 angles make 19.
  // Rotation: 3 emf_tx_rpy, 3 coil rpy and 5 angles make 11.
  EXPECT_EQ(j5.position_terms.size(), 19u);
  EXPECT_EQ(j5.rotation_terms.size(), 11u);
}

TEST(FingerFk, AngleSlicesAndContracts) {
  const std::vector<double> pose(21, 0.0);
  EXPECT_EQ(finger_angles(4, pose).size(), 4u);
  // The thumb's 5 and two fingers of 4 give 5 + 2 * 4 = 13. Finger 4 starts at 17 and needs 21
  // values in all, so 20 must throw.
  EXPECT_EQ(finger_angle_offset(3), 13u);
  const std::vector<double> short_pose(20, 0.0);
  EXPECT_THROW((void)finger_angles(4, short_pose), ContractError);
  EXPECT_THROW((void)finger_angle_offset(5), ContractError);
  const HandModel m = builtin_model();
  const std::vector<double> four(4, 0.0);
  try {
    (void)finger_fk_tx(m, 0, four);
    FAIL();
  } catch (const ContractError& e) {
    EXPECT_STREQ(e.what(), "thumb FK requires 5 DOF");
  }
  const std::vector<double> three(3, 0.0);
  EXPECT_THROW((void)finger_fk_tx(m, 1, three), ContractError);
}

TEST(FingerFk, RpyRateAxesAreTheDerivativeOfR) {
  const double r = 0.3, p = -0.7, y = 1.1, h = 1e-6;
  const auto e = rpy_rate_axes(r, p, y);
  const Vec3 base(r, p, y);
  for (int i = 0; i < 3; ++i) {
    Vec3 a = base, b = base;
    a[i] += h;
    b[i] -= h;
    // With the transpose on the right, the small turn is expressed in the fixed axes, as e[i] is.
    const Vec3 w = rotation_vector(rpy_to_matrix(a) * rpy_to_matrix(b).transpose()) / (2 * h);
    EXPECT_LT((w - e[i]).norm(), 1e-8);
  }
}

}  // namespace
