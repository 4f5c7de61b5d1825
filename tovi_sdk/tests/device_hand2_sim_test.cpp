// The simulated second-generation hand as the library sees it: its resources, state and knobs.
#include "hand2_fixture.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_sdk/devices/tovi_hand_2/control.hpp"

namespace mgr_test {
namespace {

namespace h2 = tovi_sdk::devices::tovi_hand_2;
namespace msg = tovi_core::link::msg;

using Hand2Sim = Hand2Fixture;

TEST_F(Hand2Sim, ModeChangeLandsInTheDeviceStateAndReadsBack) {
  tovi_sim::Hand2Sim hand(fresh());
  auto view = h2::hand_2_joint_entries(connect_hand(hand));
  auto mode = h2::hand_2_get_control_mode(view);
  ASSERT_TRUE(mode) << mode.error().to_string();
  EXPECT_EQ(*mode, 1);
  ASSERT_TRUE(h2::hand_2_set_control_mode(view, std::vector<std::uint8_t>(20, 2)));
  for (auto m : hand.modes()) EXPECT_EQ(m, 2);
  EXPECT_EQ(*h2::hand_2_get_control_mode(view), 2);
}

TEST_F(Hand2Sim, OfflineJointsAndFingertipsShowInCountsAndPresence) {
  tovi_sim::Hand2Sim hand(fresh());
  hand.knobs([](auto& k) {
    k.offline_joints = {3, 7};
    k.offline_fingertips = {1};
  });
  auto view = h2::hand_2_joint_entries(connect_hand(hand));
  auto count = h2::hand_2_online_joints_count(view);
  ASSERT_TRUE(count) << count.error().to_string();
  EXPECT_EQ(*count, 18u);
  auto tips = h2::hand_2_fingertip_online(view);
  ASSERT_TRUE(tips);
  EXPECT_EQ(*tips, (std::array<bool, 5>{true, false, true, true, true}));
  auto code = h2::hand_2_get_joint_error_code(view, 7);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().to_string(), "sdk error: " + code.error().sdk->to_string());
  EXPECT_EQ(code.error().sdk->kind, SdkErrorKind::NodeOffline);
}

TEST_F(Hand2Sim, JointCommandFramesArriveDecoded) {
  tovi_sim::Hand2Sim hand(fresh());
  auto view = h2::hand_2_joint_entries(connect_hand(hand));
  auto pub = h2::hand_2_open_joint_command_publisher(view);
  ASSERT_TRUE(pub) << pub.error().to_string();
  std::array<h2::JointCommand, 20> cmd{};
  cmd[12].velocity = 0.5F;
  cmd[19].effort = -1.25F;
  ASSERT_TRUE(h2::hand_2_send_joint_command(*pub, cmd));
  ASSERT_TRUE(h2::hand_2_send_joint_command(*pub, cmd));
  ASSERT_TRUE(wait_until([&] { return hand.joint_commands().size() == 2; }, 2s));
  const auto frames = hand.joint_commands();
  EXPECT_EQ(frames[0].seq, 0u);
  EXPECT_EQ(frames[1].seq, 1u);
  EXPECT_EQ(frames[1].joints[12].velocity, 0.5F);
  EXPECT_EQ(frames[1].joints[19].effort, -1.25F);
}

}  // namespace
}  // namespace mgr_test
