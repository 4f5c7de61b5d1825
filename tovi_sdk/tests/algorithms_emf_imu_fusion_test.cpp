// The fusion's per-finger pieces: the confidence gate's opening and closing, the frame step,
// angle wrapping, the jump-free blend at source changes, and rotation-to-quaternion.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "tovi_sdk/algorithms/emf_imu_fusion.hpp"
#include "tovi_sdk/algorithms/joint_kf.hpp"

namespace {

namespace fu = tovi_sdk::algorithms::emf_imu_fusion;
namespace kf = tovi_sdk::algorithms::joint_kf;
namespace fc = tovi_sdk::algorithms::finger_chain;
constexpr double kPi = std::numbers::pi;

TEST(EmfGate, JumpToHighConfidenceOpensOnlyAfterTheRateSettlesAndFourTenthsStable) {
  const double dt = 1.0 / 130.0;
  fu::EmfGate g;
  for (int i = 0; i < 130; ++i) EXPECT_FALSE(g.step(0.5, dt));
  // The jump's smoothed rate (0.45 x 130 x 0.01) needs about 67 frames to fall below 0.3/s;
  // then 0.4 s (52 frames) of stability.
  int opened = -1;
  for (int i = 0; i < 260 && opened < 0; ++i)
    if (g.step(0.95, dt)) opened = i;
  EXPECT_GE(opened, 66 + 51);
  EXPECT_LE(opened, 68 + 53);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(g.step(0.95, dt));
  // Any frame below the threshold restarts the wait.
  EXPECT_FALSE(g.step(0.84, dt));
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(g.step(0.95, dt)) << i;
}

TEST(EmfGate, FallingConfidenceClosesTheGateWhileStillAboveTheThreshold) {
  const double dt = 1.0 / 130.0;
  fu::EmfGate g;
  while (!g.step(0.99, dt)) {
  }
  double conf = 0.99;
  bool closed_above = false;
  for (int i = 0; i < 40; ++i) {
    conf -= 1.0 * dt;  // -1 per second
    if (!g.step(conf, dt)) {
      closed_above = conf > 0.85;
      EXPECT_LT(g.rate_ema, -0.15);
      break;
    }
  }
  EXPECT_TRUE(closed_above) << conf;
  g.reset();
  EXPECT_FALSE(g.open);
  EXPECT_FALSE(g.has_last);
  EXPECT_EQ(g.rate_ema, 0.0);
  EXPECT_EQ(g.enter_confidence, 0.85);
}

TEST(EmfGate, NonFiniteConfidenceNeverOpens) {
  fu::EmfGate g;
  for (int i = 0; i < 300; ++i) EXPECT_FALSE(g.step(i % 3 == 0 ? NAN : 0.95, 1.0 / 130.0));
}

TEST(FusionDt, StampsGiveTheirDifferenceOnlyWhenPlausible) {
  const struct {
    double stamp;
    std::optional<double> last;
    double dt;
  } cases[] = {{10.01, 10.0, 10.01 - 10.0}, {10.0, 10.0, 1.0 / 120}, {9.0, 10.0, 1.0 / 120}, {0.1, 0.0, 1.0 / 120}, {10.25, 10.0, 1.0 / 120},
               {10.0999, 10.0, 10.0999 - 10.0}, {5.0, std::nullopt, 1.0 / 120}, {NAN, 1.0, 1.0 / 120},
               {1.0, NAN, 1.0 / 120}};
  for (const auto& c : cases) EXPECT_EQ(fu::fusion_dt(c.stamp, c.last), c.dt) << c.stamp;
}

TEST(WrapAngle, IntoMinusPiToPi) {
  const struct {
    double in, out;
  } cases[] = {{0, 0}, {kPi / 2, kPi / 2}, {kPi, -kPi}, {-kPi, -kPi}, {3 * kPi / 2, -kPi / 2}, {-3 * kPi / 2, kPi / 2},
               {7 * kPi + 0.25, -kPi + 0.25}};
  for (const auto& c : cases) EXPECT_NEAR(fu::wrap_angle(c.in), c.out, 1e-12) << c.in;
}

TEST(FingerBlend, SourceChangesContinueFromThePreviousOutput) {
  fu::FingerBlend b;
  const std::array<double, 5> emf{0.1, 0.2, 0.3, 0.4, 0.0}, imu{0.3, 0.1, 0.5, 0.2, 0.0};
  EXPECT_EQ(fu::blend_output(b, emf, 1.0, true), emf);
  // The gate closes: the blend restarts at w = 0 and the output holds, then moves to the
  // coasting target as w grows, without a jump.
  std::array<double, 5> last = fu::blend_output(b, imu, 0.0, false);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(last[i], emf[i], 1e-12);
  for (double w : {0.02, 0.04}) {
    const auto out = fu::blend_output(b, imu, w, false);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(out[i], emf[i], 1e-12) << "held below 0.05";
  }
  for (double w = 0.1; w <= 1.0 + 1e-9; w += 0.1) {
    const auto out = fu::blend_output(b, imu, std::min(w, 1.0), false);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_LE(std::abs(out[i] - last[i]), 0.2 * 0.2 + 1e-12);
    last = out;
  }
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(last[i], imu[i], 1e-12);
  // Back to EMF: again from the previous output.
  const auto reopened = fu::blend_output(b, emf, 0.0, true);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(reopened[i], imu[i], 1e-12);
  EXPECT_EQ(fu::blend_output(b, emf, 1.0, true), emf);
  // Losing alignment gives the EMF angles and forgets the history.
  EXPECT_EQ(fu::blend_unaligned(b, imu, false), imu);
  EXPECT_FALSE(b.has_previous);
  EXPECT_EQ(fu::blend_output(b, emf, 0.0, true), emf);
}

TEST(RotationToQuaternion, EveryBranchGivesTheSameRotation) {
  const fc::Vec3 vs[] = {{0.1, 0.2, 0.3}, {kPi - 0.1, 0, 0}, {0, kPi - 0.05, 0.01}, {0.02, 0, kPi - 0.01}, {0, 0, kPi}};
  for (const auto& v : vs) {
    const fc::Mat3 r = kf::rotation_exp(v);
    const auto q = fu::rotation_matrix_to_quaternion(r);
    EXPECT_NEAR(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]), 1.0, 1e-12);
    EXPECT_NEAR((kf::quat_xyzw_to_matrix(q) - r).norm(), 0, 1e-12) << v.transpose();
  }
}

}  // namespace
