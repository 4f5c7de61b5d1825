// The IMU complementary filter: first orientation from gravity, integration window,
// correction bounds, degenerate and non-finite samples.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "tovi_core/text.hpp"
#include "tovi_sdk/algorithms/imu_fusion.hpp"
#include "tovi_sim/log_capture.hpp"

namespace {

namespace fu = tovi_sdk::algorithms::imu_fusion;
using fu::ImuComplementaryFilter;
using fu::ImuData;
using fu::Quat;

// The angular rate defaults to zero, so a test about gravity alone passes just a time in
// microseconds and an acceleration.
ImuData sample(std::uint64_t t_us, std::array<double, 3> a, std::array<double, 3> w = {0, 0, 0}) {
  ImuData s;
  s.header.timestamp_us = t_us;
  s.linear_acceleration = {a[0], a[1], a[2]};
  s.angular_velocity = {w[0], w[1], w[2]};
  return s;
}

// Compares component by component, so q and -q count as different although they describe the same
// rotation.
void expect_quat(const Quat& got, const Quat& want, double tol = 1e-12) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tol) << i;
}

TEST(ImuFilter, AlphaOutsideTheUnitRangeIsClampedWithAWarn) {
  struct Case {
    double alpha, kept;
    bool warns;
  } cases[] = {{1.5, 1.0, true}, {-0.2, 0.0, true}, {0.98, 0.98, false}, {0.0, 0.0, false}, {1.0, 1.0, false}};
  for (const auto& c : cases) {
    // The capture must exist before the filter is built, because the clamp warning comes from the
    // constructor. The result of contains is compared with the warns flag, so the in-range cases
    // also prove that the line is absent. Both ends, 0.0 and 1.0, pass silently.
    tovi_sim::LogCapture logs;
    ImuComplementaryFilter f(c.alpha);
    EXPECT_EQ(f.alpha(), c.kept);
    EXPECT_EQ(logs.contains("ImuComplementaryFilter: alpha=" + tovi_core::text::f64_display(c.alpha) + " out of range (0,1), clamped"),
              c.warns)
        << c.alpha;
  }
}

TEST(ImuFilter, FirstSampleTakesRollAndPitchFromGravity) {
  // About 0.7071, the sine and cosine of half a right angle. Quaternions are ordered x, y, z, w,
  // so {h, 0, 0, h} is a quarter turn about x.
  const double h = std::sin(std::numbers::pi / 4);
  struct Case {
    std::array<double, 3> a;
    Quat q;
  } cases[] = {
      {{0, 0, 9.81}, {0, 0, 0, 1}},
      {{0, 9.81, 0}, {h, 0, 0, h}},          // roll pi/2
      {{-9.81, 0, 0}, {0, h, 0, h}},         // pitch pi/2
      {{0, 0, 0}, {0, 0, 0, 1}},             // degenerate: identity with a WARN
  };
  for (const auto& c : cases) {
    ImuComplementaryFilter f(0.98);
    expect_quat(f.update(sample(1000, c.a)), c.q);
    // Zero acceleration still initialises the filter and takes the timestamp, so the next sample
    // is treated as a step and not as a new start.
    EXPECT_TRUE(f.initialized());
    EXPECT_EQ(f.last_timestamp_us(), 1000u);
  }
}

TEST(ImuFilter, OnlyStepsWithinFiveSecondsButAlwaysTakesTheTimestamp) {
  const std::array<double, 3> g{0, 0, 9.81}, w{0, 0, 1.0};
  ImuComplementaryFilter f(1.0);  // gyroscope only
  const Quat q0 = f.update(sample(1'000'000, g, w));
  expect_quat(f.update(sample(1'000'000, g, w)), q0);  // dt 0
  // The gap is too long to integrate, yet its timestamp becomes the new reference. Otherwise the
  // next sample would be 6.01 s away and skipped as well.
  expect_quat(f.update(sample(7'000'000, g, w)), q0);  // 6 s later
  EXPECT_EQ(f.last_timestamp_us(), 7'000'000u);
  // 10 ms after the taken timestamp: one integration step about z.
  const Quat q = f.update(sample(7'010'000, g, w));
  // One step of 0.01 s at 1 rad/s gives a half angle of 0.005. The expected step is first order,
  // {0, 0, 0.005, 1} divided by its length. The exact sine would differ by about 4e-8, which the
  // 1e-12 tolerance tells apart.
  const double n = std::sqrt(1 + 0.005 * 0.005);
  expect_quat(q, {0, 0, 0.005 / n, 1 / n});
  // Backwards: nothing changes but the reference.
  expect_quat(f.update(sample(6'000'000, g, w)), q);
  EXPECT_EQ(f.last_timestamp_us(), 6'000'000u);
  // The reference moved back to 6'000'000, so this is a normal forward step of 10 ms although an
  // earlier call had already reached 7'010'000.
  const Quat q2 = f.update(sample(6'010'000, g, w));
  EXPECT_GT(q2[2], q[2]);
}

TEST(ImuFilter, CorrectionOnlyForAccelerationBetweenOneAndThirty) {
  // A tilted start, then samples that pull towards a different gravity direction.
  struct Case {
    double norm;
    bool corrects;
  } cases[] = {{0.5, false}, {31, false}, {1.0, true}, {30.0, true}, {9.81, true}};
  for (const auto& c : cases) {
    ImuComplementaryFilter f(0.5);
    const Quat q0 = f.update(sample(0, {0, 0, 9.81}));
    // The rates are zero, so any motion comes from the accelerometer. Gravity along y asks for a
    // roll, which shows in the x component. The limits are inclusive: 1.0 and 30.0 correct, 0.5
    // and 31 do not.
    const Quat q = f.update(sample(10'000, {0, c.norm, 0}));
    const bool moved = std::fabs(q[0] - q0[0]) > 1e-9;
    EXPECT_EQ(moved, c.corrects) << c.norm;
  }
}

TEST(ImuFilter, NonFiniteSampleIsSkippedAndDoesNotPoisonLaterOnes) {
  const double nan = std::nan(""), inf = INFINITY;
  for (auto bad : {sample(10'000, {0, 0, nan}), sample(10'000, {0, 0, 9.81}, {inf, 0, 0})}) {
    tovi_sim::LogCapture logs;
    ImuComplementaryFilter f(0.98);
    const Quat q0 = f.update(sample(0, {0, 0, 9.81}, {0, 0, 1}));
    expect_quat(f.update(bad), q0);
    // Unlike a backwards sample, a skipped one leaves the reference alone. The next step therefore
    // spans the full 20 ms and gives a half angle of about 0.01, above the 0.009 checked below. A
    // step of 10 ms would reach only 0.005.
    EXPECT_EQ(f.last_timestamp_us(), 0u);
    EXPECT_TRUE(logs.contains("ImuComplementaryFilter: non-finite sample skipped"));
    const Quat q = f.update(sample(20'000, {0, 0, 9.81}, {0, 0, 1}));
    for (double v : q) EXPECT_TRUE(std::isfinite(v));
    EXPECT_GT(q[2], 0.009);
  }
}

TEST(ImuFilter, ApplyKeepsTheSampleButOrientationAndFirstCovariance) {
  ImuComplementaryFilter f(0.98);
  ImuData s = sample(42, {0, 9.81, 0}, {0.1, 0.2, 0.3});
  s.header.seq = 9;
  s.header.frame_id = "thumb";
  for (int i = 0; i < 9; ++i) {
    s.orientation_covariance[i] = 1 + i;
    s.angular_velocity_covariance[i] = 10 + i;
    s.linear_acceleration_covariance[i] = 20 + i;
  }
  const ImuData out = fu::imu_fusion_apply(f, s);
  // Starting from a copy of the input and changing two fields makes the comparison catch a change
  // to anything else. The covariances were filled with nonzero values so that the cleared first
  // entry is visible.
  ImuData want = s;
  want.orientation = {f.q()[0], f.q()[1], f.q()[2], f.q()[3]};
  want.orientation_covariance[0] = 0.0;
  EXPECT_EQ(out, want);
  EXPECT_NEAR(out.orientation.x, std::sin(std::numbers::pi / 4), 1e-12);
}

}  // namespace
