// The finger joint filter: synergy shapes, attitude levelling and bias learning, the mount
// rules, EMF world alignment, blend counting, and convergence of the unscented update to the
// joint angles of a still finger simulated through the same chain.
#include <cmath>
#include <numbers>
#include <string>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "tovi_sdk/algorithms/joint_kf.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"

namespace {

namespace fc = tovi_sdk::algorithms::finger_chain;
namespace kf = tovi_sdk::algorithms::joint_kf;
namespace hm = tovi_sdk::devices::tovi_glove::hand_model;
using fc::Mat3;
using fc::Vec3;

constexpr double kG = 9.80665;
constexpr double kDeg = std::numbers::pi / 180.0;

fc::FingerChain chain_of(std::string_view finger) {
  auto c = fc::build_finger_chain(hm::builtin_hand_urdf(hm::HandSide::Left), finger);
  EXPECT_TRUE(c) << c.error();
  return *c;
}

std::array<double, 9> values(const Mat3& m) {
  return {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2)};
}

std::array<double, 4> xyzw(const Mat3& m) {
  Eigen::Quaterniond q(m);
  return {q.x(), q.y(), q.z(), q.w()};
}

TEST(JointKf, SynergyShapesAndFilterSizes) {
  for (bool thumb : {true, false}) {
    const auto s = kf::finger_synergy_matrices(thumb);
    EXPECT_EQ(s.a.rows(), thumb ? 5 : 4);
    EXPECT_NEAR((s.b * s.a - Eigen::MatrixXd::Identity(s.a.cols(), s.a.cols())).norm(), 0, 1e-15);
    kf::JointKf k(0.002, thumb);
    EXPECT_EQ(k.x().size(), thumb ? 6 : 4);
    EXPECT_EQ(k.sigma_point_count(), thumb ? 13u : 9u);
    const auto n = static_cast<Eigen::Index>(k.n());
    for (Eigen::Index i = 0; i < 2 * n; ++i) EXPECT_EQ(k.p()(i, i), i < n ? 0.25 : 1.0);
    // One flexion coordinate bends the flexion joints in proportion and the estimate is A z.
    EXPECT_EQ(k.joint_estimate(0), (std::array<double, 5>{}));
  }
  const auto f = kf::finger_synergy_matrices(false);
  EXPECT_NEAR(f.a(0, 1) + f.a(2, 1) + f.a(3, 1), 1.0, 1e-15);
  EXPECT_NEAR(f.a(2, 1) / f.a(0, 1), 2.1, 1e-12);
}

TEST(JointKf, AttitudeLevelsFromGravityEvenUpsideDown) {
  const Vec3 accels[] = {{0, 0, kG}, {0, 0, -kG}, {kG, 0, 0}, {-1, 0, 0}, {1, 2, 3}, {0, -9, -0.5}, {1e-9, 0, -1}};
  for (const Vec3& a : accels) {
    kf::GyroAttitudeFilter f;
    f.initialise(a);
    const Mat3 r = f.orientation.toRotationMatrix();
    EXPECT_NEAR((r * a.normalized() - Vec3::UnitZ()).norm(), 0, 1e-9) << a.transpose();
    EXPECT_NEAR(std::abs(f.orientation.norm() - 1.0), 0, 1e-12);
  }
  kf::GyroAttitudeFilter zero;
  zero.initialise(Vec3(0, 0, 1e-7));
  EXPECT_TRUE(zero.orientation.isApprox(Eigen::Quaterniond::Identity()));
}

TEST(JointKf, BiasIsLearntOnlyAfterThreeTenthsOfASecondStill) {
  const double dt = 0.002;
  const Vec3 bias(0.02, -0.01, 0.0);
  kf::GyroAttitudeFilter f;
  const Vec3 a(0, 0, kG);
  f.initialise(a);
  int samples = 0;
  while ((samples + 1) * dt < 0.3 - 1e-9) {
    f.update(bias, a, dt);
    ++samples;
  }
  EXPECT_EQ(f.gyro_bias, Vec3::Zero()) << "learnt after " << samples << " samples";
  for (int i = 0; i < 5; ++i) f.update(bias, a, dt);
  EXPECT_GT(f.gyro_bias.norm(), 0.0);
  // Motion resets the stillness timer: the bias holds until 0.3 s of stillness again.
  f.update(Vec3(0.3, 0, 0), a, dt);
  EXPECT_EQ(f.still_time, 0.0);
  const Vec3 held = f.gyro_bias;
  for (int i = 0; i < 140; ++i) f.update(bias, a, dt);
  EXPECT_EQ(f.gyro_bias, held);
  // Still for long enough, the learnt bias approaches the true one and the tilt stays small.
  for (int i = 0; i < 150000; ++i) f.update(bias, a, dt);
  EXPECT_NEAR((f.gyro_bias - bias).norm(), 0, 0.002);
  EXPECT_LT(std::acos(std::clamp((f.orientation.toRotationMatrix() * Vec3::UnitZ()).z(), -1.0, 1.0)), 0.01);
}

TEST(JointKf, MountFollowsTheChainAndParameters) {
  const auto chain = chain_of("middle");
  const Mat3 rx = fc::rpy_matrix({0.3, -0.2, 1.0});
  const Mat3 dh = fc::rpy_matrix({-0.5, 0.1, 0.4});
  Mat3 m1;
  m1 << 0, 0, -1, 0, -1, 0, -1, 0, 0;
  const Mat3 right_d = Eigen::Vector3d(-1, 1, -1).asDiagonal();
  const struct {
    bool chain, rx, dh, right;
    std::optional<Mat3> mount;
  } cases[] = {
      {false, true, true, false, std::nullopt},
      {true, false, false, false, std::nullopt},
      {true, false, true, false, std::nullopt},
      {true, true, false, false, chain.distal_to_coil_rotation * rx},
      {true, true, true, false, m1 * dh},
      {true, true, true, true, right_d * m1 * dh},
  };
  for (const auto& c : cases) {
    kf::JointKf k(0.002, false);
    if (c.rx) k.set_r_rx_imu(values(rx));
    if (c.dh) k.set_r_dh_imu(dh, c.right);
    if (c.chain) k.set_chain(chain);
    ASSERT_EQ(k.mount().has_value(), c.mount.has_value());
    if (c.mount) {
      EXPECT_NEAR((*k.mount() - *c.mount).norm(), 0, 1e-15);
    }
  }
  // Changing a parameter or the chain drops the owner's chain alignment.
  kf::JointKf k(0.002, false);
  k.set_chain(chain);
  for (int step = 0; step < 3; ++step) {
    k.chain_alignment = Mat3::Identity();
    if (step == 0) k.set_r_rx_imu(values(rx));
    if (step == 1) k.set_r_dh_imu(dh, false);
    if (step == 2) k.set_chain(chain);
    EXPECT_FALSE(k.chain_alignment) << step;
  }
  EXPECT_TRUE(k.two_coordinate_model());
  kf::JointKf thumb(0.002, true);
  thumb.set_chain(chain_of("thumb"));
  EXPECT_FALSE(thumb.two_coordinate_model());
}

TEST(JointKf, NonFiniteSamplesAreIgnoredAndWithoutAChainOnlyAttitudesMove) {
  kf::JointKf k(0.002, false);
  k.set_r_rx_imu(values(Mat3::Identity()));
  k.enabled = true;
  k.chain_alignment = Mat3::Identity();
  const Vec3 a(0, 1, kG);
  k.on_finger_imu(a, Vec3(0.5, 0, 0));
  k.on_palm_imu(a, Vec3(0, 0.5, 0));
  const auto finger = k.finger_attitude().orientation;
  const auto palm = k.palm_attitude().orientation;
  EXPECT_EQ(k.update_count(), 1u);
  for (const Vec3& bad : {Vec3(NAN, 0, 0), Vec3(0, INFINITY, 0), Vec3(0, 0, -INFINITY)}) {
    k.on_finger_imu(bad, Vec3(0.5, 0, 0));
    k.on_finger_imu(a, bad);
    k.on_palm_imu(bad, Vec3::Zero());
    k.on_palm_imu(a, bad);
  }
  EXPECT_EQ(k.update_count(), 1u);
  EXPECT_TRUE(k.finger_attitude().orientation.coeffs() == finger.coeffs());
  EXPECT_TRUE(k.palm_attitude().orientation.coeffs() == palm.coeffs());
  // Good samples without a chain: attitudes and counters move, the state never does.
  for (int i = 0; i < 50; ++i) k.on_finger_imu(a, Vec3(0.5, 0, 0));
  EXPECT_EQ(k.update_count(), 51u);
  EXPECT_FALSE(k.finger_attitude().orientation.isApprox(finger));
  EXPECT_EQ(k.x(), Eigen::VectorXd::Zero(4));
  EXPECT_EQ(k.p()(0, 0), 0.25);
}

// A still hand: palm IMU level (its world is the chain base and the transmitter frame), the
// finger bone at `bone` in the chain base, its IMU mounted through the coil.
struct StillHand {
  Mat3 bone, coil, finger_imu;
  Vec3 palm_accel{0, 0, kG};
  Vec3 finger_accel() const { return finger_imu.transpose() * Vec3(0, 0, kG); }
};

StillHand still_hand(const fc::FingerChain& chain, const Mat3& bone, const Mat3& rx) {
  StillHand h;
  h.bone = bone;
  h.coil = bone * chain.distal_to_coil_rotation;
  h.finger_imu = h.coil * rx;
  return h;
}

kf::JointKf aligned_filter(const fc::FingerChain& chain, bool thumb, const Mat3& rx, const StillHand& h) {
  kf::JointKf k(0.002, thumb);
  k.set_r_rx_imu(values(rx));
  k.set_b_palm_planted(values(Mat3::Identity()));
  k.set_chain(chain);
  k.on_palm_imu(h.palm_accel, Vec3::Zero());
  k.on_finger_imu(h.finger_accel(), Vec3::Zero());
  k.align_with_emf(xyzw(h.coil), 0.95);
  EXPECT_TRUE(k.world_alignment_ready());
  k.chain_alignment = Mat3::Identity();
  k.enabled = true;
  return k;
}

TEST(JointKf, ConvergesToTheStillFingersJointAngles) {
  const Mat3 rx = fc::rpy_matrix({0.2, 0.4, -0.3});
  const struct {
    std::string finger;
    std::vector<double> z;  // synergy coordinates of the truth
  } cases[] = {{"index", {0.1, 0.8}}, {"pinky", {-0.15, 0.4}}, {"thumb", {0.3, -0.2, 0.5}}};
  for (const auto& c : cases) {
    const bool thumb = c.finger == "thumb";
    const auto chain = chain_of(c.finger);
    kf::JointKf probe(0.002, thumb);
    probe.set_chain(chain);
    Mat3 bone;
    if (probe.two_coordinate_model()) {
      bone = fc::two_axis_finger_model(*probe.two_coordinate_model(), c.z[0], c.z[1], 0, 0).r;
    } else {
      const Eigen::VectorXd q = probe.synergy().a * Eigen::Map<const Eigen::VectorXd>(c.z.data(), 3);
      bone = fc::distal_orientation(chain, {q.data(), 5});
    }
    const auto h = still_hand(chain, bone, rx);
    auto k = aligned_filter(chain, thumb, rx, h);
    for (int i = 0; i < 1500; ++i) {
      k.on_palm_imu(h.palm_accel, Vec3::Zero());
      k.on_finger_imu(h.finger_accel(), Vec3::Zero());
    }
    EXPECT_EQ(k.measurement_count(), 1500u) << c.finger;
    for (std::size_t i = 0; i < c.z.size(); ++i) EXPECT_NEAR(k.x()[static_cast<Eigen::Index>(i)], c.z[i], 0.01) << c.finger << " z" << i;
    for (std::size_t i = c.z.size(); i < 2 * c.z.size(); ++i) EXPECT_NEAR(k.x()[static_cast<Eigen::Index>(i)], 0, 0.05) << c.finger;
    const auto q = k.joint_estimate(0);
    const Eigen::VectorXd want = k.synergy().a * Eigen::Map<const Eigen::VectorXd>(c.z.data(), static_cast<Eigen::Index>(c.z.size()));
    for (Eigen::Index j = 0; j < want.size(); ++j) EXPECT_NEAR(q[static_cast<std::size_t>(j)], want[j], 0.01) << c.finger;
    if (!thumb) {
      EXPECT_EQ(q[4], 0.0);
    }
  }
}

// A finger that moves at steady coordinate rates, its IMU turning with the bone: the filter
// follows the coordinates and their rates (the rate half of the measurement and sigma points on
// both sides of the state count here, through the two-coordinate model and through the chain).
TEST(JointKf, FollowsAFingerMovingAtSteadyRates) {
  const Mat3 rx = fc::rpy_matrix({0.2, 0.4, -0.3});
  const struct {
    std::string finger;
    std::vector<double> z0, rate;
  } cases[] = {{"index", {0.05, 0.2}, {0.3, 0.8}},
               {"ring", {-0.1, 0.9}, {0.2, -0.6}},
               {"thumb", {0.2, -0.1, 0.3}, {0.25, 0.2, -0.3}}};
  constexpr double dt = 0.002;
  for (const auto& c : cases) {
    const bool thumb = c.finger == "thumb";
    const auto chain = chain_of(c.finger);
    kf::JointKf probe(dt, thumb);
    probe.set_chain(chain);
    EXPECT_EQ(probe.two_coordinate_model().has_value(), !thumb) << c.finger;
    const auto model = fc::finger_orientation_model(chain, probe.synergy().a, probe.two_coordinate_model());
    const auto n = c.z0.size();
    auto truth = [&](double t) {
      std::vector<double> z(n);
      for (std::size_t i = 0; i < n; ++i) z[i] = c.z0[i] + c.rate[i] * t;
      return model(z, c.rate);
    };
    const auto h = still_hand(chain, truth(0).r, rx);
    auto k = aligned_filter(chain, thumb, rx, h);
    const Mat3 mount = *k.mount();
    constexpr int kSamples = 1000;
    for (int i = 1; i <= kSamples; ++i) {
      const auto o = truth(i * dt);
      const Mat3 finger_imu = o.r * mount;  // the palm's world is the chain base
      k.on_palm_imu(h.palm_accel, Vec3::Zero());
      k.on_finger_imu(finger_imu.transpose() * Vec3(0, 0, kG), mount.transpose() * o.w);
    }
    EXPECT_EQ(k.measurement_count(), static_cast<std::uint64_t>(kSamples)) << c.finger;
    for (std::size_t i = 0; i < n; ++i) {
      const auto e = static_cast<Eigen::Index>(i);
      EXPECT_NEAR(k.x()[e], c.z0[i] + c.rate[i] * kSamples * dt, 0.01) << c.finger << " z" << i;
      EXPECT_NEAR(k.x()[static_cast<Eigen::Index>(n) + e], c.rate[i], 0.02) << c.finger << " rate" << i;
    }
  }
}

TEST(JointKf, OpenGateOnlyPredictsAndUnalignedFilterDoesNothing) {
  const auto chain = chain_of("ring");
  const Mat3 rx = Mat3::Identity();
  const auto h = still_hand(chain, fc::rpy_matrix({0.1, 0.2, 0.3}), rx);
  auto k = aligned_filter(chain, false, rx, h);
  k.emf_gate_open = true;
  for (int i = 0; i < 20; ++i) k.on_finger_imu(h.finger_accel(), Vec3::Zero());
  EXPECT_EQ(k.measurement_count(), 0u);
  EXPECT_GT(k.p()(0, 0), 0.25);  // predicted, never corrected
  k.emf_gate_open = false;
  k.enabled = false;
  const Eigen::MatrixXd p = k.p();
  for (int i = 0; i < 20; ++i) k.on_finger_imu(h.finger_accel(), Vec3::Zero());
  EXPECT_EQ(k.p(), p);
}

TEST(JointKf, AlignmentNeedsConfidenceAndKeepsTheChainViewOnFirstUse) {
  const auto chain = chain_of("index");
  const Mat3 rx = fc::rpy_matrix({0.5, 0.1, -0.7});
  const auto h = still_hand(chain, fc::rpy_matrix({0.2, 0.9, 0.1}), rx);
  kf::JointKf k(0.002, false);
  k.set_r_rx_imu(values(rx));
  k.set_b_palm_planted(values(Mat3::Identity()));
  k.set_chain(chain);
  k.on_palm_imu(h.palm_accel, Vec3::Zero());
  k.on_finger_imu(h.finger_accel(), Vec3::Zero());
  k.align_with_emf(xyzw(h.coil), 0.84);
  ASSERT_TRUE(k.emf_observation());
  EXPECT_NEAR((k.emf_observation()->orientation - h.coil).norm(), 0, 1e-12);
  EXPECT_EQ(k.emf_observation()->confidence, 0.84);
  EXPECT_FALSE(k.world_alignment_ready());
  EXPECT_EQ(k.world_alignment(), Mat3::Identity());
  // A non-finite orientation is not stored.
  k.align_with_emf({NAN, 0, 0, 1}, 0.9);
  EXPECT_EQ(k.emf_observation()->confidence, 0.84);

  const Mat3 ca = fc::rpy_matrix({0.05, -0.1, 0.2});
  k.chain_alignment = ca;
  const Mat3 seen = ca * k.finger_in_palm() * k.mount()->transpose();
  k.align_with_emf(xyzw(h.coil), 0.9);
  ASSERT_TRUE(k.world_alignment_ready());
  EXPECT_NEAR((*k.chain_alignment * k.finger_in_palm() * k.mount()->transpose() - seen).norm(), 0, 1e-12);
  // After alignment the finger in the palm is the finger IMU through the EMF.
  EXPECT_NEAR((k.finger_in_palm() - h.finger_imu).norm(), 0, 1e-9);
}

TEST(JointKf, BlendCountsOnlyStepsOfAtLeastItsMinimum) {
  kf::JointKf k(0.002, false);
  k.blend_step = 0.5 * kDeg;
  k.blend_span = 30.0 * kDeg;
  k.blend_active = true;
  k.blend_progress = 0.0;
  const Vec3 up(0, 0, kG);
  // Back and forth within 0.4 degree of the reference: never counted.
  const double rate = 0.2 * kDeg / 0.002;
  for (int i = 0; i < 400; ++i) k.on_finger_imu(up, Vec3(0, 0, (i / 2) % 2 == 0 ? rate : -rate));
  EXPECT_EQ(k.blend_accumulated, 0.0);
  EXPECT_TRUE(k.blend_active);
  // A steady turn about the vertical: counted in steps, done after 30 degrees.
  int samples = 0;
  while (k.blend_active && samples < 10000) {
    k.on_finger_imu(up, Vec3(0, 0, 0.1 * kDeg / 0.002));
    ++samples;
  }
  EXPECT_FALSE(k.blend_active);
  EXPECT_EQ(k.blend_progress, 1.0);
  EXPECT_GE(k.blend_accumulated, 30.0 * kDeg);
  EXPECT_LT(samples * 0.1, 31.0);
}

TEST(JointKf, RotationLogAndExpAreInverse) {
  const Vec3 vs[] = {{0, 0, 0}, {1e-8, 0, 0}, {0.3, -0.2, 0.1}, {0, 3.0, 0}, {0, 0, std::numbers::pi - 1e-9},
                     {2.0, 1.0, -1.5}};
  for (const Vec3& v : vs) {
    const Mat3 r = kf::rotation_exp(v);
    const Vec3 back = kf::rotation_log(r);
    EXPECT_NEAR((kf::rotation_exp(back) - r).norm(), 0, 1e-6) << v.transpose();
    if (v.norm() < 3.1) {
      EXPECT_NEAR((back - v).norm(), 0, 1e-9) << v.transpose();
    }
  }
  EXPECT_NEAR((kf::quat_xyzw_to_matrix({0, 0, 2, 2}) - kf::rotation_exp(Vec3(0, 0, std::numbers::pi / 2))).norm(), 0, 1e-12);
  EXPECT_NEAR((kf::quat_wxyz_to_matrix({2, 0, 0, 2}) - kf::quat_xyzw_to_matrix({0, 0, 2, 2})).norm(), 0, 1e-12);
}

}  // namespace
