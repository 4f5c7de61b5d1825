/*
 * Checks the steps that turn raw hand keypoints into targets: aligning them to a hand frame,
 * rotating, offsetting and pulling pinching fingertips together. The expected points are worked
 * out by hand from a pose whose axes are already known. Exact comparison is used where a step must
 * leave points untouched, and small tolerances where arithmetic is involved. Several steps work in
 * place, so the tests keep a copy of the input to compare with.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <limits>
#include <random>

#include "tovi_retargeting/keypoints.hpp"

using namespace tovi_retargeting;
using Eigen::Vector3d;

namespace {

// A plausible right-hand pose already in the expected frame: wrist at the
// origin, middle knuckle on -x, palm in the xz plane, index knuckle towards +z.
Keypoints canonical() {
  Keypoints k;
  k[0] = {0, 0, 0};
  k[9] = {-0.09, 0, 0};
  k[5] = {-0.085, 0, 0.02};
  // The fixed seed makes the pose repeatable from run to run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-0.05, 0.05);
  for (std::size_t i = 1; i < kKeypointCount; ++i) {
    // Points 5 and 9 were placed by hand above; overwriting them with random values would destroy
    // the known axes.
    if (i == 5 || i == 9) continue;
    k[i] = Vector3d(-0.1 + u(rng), u(rng), u(rng));
  }
  return k;
}

// Compares by distance, so the tolerance bounds the whole offset and not each coordinate.
void expect_near(const Vector3d& a, const Vector3d& b, double tol, const char* what, std::size_t i) {
  EXPECT_NEAR((a - b).norm(), 0.0, tol) << what << " point " << i << ": " << a.transpose() << " vs "
                                        << b.transpose();
}

}  // namespace

TEST(AlignHandFrame, ExpectedPoseMapsAxesPerSide) {
  const Keypoints k = canonical();
  const Keypoints r = align_hand_frame(k, true);
  const Keypoints l = align_hand_frame(k, false);
  for (std::size_t i = 0; i < kKeypointCount; ++i) {
    // For the right hand the index knuckle (-0.085, 0, 0.02) goes to (0, 0.02, 0.085); for the
    // left it goes to (0, -0.02, 0.085). The sides differ in the sign of the first two axes, which
    // is a half turn about z.
    expect_near(r[i], Vector3d(-k[i].y(), k[i].z(), -k[i].x()), 1e-12, "right", i);
    expect_near(l[i], Vector3d(k[i].y(), -k[i].z(), -k[i].x()), 1e-12, "left", i);
  }
  EXPECT_EQ(r[0], Vector3d::Zero());
}

TEST(AlignHandFrame, InvariantUnderRigidMotion) {
  const Keypoints k = canonical();
  const Eigen::Matrix3d rot = (Eigen::AngleAxisd(0.7, Vector3d(1, 2, 3).normalized())).toRotationMatrix();
  const Vector3d shift(0.3, -1.2, 0.5);
  Keypoints moved;
  // Moving the whole hand in space must not change the aligned result, since the frame comes from
  // the points themselves.
  for (std::size_t i = 0; i < kKeypointCount; ++i) moved[i] = rot * k[i] + shift;
  for (bool right : {true, false}) {
    const Keypoints a = align_hand_frame(k, right);
    const Keypoints b = align_hand_frame(moved, right);
    for (std::size_t i = 0; i < kKeypointCount; ++i) expect_near(a[i], b[i], 1e-12, "moved", i);
  }
}

TEST(AlignHandFrame, DegenerateFrameGivesNonFinitePoints) {
  Keypoints k;
  // Coinciding points give no direction to build axes from. No error is returned, so callers have
  // to notice the non-finite values.
  for (auto& p : k) p = Vector3d(0.1, 0.2, 0.3);
  const Keypoints r = align_hand_frame(k, true);
  EXPECT_FALSE(r[5].allFinite());
}

TEST(RotateKeypoints, ZMinus90) {
  Keypoints k = canonical();
  const Keypoints before = k;
  rotate_keypoints(k, {0, 0, -90});
  for (std::size_t i = 0; i < kKeypointCount; ++i) {
    // A turn of -90 degrees about z takes the middle knuckle (-0.09, 0, 0) to (0, 0.09, 0).
    expect_near(k[i], Vector3d(before[i].y(), -before[i].x(), before[i].z()), 1e-15, "rot", i);
  }
}

TEST(PrepareKeypoints, ZeroRotationAndOffsetsAreSkipped) {
  const Keypoints k = canonical();
  KeypointSettings s;
  s.is_right = true;
  const Keypoints p = prepare_keypoints(s, k);
  const Keypoints a = align_hand_frame(k, true);
  // Exact equality: with zero settings not even a rounding difference may appear.
  for (std::size_t i = 0; i < kKeypointCount; ++i) EXPECT_EQ(p[i], a[i]);
}

TEST(PrepareKeypoints, WristOffsetMovesFingersOnly) {
  const Keypoints k = canonical();
  KeypointSettings s;
  s.wrist_offset_m = {0.01, 0, 0};
  // The flag is derived from both offsets and has to be set before preparing the points.
  s.offsets_active = offsets_nonzero(s.wrist_offset_m, s.thumb_offset_m);
  ASSERT_TRUE(s.offsets_active);
  const Keypoints p = prepare_keypoints(s, k);
  const Keypoints a = align_hand_frame(k, true);
  for (std::size_t i = 0; i < kKeypointCount; ++i) {
    // Points 0 to 4, the wrist and thumb, stay where they are.
    const Vector3d want = i >= 5 ? Vector3d(a[i] + Vector3d(0.01, 0, 0)) : a[i];
    expect_near(p[i], want, 1e-15, "offset", i);
  }
  EXPECT_FALSE(offsets_nonzero({0, 0, 0}, {0, 0, 0}));
  // NaN counts as nonzero, so a bad offset is not mistaken for no offset.
  EXPECT_TRUE(offsets_nonzero({0, 0, 0}, {0, std::numeric_limits<double>::quiet_NaN(), 0}));
}

TEST(Pinch, WeightsAtKnownDistances) {
  // The expected values fit a sigmoid rescaled to run from 0 at the threshold to 1 at contact. At
  // 3 mm, (0.009 - 0.003) / 0.0015 = 4 and sigmoid(4) = 0.98201; at contact sigmoid(6) = 0.99753;
  // (0.98201 - 0.5) / (0.99753 - 0.5) = 0.9688.
  EXPECT_NEAR(pinch_weight(0.009, 0.0015, 0.003), 0.96882, 5e-6);
  EXPECT_NEAR(pinch_weight(0.009, 0.0015, 0.006), 0.76538, 5e-6);
  EXPECT_EQ(pinch_weight(0.009, 0.0015, 0.009), 0.0);
  EXPECT_EQ(pinch_weight(0.009, 0.0015, 0.02), 0.0);
  EXPECT_DOUBLE_EQ(pinch_weight(0.009, 0.0015, 0.0), 1.0);
}

TEST(Pinch, AttractionPullsThumbAndTipTogether) {
  PinchAttractor pa{true, 0.009, 0.0015};
  Keypoints k;
  // Spreads the points far apart so that just the pair set below lies within the threshold.
  for (std::size_t i = 0; i < kKeypointCount; ++i) k[i] = Vector3d(0.1 * i, 0.05 * (i % 3), 0.0);
  k[4] = {0, 0, 0};
  k[8] = {0.003, 0, 0};
  Keypoints p = k;
  attract_pinch(pa, p);
  const double w = pinch_weight(0.009, 0.0015, 0.003);
  // Both tips move the fraction w towards their midpoint, so the gap shrinks by 1 - w: 3 mm *
  // 0.0312 is about 0.094 mm.
  EXPECT_NEAR((p[8] - p[4]).norm(), 0.003 * (1 - w), 1e-15);
  EXPECT_NEAR((p[8] - p[4]).norm() * 1000, 0.094, 0.001);
  for (std::size_t i : {12, 16, 20, 0, 5}) EXPECT_EQ(p[i], k[i]) << i;

  Keypoints far = k;
  // A distance equal to the threshold already has zero weight, so nothing moves.
  far[8] = {0.009, 0, 0};
  Keypoints f2 = far;
  attract_pinch(pa, f2);
  for (std::size_t i = 0; i < kKeypointCount; ++i) EXPECT_EQ(f2[i], far[i]);

  Keypoints nan = k;
  // Point 17 is not part of the pinch, yet one non-finite coordinate there disables the attraction
  // for the frame.
  nan[17].z() = std::numeric_limits<double>::quiet_NaN();
  Keypoints n2 = nan;
  attract_pinch(pa, n2);
  EXPECT_EQ(n2[8], nan[8]);
  EXPECT_EQ(n2[4], nan[4]);

  Keypoints off = k;
  attract_pinch(PinchAttractor{false, 0.009, 0.0015}, off);
  EXPECT_EQ(off[8], k[8]);
}

TEST(Pinch, SeveralFingersCombineOnTheThumb) {
  PinchAttractor pa{true, 0.009, 0.0015};
  Keypoints k;
  for (std::size_t i = 0; i < kKeypointCount; ++i) k[i] = Vector3d(1.0 + i, 0, 0);
  k[4] = {0, 0, 0};
  k[8] = {0.003, 0, 0};
  k[12] = {0, 0.006, 0};
  Keypoints p = k;
  attract_pinch(pa, p);
  const double w1 = pinch_weight(0.009, 0.0015, 0.003), w2 = pinch_weight(0.009, 0.0015, 0.006);
  // The thumb's partner is the weighted mean of the two near tips, and the three points head for
  // the midpoint between it and the thumb.
  const Vector3d a = (w1 * k[8] + w2 * k[12]) / (w1 + w2);
  const Vector3d m = (k[4] + a) / 2;
  // The thumb's remaining share is the product of the leftovers, about 0.0312 * 0.2346 = 0.0073,
  // so it travels some 99.3% of the way. With one finger this reduces to 1 - w, as in the test
  // above.
  const double g = (1 - w1) * (1 - w2);
  expect_near(p[4], k[4] + (m - k[4]) * (1 - g), 1e-15, "thumb", 4);
  expect_near(p[8], k[8] + (m - k[8]) * w1, 1e-15, "index", 8);
  expect_near(p[12], k[12] + (m - k[12]) * w2, 1e-15, "middle", 12);
}
