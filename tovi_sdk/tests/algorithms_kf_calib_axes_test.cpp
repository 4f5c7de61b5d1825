// The IMU-mount solvers on motions of known truth: the finger's bone mount from its sweeps, the
// EMF-sensor and palm mounts from paired rates, the step dispatcher, their failure texts and the
// helpers' edge cases (empty lists, NaN, a zero time step).
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "kf_calib_motion.hpp"
#include "tovi_sim/log_capture.hpp"

namespace {

namespace kc = tovi_sdk::algorithms::kf_calib;
using namespace kf_calib_motion;
// The mount tests share one path: a Rig holds the true rotations, finger_recording or
// palm_recording plays a script of Stretch entries through it, a solver gets only the resulting
// streams, and angle_between measures how far its answer lies from the rig. Rotations are random
// but seeded, so a failing case can be run again. Error and log texts are compared word for word,
// so rewording a message in the solvers means changing it here too. LogCapture has to exist before
// the call whose log lines are checked.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Four independent normal draws, once normalised, spread evenly over all orientations, so no mount
// direction is favoured. The generator is rebuilt from the seed on each call, so equal seeds give
// equal rotations.
Mat3 random_rotation(unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd;
  Eigen::Quaterniond q(nd(gen), nd(gen), nd(gen), nd(gen));
  return q.normalized().toRotationMatrix();
}

// The offset of 100 keeps the two mounts different, so a solver that mixed them up would miss its
// tolerance. The bias is about 0.57, -1.15 and 0.86 deg/s, large enough that it has to be
// estimated and removed.
Rig rig_with(unsigned seed) {
  Rig rig;
  rig.bone_imu = random_rotation(seed);
  rig.sensor_imu = random_rotation(seed + 100);
  rig.gyro_bias = Vec3(0.01, -0.02, 0.015);
  return rig;
}

TEST(KfCalibHelpers, PercentileMedianAndArgmaxFollowTheirDefinitions) {
  const std::vector<double> v{4.0, 1.0, 3.0, 2.0};
  EXPECT_DOUBLE_EQ(kc::percentile(v, 0), 1.0);
  EXPECT_DOUBLE_EQ(kc::percentile(v, 50), 2.5);
  // Linear interpolation between sorted ranks: for 1, 2, 3, 4 the 90th percentile sits at rank 0.9
  // * 3 = 2.7, which is 3 + 0.7 * (4 - 3) = 3.7.
  EXPECT_DOUBLE_EQ(kc::percentile(v, 90), 3.7);
  EXPECT_DOUBLE_EQ(kc::percentile(v, 100), 4.0);
  EXPECT_DOUBLE_EQ(kc::median(v), 2.5);
  EXPECT_DOUBLE_EQ(kc::median(std::vector<double>{3.0, 1.0, 2.0}), 2.0);
  EXPECT_TRUE(std::isnan(kc::percentile({}, 50)));
  EXPECT_TRUE(std::isnan(kc::median({})));
  // -3 and 3 tie in magnitude; the earlier index wins.
  EXPECT_EQ(kc::argmax_abs(std::vector<double>{1.0, -3.0, 3.0, 2.0}), 1u);
  // An empty list yields the same 0 as a peak in the first element, so a caller that cares has to
  // test for emptiness itself.
  EXPECT_EQ(kc::argmax_abs({}), 0u);
  // Moving average always divides by the window, so the ends come out smaller.
  const auto ma = kc::moving_average(std::vector<double>{3, 3, 3, 3, 3}, 3);
  // At index 0 one of the three places falls outside the list: (3 + 3) / 3 = 2.
  EXPECT_EQ(ma, (std::vector<double>{2, 3, 3, 3, 2}));
  // An even window cannot be centred and covers k - 2 to k + 1. Index 0 sees two values, 8 / 4 =
  // 2, index 1 sees three, index 2 all four, and index 3 three again.
  const auto ma4 = kc::moving_average(std::vector<double>{4, 4, 4, 4}, 4);  // window ends at k + 1
  EXPECT_EQ(ma4, (std::vector<double>{2, 3, 4, 3}));
}

TEST(KfCalibHelpers, NaNSortsInTheTotalOrderInsteadOfBreakingTheSort) {
  // NaN sorts above +inf: the lower quantiles stay those of the finite values.
  std::vector<double> v{5.0, kNaN, 1.0, 3.0, kNaN, 2.0, 4.0};
  EXPECT_DOUBLE_EQ(kc::percentile(v, 0), 1.0);
  // NaN entries still count towards the length: the order is 1, 2, 3, 4, 5, NaN, NaN, so the
  // middle rank 3 holds 4, not the finite median 3.
  EXPECT_DOUBLE_EQ(kc::median(v), 4.0);
  EXPECT_TRUE(std::isnan(kc::percentile(v, 100)));
  std::vector<double> many(1000);
  // A plain < on NaN is no valid ordering for std::sort and leaves its behaviour undefined, so a
  // long list with every third entry NaN is tried as well. Entry 0 is NaN; the expected minimum
  // 0.0 comes from entries such as i = 17.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = (i % 3 == 0) ? kNaN : static_cast<double>(i % 17);
  EXPECT_DOUBLE_EQ(kc::percentile(many, 0), 0.0);
  // robust_wahba keeps no pair whose residual is NaN and still returns a rotation.
  std::vector<Vec3> a(40, Vec3::UnitX()), b(40, Vec3::UnitX());
  std::vector<double> w(40, 1.0);
  // Only pair 3 is poisoned. The other 39 match exactly, so index 3 must be missing from kept
  // because of the NaN and not because of a poor fit.
  a[3] = Vec3(kNaN, 0, 0);
  const auto r = kc::robust_wahba(a, b, w);
  EXPECT_TRUE(std::find(r.kept.begin(), r.kept.end(), 3u) == r.kept.end());
}

TEST(KfCalibHelpers, AZeroTimeStepGivesNoRestAndNoPhaseInsteadOfAnInfiniteWindow) {
  std::vector<double> times(300, 1.0);
  std::vector<Vec3> gyro(300, Vec3(0.0, 0.0, 2.0));
  const auto seg = kc::segment_motion(times, gyro);
  EXPECT_EQ(seg.dt, 0.0);
  EXPECT_TRUE(seg.phases.empty());
  // The gyro reads 2 rad/s throughout, yet one minimal run is still reported, so the list of rests
  // is not empty even when no time passes.
  EXPECT_EQ(seg.rest_runs, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}}));
  std::vector<kc::ImuCalibSample> imu(300, kc::ImuCalibSample{1.0, Vec3(0, 0, 2.0), Vec3(0, 0, 9.8)});
  const auto p = kc::motion_progress(imu);
  EXPECT_EQ(p.phase_count, 0u);
  EXPECT_EQ(p.elapsed_s, 0.0);
  // The stream is neither empty nor non-finite, so it gets past the input checks and is turned
  // down at the phase count.
  auto id = kc::identify_imu_mount_axes(imu, 1.0, 0.4);
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().to_string().find("only 0 motion phase(s) detected"), std::string::npos);
}

// The last argument of finger_recording picks the finger, so its EMF stream is read from emf[2]
// and the dispatcher step must name finger 2 as well.
TEST(KfCalibAxes, KnownFingerMountsAreFoundWithinTwoDegrees) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    const auto rig = rig_with(seed);
    const auto data = finger_recording(finger_protocol(), rig, 2);
    auto id = kc::identify_imu_mount_axes(data.imu, 1.0, 0.4);
    ASSERT_TRUE(id) << id.error().to_string();
    EXPECT_LT(angle_between(id->r, rig.bone_imu), 2.0) << seed;
    Mat3 m1;
    // A fixed change of axes: bone x goes to -z, y to -y and z to -x. Its determinant is +1, so
    // the product with the mount is still a proper rotation.
    m1 << 0, 0, -1, 0, -1, 0, -1, 0, 0;
    EXPECT_LT(angle_between(id->r_dh_imu, m1 * rig.bone_imu), 2.0);
    EXPECT_FALSE(id->grav_flip);
    EXPECT_FALSE(id->grav_weak);
    EXPECT_NEAR(id->grav_y, 0.8, 0.03);
    EXPECT_NEAR(id->gravity_norm, 9.80665, 0.01);
    EXPECT_NEAR(id->swept_flex_deg, 180.0, 25.0);
    EXPECT_GT(id->coherence_flex, 0.99);
    // Flexion turns about X and abduction about Y, so the two fitted axes should stand 90 degrees
    // apart, here within one degree.
    EXPECT_LT(id->sep_deg, 91.0);
    EXPECT_GT(id->sep_deg, 89.0);
    EXPECT_LT(id->stray_max_deg, 2.0);
    EXPECT_EQ(id->dropped, 0u);
    EXPECT_LT((id->gyro_bias_dps - rig.gyro_bias * kc::kRadToDeg).norm(), 0.1);

    auto rx = kc::direct_r_rx_imu(*data.emf[2], data.imu);
    ASSERT_TRUE(rx) << rx.error().to_string();
    EXPECT_LT(angle_between(rx->r_rx_imu, rig.sensor_imu), 2.0) << seed;
    // 300 is also the least number of pairs the solver accepts, as its failure text says.
    EXPECT_GE(rx->rx_n, 300u);
    EXPECT_LE(rx->rx_n_kept, rx->rx_n);
    EXPECT_LT(rx->rx_res_p90_deg, 3.0);

    auto step = kc::solve_imu_mount_step(kc::ImuMountStep::finger_step(2), data, 1.0, 0.4);
    ASSERT_TRUE(step) << step.error().to_string();
    const auto& fs = std::get<kc::FingerSolution>(*step);
    // Exact equality is intended: the dispatcher has to return what the two direct calls gave on
    // the same data, with no extra processing in between.
    EXPECT_EQ(fs.axes.r, id->r);
    EXPECT_EQ(fs.rx.r_rx_imu, rx->r_rx_imu);
  }
}

TEST(KfCalibAxes, GravityOpposingTheFirstAbductionFlipsTheBoneAxes) {
  auto rig = rig_with(7);
  // A unit vector with a negative y part, so gravity projects on the abduction axis as -0.8. That
  // is below -0.5 and triggers the flip, after which the reported grav_y is +0.8.
  rig.up_world = Vec3(0.0, -0.8, 0.6);
  const auto data = finger_recording(finger_protocol(), rig, 1);
  tovi_sim::LogCapture logs;
  auto id = kc::identify_imu_mount_axes(data.imu, 1.0, 0.4);
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->grav_flip);
  EXPECT_NEAR(id->grav_y, 0.8, 0.03);
  // diag(1, -1, -1) is a half turn about X: the flexion axis stays, the other two reverse, and the
  // result remains a rotation. Negating the abduction axis alone would give a mirror image.
  EXPECT_LT(angle_between(id->r, Mat3(Eigen::Vector3d(1, -1, -1).asDiagonal()) * rig.bone_imu), 2.0);
  EXPECT_TRUE(logs.contains("imu_mount calib: gravity arbitration: first abduction direction disagrees"));
  // The grav_up_sign turns the rule around.
  auto down = kc::identify_imu_mount_axes(data.imu, -1.0, 0.4);
  // With the sign at -1 the same recording projects as +0.8, so nothing is flipped and the
  // unturned mount comes out.
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->grav_flip);
  EXPECT_LT(angle_between(down->r, rig.bone_imu), 2.0);
}

// The cases pin both edges: weak includes exactly 0.5 in magnitude, while a flip needs a value
// strictly below -0.5. So -0.5 is weak and left alone, -0.51 flips to 0.51 and is not weak, and no
// value is both.
TEST(KfCalibAxes, ArbitrationFlipsOnlyBelowMinusOneHalf) {
  struct Case {
    double grav_y;
    bool flip, weak;
    double after;
  };
  for (const auto& c : {Case{-0.5, false, true, -0.5}, Case{-0.51, true, false, 0.51}, Case{0.5, false, true, 0.5},
                        Case{0.51, false, false, 0.51}, Case{0.0, false, true, 0.0}}) {
    kc::AxisIdentification id;
    id.n = Vec3::UnitY();
    id.grav_y = c.grav_y;
    tovi_sim::LogCapture logs;
    kc::arbitrate_gravity(id);
    EXPECT_EQ(id.grav_flip, c.flip) << c.grav_y;
    EXPECT_EQ(id.grav_weak, c.weak) << c.grav_y;
    EXPECT_DOUBLE_EQ(id.grav_y, c.after);
    // Both branches are converted to Vec3, and to Mat3 below, because Eigen's negation, Identity
    // and asDiagonal are expressions of different types that ?: cannot combine.
    EXPECT_EQ(id.n, c.flip ? Vec3(-Vec3::UnitY()) : Vec3(Vec3::UnitY()));
    EXPECT_EQ(id.r, c.flip ? Mat3(Eigen::Vector3d(1, -1, -1).asDiagonal()) : Mat3(Mat3::Identity()));
    if (c.weak) {
      EXPECT_TRUE(logs.contains(fmt::format("weak gravity projection on n (grav_y={:.3f})", c.grav_y)));
    }
  }
}

TEST(KfCalibAxes, OneSweepWithoutRestBetweenFailsNamingTheRestsFound) {
  const double d = M_PI / 180.0;
  // Both turns sit in one stretch with no rest between them, so the segmentation sees a single
  // phase although two axes move.
  const std::vector<Stretch> script{{2.5, {}}, {4.0, {{Vec3::UnitX(), -90 * d}, {Vec3::UnitY(), 50 * d}}}, {2.5, {}}};
  const auto data = finger_recording(script, rig_with(1), 1);
  auto id = kc::identify_imu_mount_axes(data.imu, 1.0, 0.4);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), kc::KfCalibError::Kind::Failed);
  const std::string text = id.error().to_string();
  // rfind with position 0 tests for a prefix. The text is cut at "2." because the first rest ends
  // near 2.5 s, but its exact decimals depend on the segmentation.
  EXPECT_EQ(text.rfind("identification failed: only 1 motion phase(s) detected (need 2: flexion then abduction); "
                       "check that the rest between phases is >= 1.2s and the motion is large enough; rest segments: "
                       "[\"0.0-2.",
                       0),
            0u)
      << text;
  // The second rest starts near 2.5 + 4.0 = 6.5 s, so its entry begins with 6.
  EXPECT_NE(text.find("\", \"6."), std::string::npos) << text;
  EXPECT_EQ(text.back(), ']');
}

TEST(KfCalibAxes, ALateFirstRestGetsTheStartPutInFrontAsTheLeadingRest) {
  const double d = M_PI / 180.0;
  // A small wiggle for the first 0.8 s: the first kept rest begins after 0.5 s.
  std::vector<Stretch> late{{0.8, {{Vec3::UnitZ(), 20 * d}}}};
  for (const auto& s : finger_protocol()) late.push_back(s);
  // Times are taken relative to the first sample before segmentation.
  auto seg_of = [](const kc::ImuMountStepData& data) {
    std::vector<double> tau;
    std::vector<Vec3> g;
    for (const auto& s : data.imu) {
      tau.push_back(s.t - data.imu.front().t);
      g.push_back(s.gyro);
    }
    return kc::segment_motion(tau, g);
  };
  const auto late_seg = seg_of(finger_recording(late, rig_with(2), 1));
  ASSERT_GE(late_seg.rest_runs.size(), 2u);
  // The added run spans from sample 0 to the start of the first detected rest, wiggle included, so
  // rest_runs[0] begins at the first sample in both recordings.
  EXPECT_EQ(late_seg.rest_runs[0].first, 0u);
  EXPECT_EQ(late_seg.rest_runs[0].second, late_seg.rest_runs[1].first);
  const auto early_seg = seg_of(finger_recording(finger_protocol(), rig_with(2), 1));
  EXPECT_EQ(early_seg.rest_runs[0].first, 0u);
  EXPECT_GT(early_seg.rest_runs[0].second, 1000u);  // the real leading rest, not a put-in-front range
  EXPECT_EQ(early_seg.rest_runs.size(), 3u);
}

TEST(KfCalibAxes, ThreePhasesKeepTheTwoLargestInTimeOrder) {
  const double d = M_PI / 180.0;
  // With the second sweep the larger, ordering by size alone would take the abduction for the
  // flexion. The two phases kept have to be put back in time order.
  auto script = finger_protocol(60.0, 90.0);  // the abduction sweeps more than the flexion
  script.push_back({1.5, {{Vec3::UnitX(), 25 * d}}});  // a small third phase
  script.push_back({2.5, {}});
  const auto rig = rig_with(3);
  const auto data = finger_recording(script, rig, 1);
  tovi_sim::LogCapture logs;
  auto id = kc::identify_imu_mount_axes(data.imu, 1.0, 0.4);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_TRUE(logs.contains("imu_mount calib: 3 motion phases detected, keeping the 2 with the largest sweep"));
  EXPECT_LT(angle_between(id->r, rig.bone_imu), 2.0);
  EXPECT_GT(id->swept_abd_deg, id->swept_flex_deg);
}

TEST(KfCalibAxes, AbductionWithTheFingerCurlingDropsTheStraySamples) {
  const double d = M_PI / 180.0;
  auto script = finger_protocol();
  // The finger curls by 45 degrees right before sweeping sideways, with no rest in between.
  script[3] = {2.0, {{Vec3::UnitY(), 50 * d}}};
  // Inserted after entry 3 was replaced, so the curl lands directly before the sideways sweep and
  // the two merge into one phase. Its 45 degrees are well over the 15 degree limit, which leaves
  // too few abduction samples.
  script.insert(script.begin() + 3, Stretch{0.3, {{Vec3::UnitX(), -45 * d, true}}});
  const auto data = finger_recording(script, rig_with(4), 1);
  auto id = kc::identify_imu_mount_axes(data.imu, 1.0, 0.4);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), kc::KfCalibError::Kind::TooFewPairs);
  EXPECT_EQ(id.error().need(), 50u);
  EXPECT_LT(id.error().got(), 50u);
  unsigned long dropped = 0;
  // The number of dropped samples is read back from the detail text, so that the full message can
  // be rebuilt and compared without fixing a count.
  ASSERT_EQ(std::sscanf(id.error().detail().c_str(), "abduction axis: %lu samples", &dropped), 1);
  EXPECT_GT(dropped, 100u);
  EXPECT_EQ(id.error().to_string(),
            fmt::format("identification failed: only {} valid sample pairs (need 50): abduction axis: {} samples "
                        "dropped for |S~| > 15 deg; keep the finger straight while sweeping sideways",
                        id.error().got(), dropped));
}

TEST(KfCalibAxes, ShortOrNonFiniteInputFailsWithItsText) {
  // A stream of one sample is reported as empty too. That text starts with "failed:", unlike the
  // "identification failed:" of the later checks.
  std::vector<kc::ImuCalibSample> one(1);
  EXPECT_EQ(kc::identify_imu_mount_axes(one, 1.0, 0.4).error().to_string(), "failed: empty input stream: imu");
  auto data = finger_recording(finger_protocol(), rig_with(1), 1);
  for (auto poison : {&kc::ImuCalibSample::t}) {
    auto bad = data.imu;
    // A single NaN time stamp far inside the stream is enough to reject the whole recording.
    bad[500].*poison = kNaN;
    EXPECT_EQ(kc::identify_imu_mount_axes(bad, 1.0, 0.4).error().to_string(),
              "identification failed: non-finite sample values");
  }
  auto bad = data.imu;
  bad[700].accel.y() = std::numeric_limits<double>::infinity();
  // Infinity is refused like NaN, and in the accelerometer as well as in the time. Here the error
  // is compared as a value instead of by its text.
  EXPECT_EQ(kc::identify_imu_mount_axes(bad, 1.0, 0.4).error(), kc::KfCalibError::failed("non-finite sample values"));
  auto emf = *data.emf[1];
  // direct_r_rx_imu screens the EMF stream too; the IMU data passed here is the unharmed copy.
  emf[10].orientation[2] = kNaN;
  EXPECT_EQ(kc::direct_r_rx_imu(emf, data.imu).error().to_string(), "identification failed: non-finite sample values");
}

TEST(KfCalibRates, UnusableEmfFramesGiveNoPairs) {
  const auto rig = rig_with(5);
  struct Case {
    const char* what;
    double confidence;
    int emf_every;
  };
  // Each case breaks one condition only. Frames 6 / 800 s = 7.5 ms apart are well spaced but just
  // short of the confidence limit; frames 3 / 1000 s = 3 ms apart are confident but too close
  // together.
  for (const auto& c : {Case{"all confidences below 0.85", 0.849, 6}, Case{"3 ms apart", 0.95, 3}}) {
    auto r = rig;
    r.emf_confidence = c.confidence;
    r.imu_hz = c.emf_every == 3 ? 1000.0 : 800.0;
    r.emf_every = c.emf_every;
    const auto data = finger_recording(finger_protocol(), r, 1);
    auto rx = kc::direct_r_rx_imu(*data.emf[1], data.imu);
    ASSERT_FALSE(rx) << c.what;
    EXPECT_EQ(rx.error().to_string(),
              "identification failed: only 0 valid sample pairs (need 300): direct R_rx_imu: not enough motion, low "
              "EMF confidence, or misaligned streams")
        << c.what;
  }
  // 55 ms apart is not below 50 ms.
  auto r = rig;
  r.imu_hz = 400.0;
  // 22 / 400 s = 55 ms between frames.
  r.emf_every = 22;
  const auto data = finger_recording(finger_protocol(), r, 1);
  EXPECT_EQ(kc::direct_r_rx_imu(*data.emf[1], data.imu).error().got(), 0u);
  EXPECT_EQ(kc::direct_r_rx_imu({}, data.imu).error().to_string(), "failed: empty input stream: emf");
  EXPECT_EQ(kc::direct_r_rx_imu(*data.emf[1], {}).error().to_string(), "failed: empty input stream: imu");
}

TEST(KfCalibRates, ASingleAxisFingerMotionFallsBackToTheAllPairsSolve) {
  const double d = M_PI / 180.0;
  // Out and back about the same axis: the rates are all parallel, so they fix that axis but not
  // the rotation around it.
  const std::vector<Stretch> script{{2.5, {}}, {2.0, {{Vec3::UnitX(), -120 * d}}}, {1.0, {}},
                                    {2.0, {{Vec3::UnitX(), 120 * d}}}, {2.5, {}}};
  const auto data = finger_recording(script, rig_with(6), 1);
  auto rx = kc::direct_r_rx_imu(*data.emf[1], data.imu);
  ASSERT_TRUE(rx) << rx.error().to_string();
  // The call still succeeds, so this flag is how a caller learns that the mount is poorly
  // determined. The test therefore does not compare the rotation with the rig. The palm solver
  // reports an error in the same situation.
  EXPECT_TRUE(rx->rx_collapsed_fallback);
  EXPECT_LT(rx->rx_sig21, 0.15);
}

TEST(KfCalibPalm, KnownPalmMountIsFoundWithinOneDegree) {
  for (unsigned seed : {11u, 12u, 13u}) {
    Rig rig;
    rig.bone_imu = random_rotation(seed);  // transmitter <- palm IMU
    rig.gyro_bias = Vec3(-0.01, 0.02, 0.0);
    const auto data = palm_recording(palm_protocol(), rig);
    auto step = kc::solve_imu_mount_step(kc::ImuMountStep::palm(), data, 1.0, 0.4);
    ASSERT_TRUE(step) << step.error().to_string();
    const auto& p = std::get<kc::PalmPlantedResult>(*step);
    EXPECT_LT(angle_between(p.b_palm_planted, rig.bone_imu), 1.0) << seed;
    EXPECT_GE(p.n_pairs, 300u);
    EXPECT_GT(p.sig21, 0.15);
    // With all streams confident and the tips planted, no fingertip drops out of the consensus, so
    // each one contributes to every pair.
    for (auto used : p.used_per_finger) EXPECT_EQ(used, p.n_pairs);
    EXPECT_GT(p.palm_swept_deg, 250.0);
  }
}

TEST(KfCalibPalm, ConsensusNeedsTwoAgreeingFingertips) {
  Rig rig;
  rig.bone_imu = random_rotation(21);
  // Only the index stream is confident: every frame pair is rejected for want of consensus.
  const auto data = palm_recording(palm_protocol(), rig, [](std::size_t j, std::size_t) { return j == 0 ? 0.95 : 0.5; });
  // One stream at 0.95 has nothing to agree with while the rest sit at 0.5, so not a single pair
  // is formed.
  auto p = kc::solve_imu_mount_step(kc::ImuMountStep::palm(), data, 1.0, 0.4);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().got(), 0u);
  EXPECT_NE(p.error().to_string().find("fingertips not planted, or low EMF confidence (consensus rejected "),
            std::string::npos);
}

TEST(KfCalibPalm, SingleAxisPalmMotionIsAnAxisSpreadFailure) {
  const double d = M_PI / 180.0;
  // 150 degrees out and back is plenty of motion, so the failure comes from the missing second
  // axis and not from a lack of pairs.
  const std::vector<Stretch> script{{2.0, {}}, {2.0, {{Vec3::UnitZ(), 150 * d}}}, {2.0, {{Vec3::UnitZ(), -150 * d}}},
                                    {2.0, {}}};
  Rig rig;
  rig.bone_imu = random_rotation(31);
  const auto data = palm_recording(script, rig);
  auto p = kc::solve_imu_mount_step(kc::ImuMountStep::palm(), data, 1.0, 0.4);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), kc::KfCalibError::Kind::AxisSpread);
  // The ratio is taken from the error itself, so the check covers the wording and its two decimals
  // without assuming a value.
  EXPECT_EQ(p.error().to_string(),
            fmt::format("identification failed: axis spread sigma2/sigma1={:.2f} (< 0.15), single-axis blind spot; add "
                        "pitch, roll and twist motion",
                        p.error().ratio()));
  EXPECT_LT(p.error().ratio(), 0.15);
}

TEST(KfCalibPalm, StreamShapeFailuresComeBeforeAnyRate) {
  Rig rig;
  auto data = palm_recording(palm_protocol(), rig);
  data.emf[3]->pop_back();
  EXPECT_EQ(kc::solve_imu_mount_step(kc::ImuMountStep::palm(), data, 1.0, 0.4).error().to_string(),
            "identification failed: per-finger EMF streams differ in length (must come from the same emf_poses frame "
            "sequence)");
  // Stream 3 is still one frame short at this point, yet the missing stream is what gets reported:
  // presence is checked before length.
  data.emf[1].reset();
  EXPECT_EQ(kc::solve_imu_mount_step(kc::ImuMountStep::palm(), data, 1.0, 0.4).error().to_string(),
            "failed: empty input stream: emf");
  auto palm_less = palm_recording(palm_protocol(), rig);
  palm_less.imu.clear();
  EXPECT_EQ(kc::solve_imu_mount_step(kc::ImuMountStep::palm(), palm_less, 1.0, 0.4).error().to_string(),
            "failed: empty input stream: palm imu");
  // The palm IMU is still empty here, but the dispatcher's own error comes out: this step is
  // refused whatever the data holds.
  EXPECT_EQ(kc::solve_imu_mount_step(kc::ImuMountStep::thumb_pinch(), palm_less, 1.0, 0.4).error().to_string(),
            "identification failed: internal: thumb_pinch is solved by solve_thumb_pinch");
}

TEST(KfCalibProgress, FiguresOfARecordingSoFar) {
  // An empty recording gives zero figures instead of an error, so progress can be asked for before
  // the first sample arrives.
  EXPECT_EQ(kc::motion_progress({}).phase_count, 0u);
  const auto data = finger_recording(finger_protocol(), rig_with(1), 1);
  const auto p = kc::motion_progress(data.imu);
  EXPECT_EQ(p.phase_count, 2u);
  ASSERT_EQ(p.phase_swept_deg.size(), 2u);
  EXPECT_GT(p.phase_swept_deg[1], 50.0);
  EXPECT_GE(p.trailing_rest_s, 2.0);
  EXPECT_NEAR(p.elapsed_s, 11.0, 0.01);
  // The total is the sum over the phases, so slow drift during the rests does not add to it.
  EXPECT_NEAR(p.total_swept_deg, p.phase_swept_deg[0] + p.phase_swept_deg[1], 1e-6);
  // Halfway through the abduction: one phase done, no trailing rest.
  const std::vector<kc::ImuCalibSample> half(data.imu.begin(), data.imu.begin() + 6400);
  const auto h = kc::motion_progress(half);
  ASSERT_GE(h.phase_count, 1u);
  // Over 100 degrees shows that the finished flexion is counted in full although the recording
  // stops inside the next sweep.
  EXPECT_GT(h.phase_swept_deg[0], 100.0);
  EXPECT_LT(h.trailing_rest_s, 0.1);
}

}  // namespace
