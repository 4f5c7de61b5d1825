// One finger's chain out of a hand URDF: its errors, forward kinematics against finite
// differences, the body-rate model, and the pinch-event detector.
#include <cmath>
#include <random>
#include <string>

#include <Eigen/LU>
#include <gtest/gtest.h>

#include "tovi_sdk/algorithms/finger_chain.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"

namespace {

namespace fc = tovi_sdk::algorithms::finger_chain;
namespace hm = tovi_sdk::devices::tovi_glove::hand_model;
using fc::Mat3;
using fc::Vec3;

std::string left_urdf() { return std::string(hm::builtin_hand_urdf(hm::HandSide::Left)); }

std::string replace_once(std::string s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

Vec3 vee(const Mat3& m) { return {m(2, 1) - m(1, 2), m(0, 2) - m(2, 0), m(1, 0) - m(0, 1)}; }

TEST(FingerChain, BuiltInModelsGiveEveryFingerWithItsDistalQuantities) {
  for (auto side : {hm::HandSide::Left, hm::HandSide::Right}) {
    const std::string urdf(hm::builtin_hand_urdf(side));
    for (std::size_t f = 0; f < 5; ++f) {
      auto chain = fc::build_finger_chain(urdf, fc::kFingerNames[f]);
      ASSERT_TRUE(chain) << fc::kFingerNames[f] << ": " << chain.error();
      EXPECT_EQ(chain->dof, f == 0 ? 5u : 4u);
      EXPECT_EQ(chain->joints.size(), chain->origins.size());
      ASSERT_TRUE(chain->emf_rotation && chain->emf_offset);
      EXPECT_NEAR((*chain->emf_rotation * chain->emf_rotation->transpose() - Mat3::Identity()).norm(), 0, 1e-12);
      EXPECT_GT(chain->distal_to_tip_offset.norm(), 0.005);
      EXPECT_NEAR(chain->distal_to_coil_rotation.determinant(), 1.0, 1e-12);
    }
  }
  auto index = fc::build_finger_chain(left_urdf(), "index");
  ASSERT_TRUE(index);
  EXPECT_NEAR(index->distal_to_tip_offset.z(), -0.0243329224, 1e-12);
  EXPECT_NEAR((*index->emf_offset - Vec3(0.0069324460, 0.0510058192, -0.0567050507)).norm(), 0, 1e-12);
}

TEST(FingerChain, BuildErrorsNameWhatIsWrong) {
  const std::string base = left_urdf();
  std::string swapped = replace_once(base, "name=\"thumb_cmc_rot\"", "name=\"tmp_swap\"");
  swapped = replace_once(swapped, "name=\"thumb_cmc_flex\"", "name=\"thumb_cmc_rot\"");
  swapped = replace_once(swapped, "name=\"tmp_swap\"", "name=\"thumb_cmc_flex\"");
  const std::string thumb_list = R"(["thumb_cmc_rot", "thumb_cmc_flex", "thumb_cmc_abd", "thumb_mcp", "thumb_ip"])";
  const std::string pip = "<joint name=\"index_finger_pip\" type=\"revolute\">";
  const std::string tip = "<parent link=\"index_finger_distal\"/>\n    <child link=\"index_finger_tip\"/>";
  const struct {
    std::string urdf, finger, error;
  } cases[] = {
      {base, "Index", "unknown finger Index"},
      {base, "index_finger", "unknown finger index_finger"},
      {"<robot", "thumb", ""},  // parse error: prefix checked below
      {swapped, "thumb",
       "thumb: joints [\"thumb_cmc_flex\", \"thumb_cmc_rot\", \"thumb_cmc_abd\", \"thumb_mcp\", \"thumb_ip\"], expected " +
           thumb_list},
      {replace_once(base, pip, "<joint name=\"index_finger_pip\" type=\"prismatic\">"), "index",
       "index: unsupported joint type Prismatic (index_finger_pip)"},
      {replace_once(base, tip, "<parent link=\"index_finger_middle\"/>\n    <child link=\"index_finger_tip\"/>"), "index",
       "index: missing index_finger_tip_fixed"},
      {replace_once(base, "<parent link=\"index_finger_tip\"/>\n    <child link=\"index_rx_coil\"/>",
                    "<parent link=\"index_finger_distal\"/>\n    <child link=\"index_rx_coil\"/>"),
       "index", "index: missing index_rx_coil_fixed"},
      {replace_once(base, "<parent link=\"wrist\"/>\n    <child link=\"pinky_metacarpal\"/>",
                    "<parent link=\"hand_root\"/>\n    <child link=\"pinky_metacarpal\"/>"),
       "pinky", "pinky: chain root is hand_root, expected wrist"},
  };
  for (const auto& c : cases) {
    auto chain = fc::build_finger_chain(c.urdf, c.finger);
    ASSERT_FALSE(chain) << c.finger;
    if (c.error.empty())
      EXPECT_EQ(chain.error().rfind("urdf parse: ", 0), 0u) << chain.error();
    else
      EXPECT_EQ(chain.error(), c.error);
  }
}

TEST(FingerChain, LoopInTheJointsStopsTheWalk) {
  // Two links each the child of the other: the walk from the distal link never reaches a root.
  std::string urdf = "<robot name=\"r\"><link name=\"wrist\"/><link name=\"index_finger_distal\"/><link name=\"a\"/>";
  urdf += "<joint name=\"j1\" type=\"fixed\"><parent link=\"a\"/><child link=\"index_finger_distal\"/></joint>";
  urdf += "<joint name=\"j2\" type=\"fixed\"><parent link=\"index_finger_distal\"/><child link=\"a\"/></joint>";
  urdf += "</robot>";
  auto chain = fc::build_finger_chain(urdf, "index");
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error(), "index: chain loop");
}

TEST(FingerChain, WithoutTransmitterJointTheChainBuildsWithoutIt) {
  const std::string base = left_urdf();
  const std::string urdf = replace_once(base, "<parent link=\"wrist\"/>\n    <child link=\"emf_tx_base\"/>",
                                        "<parent link=\"wrist\"/>\n    <child link=\"emf_tx_elsewhere\"/>");
  const std::string with_link = replace_once(urdf, "<link name=\"emf_tx_base\">", "<link name=\"emf_tx_elsewhere\">");
  auto chain = fc::build_finger_chain(with_link, "middle");
  ASSERT_TRUE(chain) << chain.error();
  EXPECT_FALSE(chain->emf_rotation);
  EXPECT_FALSE(chain->emf_offset);
}

TEST(FingerChain, JacobianAndBodyRateMatchFiniteDifferences) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.2, 1.2);
  for (std::size_t f = 0; f < 5; ++f) {
    auto chain = fc::build_finger_chain(left_urdf(), fc::kFingerNames[f]);
    ASSERT_TRUE(chain);
    const std::size_t n = chain->dof;
    // At zero angles each movable joint's column is perpendicular to its axis in the wrist frame.
    std::array<double, 5> zero{};
    auto at_zero = fc::finger_fk_with_jacobian(*chain, zero);
    for (int trial = 0; trial < 4; ++trial) {
      std::array<double, 5> q{}, v{};
      for (std::size_t i = 0; i < n; ++i) q[i] = trial == 0 ? 0.0 : u(rng), v[i] = u(rng);
      auto fk = fc::finger_fk_with_jacobian(*chain, q);
      ASSERT_EQ(fk.jacobian.cols(), static_cast<Eigen::Index>(n));
      auto orient = fc::finger_orientation_and_rate(*chain, q, v);
      EXPECT_NEAR((fc::distal_orientation(*chain, q) - orient.r).norm(), 0, 1e-15);
      const double h = 1e-6;
      Vec3 w_sum = Vec3::Zero();
      for (std::size_t i = 0; i < n; ++i) {
        auto qp = q, qm = q;
        qp[i] += h, qm[i] -= h;
        const Vec3 dtip = (fc::finger_fk_with_jacobian(*chain, qp).tip - fc::finger_fk_with_jacobian(*chain, qm).tip) / (2 * h);
        EXPECT_NEAR((dtip - fk.jacobian.col(static_cast<Eigen::Index>(i))).norm(), 0, 1e-8) << f << "/" << i;
        const Mat3 dr = (fc::distal_orientation(*chain, qp) - fc::distal_orientation(*chain, qm)) / (2 * h);
        const Vec3 col = fc::finger_rate_column(*chain, i, q);
        EXPECT_NEAR((0.5 * vee(orient.r.transpose() * dr) - col).norm(), 0, 1e-7) << f << "/" << i;
        w_sum += col * v[i];
      }
      EXPECT_NEAR((w_sum - orient.w).norm(), 0, 1e-12);
    }
    // Tip at zero angles: the chain's origins composed with their rotations, then the tip offset.
    Mat3 r = Mat3::Identity();
    Vec3 p = Vec3::Zero();
    for (std::size_t i = 0; i < chain->joints.size(); ++i) p += r * chain->origins[i], r = r * chain->joints[i].origin_rotation;
    EXPECT_NEAR((at_zero.tip - (p + r * chain->distal_to_tip_offset)).norm(), 0, 1e-12);
  }
}

TEST(FingerChain, TwoAxisModelAndOrientationModelAgreeWithTheirDefinitions) {
  fc::TwoAxisModel m;
  m.r0 = fc::rpy_matrix({0.1, -0.2, 0.3});
  m.b = Vec3(1, 0, 0);
  m.a = Vec3(0, 0, 1);
  auto o = fc::two_axis_finger_model(m, 0.4, -0.7, 2.0, 3.0);
  EXPECT_NEAR((o.r - m.r0 * fc::axis_angle(m.a, 0.4) * fc::axis_angle(m.b, -0.7)).norm(), 0, 1e-15);
  // The body rate of R(t) = R0·Rot(a, 2t + 0.4)·Rot(b, 3t - 0.7) at t = 0, by differences.
  const double h = 1e-6;
  auto rp = fc::two_axis_finger_model(m, 0.4 + 2 * h, -0.7 + 3 * h, 0, 0).r;
  auto rm = fc::two_axis_finger_model(m, 0.4 - 2 * h, -0.7 - 3 * h, 0, 0).r;
  EXPECT_NEAR((0.5 * vee(o.r.transpose() * (rp - rm) / (2 * h)) - o.w).norm(), 0, 1e-7);

  auto chain = fc::build_finger_chain(left_urdf(), "ring");
  ASSERT_TRUE(chain);
  Eigen::MatrixXd a(4, 2);
  a << 1, 0, 0, 1, 0.5, 0, 0.25, 0;  // flexion drives pip and dip
  auto model = fc::finger_orientation_model(*chain, a, std::nullopt);
  const std::array<double, 2> x{0.3, -0.1}, v{1.0, 0.5};
  const std::array<double, 4> q{0.3, -0.1, 0.15, 0.075}, qv{1.0, 0.5, 0.5, 0.25};
  auto got = model(x, v);
  auto want = fc::finger_orientation_and_rate(*chain, q, qv);
  EXPECT_NEAR((got.r - want.r).norm(), 0, 1e-15);
  EXPECT_NEAR((got.w - want.w).norm(), 0, 1e-15);
  auto two = fc::finger_orientation_model(*chain, a, m)(x, v);
  EXPECT_NEAR((two.r - fc::two_axis_finger_model(m, 0.3, -0.1, 1.0, 0.5).r).norm(), 0, 1e-15);
}

// Chains whose tips sit where the test puts them (one fixed joint, then the movable ones at
// zero offset), so each call can place the fingertips directly.
fc::HandChains hand_with_tips(const std::array<Vec3, 5>& tips) {
  fc::HandChains chains;
  for (std::size_t f = 0; f < 5; ++f) {
    chains[f].dof = f == 0 ? 5 : 4;
    chains[f].joints.push_back({});
    chains[f].origins.push_back(tips[f]);
    for (std::size_t i = 0; i < chains[f].dof; ++i) {
      chains[f].joints.push_back({Mat3::Identity(), true, Vec3::UnitX()});
      chains[f].origins.push_back(Vec3::Zero());
    }
  }
  return chains;
}

// Thumb at the origin; index at `index_mm`, middle at `middle_mm` along x, the others far.
fc::HandChains hand(double index_mm, double middle_mm) {
  return hand_with_tips({Vec3::Zero(), Vec3(index_mm / 1000, 0, 0), Vec3(0, middle_mm / 1000, 0), Vec3(0, 0, 0.08),
                         Vec3(0, 0, -0.08)});
}

TEST(DetectPinch, OneEventPerClosingAndReArmingAfterSeparation) {
  const fc::HandAngles angles{};
  fc::PinchDetector s;
  const struct {
    double t, conf, index_mm;
    bool fired;
  } steps[] = {
      {0.00, 0.9, 20, false}, {0.29, 0.9, 20, false}, {0.31, 0.9, 20, true},  {0.50, 0.9, 30, false},
      {0.60, 0.9, 36, false}, {0.70, 0.9, 20, false}, {1.00, 0.9, 20, true},  {1.10, 0.9, 50, false},
      // a candidate drops when the thumb's confidence falls, and starts again later
      {1.20, 0.9, 20, false}, {1.40, 0.8, 20, false}, {1.45, 0.9, 20, false}, {1.70, 0.9, 20, false},
      {1.75, 0.9, 20, true},
  };
  for (const auto& st : steps) {
    auto e = fc::detect_pinch(s, st.t, st.conf, hand(st.index_mm, 60), angles);
    EXPECT_EQ(e.fired, st.fired) << "t=" << st.t;
    if (e.fired) {
      EXPECT_EQ(e.finger, 0u);
    }
  }
  EXPECT_EQ(s.counts[1], 3u);
  EXPECT_EQ(s.counts[2], 0u);
}

TEST(DetectPinch, EqualDistancesGoToTheLowerFingerAndAChangeOfFingerRestarts) {
  const fc::HandAngles angles{};
  fc::PinchDetector s;
  EXPECT_FALSE(fc::detect_pinch(s, 0.0, 0.95, hand(20, 20), angles).fired);
  EXPECT_EQ(s.finger, 1u);
  // The middle finger becomes the nearer one: the candidate drops; the next call starts it anew.
  EXPECT_FALSE(fc::detect_pinch(s, 0.2, 0.95, hand(22, 21), angles).fired);
  EXPECT_EQ(s.finger, 2u);
  EXPECT_FALSE(fc::detect_pinch(s, 0.45, 0.95, hand(22, 21), angles).fired);
  auto e = fc::detect_pinch(s, 0.5, 0.95, hand(22, 21), angles);
  EXPECT_TRUE(e.fired);
  EXPECT_EQ(e.finger, 1u);
  EXPECT_EQ(s.counts[2], 1u);
  // Non-finite tips never fire.
  fc::PinchDetector n;
  for (double t : {0.0, 0.5, 1.0}) EXPECT_FALSE(fc::detect_pinch(n, t, 0.9, hand(NAN, NAN), angles).fired);
}

TEST(MotionLatch, LatchesOnlyFromZeroAtTheThreshold) {
  const struct {
    std::uint8_t before;
    Vec3 v;
    std::uint8_t after;
  } cases[] = {{0, {0.3, 0, 0}, 2}, {0, {0.2, 0.2, 0.2}, 2}, {0, {0.299, 0, 0}, 0}, {1, {1, 1, 1}, 1}, {2, {0, 0, 0}, 2},
               {0, {NAN, 0, 0}, 0}};
  for (const auto& c : cases) {
    std::uint8_t l = c.before;
    fc::motion_latch(l, c.v);
    EXPECT_EQ(l, c.after) << c.v.transpose();
  }
}

}  // namespace
