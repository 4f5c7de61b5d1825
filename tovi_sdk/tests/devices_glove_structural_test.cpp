// emf_poses_structural: start errors, which poses move and by how much.
#include "devices_glove_fixture.hpp"
#include "tovi_core/schemas/generated/emf_spatial_calibration_data.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/structural.hpp"
#include "tovi_sim/log_capture.hpp"

using namespace glove_test;

namespace {

using tovi_core::schemas::generated::emf_pose_array::EmfPoseArray;
using tovi_core::schemas::generated::emf_spatial_calibration_data::EmfSpatialCalibrationData;
using tovi_core::schemas::generated::emf_spatial_channel::EmfSpatialChannel;
using tovi_sdk::devices::tovi_glove::HandSide;

// Both correction matrices are the identity, so the transmitter offset is the one thing that can
// move a pose. A test that needs a receiver offset sets `rx_center_offset_m` afterwards.
EmfSpatialChannel channel(std::uint8_t id, std::array<float, 3> tx_offset) {
  EmfSpatialChannel c;
  c.rx_id = id;
  c.runtime.rx_full_correction_matrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  c.runtime.tx_full_correction_matrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  c.runtime.tx_center_offset_m = tx_offset;
  return c;
}

// Only model 1 starts the handler in these tests; another id is reported back, as in
// UnsupportedModel(2).
std::vector<std::uint8_t> spatial_bytes(std::uint16_t model, std::vector<EmfSpatialChannel> ch) {
  EmfSpatialCalibrationData d;
  d.model_id = model;
  d.channels = std::move(ch);
  return tovi_core::codec::to_postcard(d);
}

// The orientation keeps its default, which the handler treats as no rotation, so the expected
// shifts below can be plain constants. Pose 0 has x = 0, so its x after the move is exactly the
// offset.
EmfPoseArray poses(std::size_t n, float confidence = 1) {
  EmfPoseArray a;
  a.header.seq = 4;
  a.header.frame_id = "l_hand_emf_tx";
  for (std::size_t i = 0; i < n; ++i) {
    tovi_core::schemas::generated::emf_pose::EmfPose p;
    p.pose.position = {0.1f * i, 0.2f, 0.3f};
    p.confidence = confidence;
    a.poses.push_back(p);
  }
  return a;
}

TEST(GloveEmfStructural, UnusableSpatialCalibrationFailsTheStartNamingWhy) {
  // `bytes` is optional so that a missing key and a key with bad bytes stay two different
  // failures: nullopt leaves the entry out of the dependencies, {0xFF} puts in one that can't be
  // decoded.
  struct Case {
    std::optional<std::vector<std::uint8_t>> bytes;
    const char* why;
  } cases[] = {{std::nullopt, "NotProvided"},
               {std::vector<std::uint8_t>{0xFF}, "Undecodable"},
               {spatial_bytes(2, {channel(0, {})}), "UnsupportedModel(2)"},
               {spatial_bytes(1, {}), "Empty"}};
  auto store = tovi_sdk::params::SdkParamStore::new_empty(unique_name("st"), 1, "");
  for (const auto& c : cases) {
    sh::DepParams deps{{"hand_side", text_bytes("left")}};
    if (c.bytes) deps["emf_spatial_calib_data"] = *c.bytes;
    auto r = gh::spawn_emf_poses_structural_handler(tovi_core::rt::broadcast::channel<sh::RawSample>(4).second, store,
                                                    deps, sh::hub_runtime());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), fmt::format("Dependency not met for virtual resource 'emf_poses_structural': missing "
                                                 "'emf_spatial_calib_data ({})'",
                                                 c.why));
  }
}

// Finger 0 has two records and the first one counts: a shift by 9 would show in the position
// check, and the log speaks of 2 fingers, not 3 records.
TEST(GloveEmfStructural, OnlyValidPosesWithARecordMove) {
  tovi_sim::LogCapture logs;
  auto store = tovi_sdk::params::SdkParamStore::new_empty(unique_name("st"), 1, "");
  sh::DepParams deps{{"hand_side", text_bytes("left")},
                     {"emf_spatial_calib_data",
                      spatial_bytes(1, {channel(0, {0.01f, 0.02f, 0.03f}), channel(3, {0.01f, 0.02f, 0.03f}),
                                        channel(0, {9, 9, 9})})}};
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(16);
  auto out = gh::spawn_emf_poses_structural_handler(std::move(rx), store, deps, sh::hub_runtime());
  ASSERT_TRUE(out);
  EXPECT_TRUE(logs.contains("emf_poses_structural: structural-origin poses on 2/5 fingers (model_id=1)"));
  auto send = [&sender = tx](const EmfPoseArray& a) {
    ASSERT_TRUE(sender.send(std::make_shared<const std::vector<std::uint8_t>>(tovi_core::codec::to_postcard(a))));
  };
  // Identity orientation, Left, no rx offset: moved by (tx, tz, -ty) = (0.01, 0.03, -0.02).
  const auto in = poses(5);
  send(in);
  auto got = next_as<EmfPoseArray>(*out);
  EXPECT_EQ(got.header, in.header);
  for (std::size_t i = 0; i < 5; ++i) {
    auto want = in.poses[i].pose.position;
    // Finger 3 goes from (0.3, 0.2, 0.3) to (0.31, 0.23, 0.28); fingers 1, 2 and 4 have no record
    // and must come back unchanged.
    if (i == 0 || i == 3) want = {want[0] + 0.01f, want[1] + 0.03f, want[2] - 0.02f};
    EXPECT_EQ(got.poses[i].pose.position, want) << i;
  }
  // Infinity is in the list because a bare `confidence > 0` would let it through; a pose moves
  // only when its confidence is both finite and positive. An unmoved pose is still published.
  for (float bad : {0.0f, -1.0f, NAN, INFINITY}) {
    send(poses(5, bad));
    got = next_as<EmfPoseArray>(*out);
    EXPECT_EQ(got.poses[0].pose.position, poses(5).poses[0].pose.position) << bad;
  }
  // A NaN coordinate stays in its own pose: finger 3 passes through and finger 0 is still moved.
  auto nan_pos = poses(5);
  nan_pos.poses[3].pose.position[2] = NAN;
  send(nan_pos);
  got = next_as<EmfPoseArray>(*out);
  EXPECT_TRUE(std::isnan(got.poses[3].pose.position[2]));
  EXPECT_EQ(got.poses[0].pose.position[0], 0.01f);
  // Three poses leave the record of finger 3 without a pose, and seven poses leave two without a
  // finger. Neither may change the number of poses that come out.
  send(poses(3));
  EXPECT_EQ(next_as<EmfPoseArray>(*out).poses.size(), 3u);
  auto seven = poses(7);
  send(seven);
  got = next_as<EmfPoseArray>(*out);
  ASSERT_EQ(got.poses.size(), 7u);
  EXPECT_EQ(got.poses[6].pose.position, seven.poses[6].pose.position);
}

TEST(GloveEmfStructural, RightHandOffsetTurnsWithTheCoil) {
  auto c = channel(0, {0.01f, 0.02f, 0.03f});
  // With rx = (0.004, 0, 0), C·S·C·rx is (-0.004, 0, 0), and subtracting it gives d.x = 0.014. The
  // result is then (-d.x, -d.z, -d.y).
  c.runtime.rx_center_offset_m = {0.004f, 0.0f, 0.0f};
  // Right, identity: S·A·B·(tx - C·S·C·rx) with C·S·C = diag(-1, 1, -1): d = (0.014, 0.02, 0.03).
  const auto off = gh::structural_offset(c.runtime, {0, 0, 0, 1}, HandSide::Right);
  EXPECT_NEAR(off[0], -0.014f, 1e-7);
  EXPECT_NEAR(off[1], -0.03f, 1e-7);
  EXPECT_NEAR(off[2], -0.02f, 1e-7);
  // A zero quaternion counts as the identity.
  EXPECT_EQ(gh::structural_offset(c.runtime, {0, 0, 0, 0}, HandSide::Right), off);
}

TEST(GloveEmfStructural, OnTheHubBehindEmfPoses) {
  auto emf = emf_script(true);
  // Set before the glove is built from the script, since the topic can't start without spatial
  // calibration data.
  emf.spatial = true;
  SimGlove g(side_script(true), emf);
  auto sub = g.subscribe("emf_poses_structural");
  ASSERT_TRUE(sub) << sub.error().to_string();
  const auto msg = next_as<EmfPoseArray>(sub->receiver);
  EXPECT_EQ(msg.poses.size(), 5u);
  EXPECT_EQ(msg.header.frame_id, "r_hand_emf_tx");
  g.hub->release_subscription(g.dev.name, "emf_poses_structural", sub->closed);
}

}  // namespace
