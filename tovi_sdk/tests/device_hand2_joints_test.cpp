// The second-generation hand's joint model and commands against the simulated hand on 127.0.0.1.
#include <cmath>
#include <limits>

#include "hand2_fixture.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_sdk/devices/tovi_hand_2/joints.hpp"

namespace mgr_test {
namespace {

namespace h2 = tovi_sdk::devices::tovi_hand_2;
namespace msg = tovi_core::link::msg;
using H2Kind = h2::Hand2Error::Kind;
// The SETs the hand served, in arrival order.
std::vector<tovi_sim::SimRequest> sets(tovi_sim::Hand2Sim& hand) {
  // Covers the hand's whole life so far, not just the latest call. A test that issues several
  // commands has to count cumulatively or filter by path.
  std::vector<tovi_sim::SimRequest> out;
  for (auto& r : hand.device().requests()) {
    if (r.msg_type == msg::SET_REQ) out.push_back(r);
  }
  return out;
}

// Joints that are not named stay 0, meaning not selected. Indexes must be below 20, as the write
// into the vector is unchecked.
std::vector<std::uint8_t> mask_of(std::initializer_list<std::pair<std::size_t, std::uint8_t>> sel) {
  std::vector<std::uint8_t> m(20, 0);
  for (auto [i, b] : sel) m[i] = b;
  return m;
}

// Each finger takes five node ids but has four joints, so nid = index + index / 4 + 1 and index 7
// becomes 9. The fifth id of a finger, such as 5, 10 or 25, is no joint, and 0 and anything above
// 25 lie outside the hand; all of these map to nothing.
TEST(Hand2Joints, LabelsAndNodeIdsMapBothWays) {
  EXPECT_EQ(h2::joint_label(0), "thumb/S1");
  EXPECT_EQ(h2::joint_label(7), "index/S4");
  EXPECT_EQ(h2::joint_label(19), "pinky/S4");
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(h2::nid_to_joint_index(h2::joint_index_to_nid(i)), i) << i;
  EXPECT_EQ(h2::joint_index_to_nid(7), 9);
  for (std::uint32_t nid : {0u, 5u, 10u, 25u, 26u, 1000u}) EXPECT_FALSE(h2::nid_to_joint_index(nid)) << nid;
}

TEST(Hand2Joints, ErrorTextsKeepTheirOrderAndFields) {
  // Sdk's number depends on the kinds declared before it, so adding or removing one ahead of it
  // fails here.
  EXPECT_EQ(static_cast<int>(H2Kind::Sdk), 18);
  // The two numbers of an error are shared slots whose meaning depends on the kind: 2 and 1 read
  // as written and read back, 2 and 5 as failed and total. The collected strings "a" and "b" do
  // not appear in the text.
  const std::pair<h2::Hand2Error, std::string> cases[] = {
      {h2::Hand2Error::invalid_joint_index(20), "invalid joint index: 20 (valid: 0..=19)"},
      {h2::Hand2Error::not_uniform("control_mode", "joint 3 differs"),
       "control_mode is not uniform across the 20 joints: joint 3 differs"},
      {h2::Hand2Error{H2Kind::DeviceModeVerifyFailed, {}, {}, 2, 1}, "device_mode verify failed: wrote 2, read back 1"},
      {h2::Hand2Error{H2Kind::PartialFailure, {}, {}, 2, 5, {"a", "b"}}, "partial failure: 2 of 5 operations failed"},
      {h2::Hand2Error::of(H2Kind::TactileNodeOffline, "index"),
       "tactile node offline: index (node not on the bus; check that the fingertip module is connected)"},
      {h2::Hand2Error::from(tovi_sdk::SdkError::disconnected()),
       "sdk error: " + tovi_sdk::SdkError::disconnected().to_string()},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(e.to_string(), want);
}

using Hand2JointsTest = Hand2Fixture;

TEST_F(Hand2JointsTest, MasksAreCheckedFirstAndSelectJointsByNonZeroBytes) {
  tovi_sim::Hand2Sim hand(fresh());
  auto view = h2::hand_2_joint_entries(connect_hand(hand));
  auto short_mask = h2::set_origin_joints(view, std::vector<std::uint8_t>(19, 1));
  ASSERT_FALSE(short_mask);
  EXPECT_EQ(short_mask.error().to_string(), "invalid parameter: action mask expects 20 joints (flat-20), got 19");
  // An empty selection is a success that sends nothing. Together with the refused 19-byte mask,
  // this leaves the list of SETs empty.
  EXPECT_TRUE(h2::enable_joints(view, mask_of({})));
  EXPECT_TRUE(sets(hand).empty());

  // The 7 selects joint 3 just as a 1 would, and it does not reach the hand: both joints are sent
  // the same command. Setting writes 1 and clearing writes 2, as four little-endian bytes, in
  // joint order.
  ASSERT_TRUE(h2::set_origin_joints(view, mask_of({{0, 1}, {3, 7}})));
  ASSERT_TRUE(h2::clear_origin_joints(view, mask_of({{0, 1}, {3, 1}})));
  const auto served = sets(hand);
  ASSERT_EQ(served.size(), 4u);
  const std::pair<std::string, std::vector<std::uint8_t>> want[] = {
      {"thumb/S1/od/aux/set_origin_ctrl", {1, 0, 0, 0}},
      {"thumb/S4/od/aux/set_origin_ctrl", {1, 0, 0, 0}},
      {"thumb/S1/od/aux/set_origin_ctrl", {2, 0, 0, 0}},
      {"thumb/S4/od/aux/set_origin_ctrl", {2, 0, 0, 0}},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(served[i].path, want[i].first) << i;
    EXPECT_EQ(served[i].bytes, want[i].second) << i;
  }
}

// The two commands treat a failing joint differently. Enabling stops at thumb/S2 and leaves S3
// untouched, while disabling goes on to S3 so that one bad joint does not keep the others powered,
// and still returns the error.
TEST_F(Hand2JointsTest, DisableTriesEveryJointAndRecordsTheTimeForAnySelection) {
  tovi_sim::Hand2Sim hand(fresh());
  hand.knobs([](auto& k) { k.status = {{"thumb/S2/motor_disable", 21}, {"thumb/S2/motor_enable", 21}}; });
  auto dev = connect_hand(hand);
  auto view = h2::hand_2_joint_entries(dev);
  const auto sel = mask_of({{0, 2}, {1, 2}, {2, 2}});

  auto en = h2::enable_joints(view, sel);
  ASSERT_FALSE(en);
  EXPECT_EQ(en.error().kind, H2Kind::Sdk);
  EXPECT_EQ(sets(hand).size(), 2u);  // enable stops at the failing joint

  const auto before = std::chrono::steady_clock::now();
  auto dis = h2::disable_joints(view, sel);
  ASSERT_FALSE(dis);
  EXPECT_EQ(dis.error().kind, H2Kind::Sdk);
  std::vector<std::string> disabled;
  // The log still holds the two enable requests from above, so the disable requests are picked out
  // by the end of their path.
  for (const auto& s : sets(hand)) {
    if (s.path.ends_with("motor_disable")) disabled.push_back(s.path);
  }
  EXPECT_EQ(disabled, (std::vector<std::string>{"thumb/S1/motor_disable", "thumb/S2/motor_disable", "thumb/S3/motor_disable"}));
  {
    // The time stamp is shared state and must be read under its mutex. It is set even though one
    // joint failed and only three of the 20 were selected.
    std::lock_guard lk(dev.hand_state()->last_disable_mu);
    ASSERT_TRUE(dev.hand_state()->last_disable_at);
    EXPECT_GE(*dev.hand_state()->last_disable_at, before);
  }
}

TEST_F(Hand2JointsTest, ReadsOfHandednessAndFingertipPresence) {
  tovi_sim::Hand2Sim hand(fresh({.tactile_online = false}));
  hand.knobs([](auto& k) {
    k.handedness = 0;
    // As a varint, 0x90 0x04 is 0x10 + (4 << 7) = 0x210, which sets bits 4 and 9. Bit n stands for
    // node n + 1, so these are nodes 5 and 10, the fifth nodes of the thumb and the index finger.
    k.values["node_online"] = {0x90, 0x04};  // 0x210
  });
  auto view = h2::hand_2_joint_entries(connect_hand(hand));
  // The read itself succeeds here. A value of 0 is turned into an error because callers need a
  // definite left or right.
  auto side = h2::hand_2_get_handedness(view);
  ASSERT_FALSE(side);
  EXPECT_EQ(side.error().to_string(), "device reports no left/right side (handedness=0; 0=generic, 1=left, 2=right)");
  auto tips = h2::hand_2_fingertip_online(view);
  ASSERT_TRUE(tips) << tips.error().to_string();
  EXPECT_EQ(*tips, (std::array<bool, 5>{true, true, false, false, false}));
  auto code = h2::hand_2_get_joint_error_code(view, 20);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().kind, H2Kind::InvalidJointIndex);
}

TEST_F(Hand2JointsTest, ANonFiniteJointCommandIsRefusedWithoutUsingASequenceNumber) {
  tovi_sim::Hand2Sim hand(fresh());
  auto view = h2::hand_2_joint_entries(connect_hand(hand));
  auto pub = h2::hand_2_open_joint_command_publisher(view);
  ASSERT_TRUE(pub) << pub.error().to_string();
  std::array<h2::JointCommand, 20> cmds{};
  // One bad field in one joint refuses the whole command of 20, and the error names the joint and
  // the field.
  cmds[12].velocity = std::numeric_limits<float>::infinity();
  auto r = h2::hand_2_send_joint_command(*pub, cmds);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid parameter: joint_command joints[12].velocity must be finite (no NaN/Infinity), got inf");
  // The number must not advance on a refusal, or the hand would see a gap that looks like a lost
  // command. The corrected command therefore goes out as number 0.
  EXPECT_EQ(pub->next_seq(), 0u);
  cmds[12].velocity = 0.5f;
  ASSERT_TRUE(h2::hand_2_send_joint_command(*pub, cmds));
  EXPECT_EQ(pub->next_seq(), 1u);
  // Sending returns before the hand has necessarily received the command, so the test waits up to
  // two seconds. The first one to arrive is the corrected one, which shows that the refused
  // command was not sent.
  ASSERT_TRUE(wait_until([&] { return !hand.joint_commands().empty(); }, 2s));
  EXPECT_EQ(hand.joint_commands()[0].seq, 0u);
  EXPECT_EQ(hand.joint_commands()[0].joints[12].velocity, 0.5f);
}

}  // namespace
}  // namespace mgr_test
