// A finger coasting on its IMU filter follows the hand: the simulated glove's IMUs ride on the
// scripted hand through the mounts the filters read, so when the index finger's EMF confidence
// drops to 0.5 its fused angles (state 1) stay with the script.
#include <algorithm>
#include <atomic>
#include <cmath>

#include <gtest/gtest.h>

#include "devices_glove_fixture.hpp"
#include "tovi_core/schemas/generated/fused_hand_joint_angles.hpp"
#include "tovi_sdk/algorithms/finger_chain.hpp"
#include "tovi_sdk/algorithms/joint_kf.hpp"
#include "tovi_sdk/devices/tovi_glove/imu_mount.hpp"

namespace {

using namespace glove_test;
using tovi_core::schemas::generated::fused_hand_joint_angles::FusedHandJointAngles;
namespace fc = tovi_sdk::algorithms::finger_chain;
namespace im = tovi_sdk::devices::tovi_glove::imu_mount;
using Mat3 = Eigen::Matrix3d;

Mat3 matrix(const std::array<double, 9>& v) { return tovi_sdk::algorithms::joint_kf::mat3_row_major(v); }
std::array<double, 9> values(const Mat3& m) {
  return {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2)};
}

TEST(GloveCoast, AFingerAtHalfConfidenceCoastsWithinFiveDegreesOfTheScriptForOneSecond) {
  using tovi_sdk::devices::tovi_glove::HandSide;
  auto emf = emf_script(false);
  emf.clock_from_stamp = true;
  // The drop lasts 2 s (260 frames) and starts 1 s after the test has taken 100 fused frames: by
  // then the finger's IMU filter is running and aligned, however long the streams took to start
  // on a loaded host.
  constexpr std::uint64_t kDropFrames = 260, kDropLead = 130;
  std::atomic<std::uint64_t> latest_frame{0}, drop_from{UINT64_MAX};
  emf.confidence = [&](int finger, std::uint64_t n) {
    latest_frame.store(n);
    const std::uint64_t from = drop_from.load();
    return finger == 1 && n >= from && n - from < kDropFrames ? 0.5 : 1.0;
  };
  auto script = side_script(false);
  script.imu_follows = emf;
  // Half the glove's rate: the simulator works out every sample of its six IMUs from the scripted
  // hand, and at 800 a second a busy machine leaves it (and the replies it owes) seconds behind.
  script.imu_rate_hz = 400;

  // The filters' mounts: the left defaults' r_dh_imu as the bone <- IMU rotation, and an
  // r_rx_imu that agrees with it through the hand model's bone-to-coil rotation.
  const auto defaults = tovi_sdk::params::SdkParamStore::new_empty("COASTDEFAULTS", 1, "");
  Mat3 m1;
  m1 << 0, 0, -1, 0, -1, 0, -1, 0, 0;
  std::array<std::array<double, 9>, 5> rx{};
  for (std::size_t f = 0; f < 5; ++f) {
    const std::string name(fc::kFingerNames[f]);
    const auto dh = im::read_imu_mount_param(*defaults, HandSide::Left, name + ".r_dh_imu");
    ASSERT_TRUE(dh);
    const Mat3 mount = m1 * matrix(*dh);
    const auto chain = fc::build_finger_chain(emf.urdf, name);
    ASSERT_TRUE(chain) << chain.error();
    script.imu_bone_mounts[f] = values(mount);
    rx[f] = values(chain->distal_to_coil_rotation.transpose() * mount);
  }
  script.palm_mount = *im::read_imu_mount_param(*defaults, HandSide::Left, "palm.b_palm_planted");

  SimGlove g(script, emf);
  for (std::size_t f = 0; f < 5; ++f) {
    im::Matrix3 m{};
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) m[i][k] = rx[f][3 * i + k];
    ASSERT_TRUE(g.store->set("imu_mount." + std::string(fc::kFingerNames[f]) + ".r_rx_imu", im::matrix3_to_param_value(m)));
  }
  auto sub = g.subscribe("synthesized/hand_joint_angles");
  ASSERT_TRUE(sub) << sub.error().to_string();

  std::optional<std::uint64_t> coast_start_us;
  double worst_deg = 0.0, coasted_s = 0.0;
  bool was_emf = false;
  for (int i = 0; i < 1200; ++i) {
    auto m = next_as<FusedHandJointAngles>(sub->receiver, 3000ms);
    if (i == 100) drop_from.store(latest_frame.load() + kDropLead);
    const auto& f = m.fingers[1];
    was_emf = was_emf || f.state == 0;
    if (f.state != 1) {
      if (coast_start_us) break;  // the coasting is over
      continue;
    }
    if (!coast_start_us) coast_start_us = m.header.timestamp_us;
    const double since = static_cast<double>(m.header.timestamp_us - *coast_start_us) * 1e-6;
    // A frame may be missing on a busy host: a coasting frame past the second still shows the
    // coast lasted that long.
    coasted_s = since;
    if (since > 1.0) break;
    const auto truth = tovi_sim::glove_emf_truth_at(emf, static_cast<double>(m.header.timestamp_us) * 1e-6);
    for (std::size_t j = 0; j < 4; ++j) worst_deg = std::max(worst_deg, std::abs(f.angles[j] - truth.angles[5 + j]) * 180 / M_PI);
  }
  EXPECT_TRUE(was_emf) << "the index finger never followed its EMF angles";
  ASSERT_TRUE(coast_start_us) << "the index finger never coasted";
  EXPECT_GE(coasted_s, 0.99);
  EXPECT_LT(worst_deg, 5.0);
  g.hub->release_subscription(g.dev.name, "synthesized/hand_joint_angles", sub->closed);
}

}  // namespace
