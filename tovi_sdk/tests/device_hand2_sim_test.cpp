// The simulated second-generation hand as the library sees it: its resources, state and knobs.
#include "hand2_fixture.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_sdk/subscription/subscription.hpp"
#include "tovi_sdk/devices/tovi_hand_2/control.hpp"
#include "tovi_sdk/devices/tovi_hand_2/fingertip_image.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"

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
  // The change is checked from both ends: in the modes the simulated device holds, and by a new
  // read through the library, which gives one value for the whole hand.
  ASSERT_TRUE(h2::hand_2_set_control_mode(view, std::vector<std::uint8_t>(20, 2)));
  for (auto m : hand.modes()) EXPECT_EQ(m, 2);
  EXPECT_EQ(*h2::hand_2_get_control_mode(view), 2);
}

TEST_F(Hand2Sim, OfflineJointsAndFingertipsShowInCountsAndPresence) {
  tovi_sim::Hand2Sim hand(fresh());
  hand.knobs([](auto& k) {
    // Two silent joints leave 20 - 2 = 18 online. Fingertips are counted apart from joints and
    // listed from the thumb, so number 1 clears the second flag.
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
  // Joint 7 is one of the silent ones. The hand's error only wraps the library's error with a
  // prefix, so callers can still test for NodeOffline underneath.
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
  // All commands start at zero, and just two fields on two different joints are set, so a mix-up
  // of joints or fields in the encoding would show.
  std::array<h2::JointCommand, 20> cmd{};
  cmd[12].velocity = 0.5F;
  cmd[19].effort = -1.25F;
  ASSERT_TRUE(h2::hand_2_send_joint_command(*pub, cmd));
  // The same command is sent again to show that the publisher numbers its frames from 0 upwards.
  ASSERT_TRUE(h2::hand_2_send_joint_command(*pub, cmd));
  // Arrival at the device is not tied to the return of the send, so the test waits for both frames
  // before indexing them.
  ASSERT_TRUE(wait_until([&] { return hand.joint_commands().size() == 2; }, 2s));
  const auto frames = hand.joint_commands();
  EXPECT_EQ(frames[0].seq, 0u);
  EXPECT_EQ(frames[1].seq, 1u);
  EXPECT_EQ(frames[1].joints[12].velocity, 0.5F);
  EXPECT_EQ(frames[1].joints[19].effort, -1.25F);
}

// A JPEG: SOI, a baseline SOF0 of the given size, filler, EOI.
std::vector<std::uint8_t> jpeg(std::uint16_t w, std::uint16_t h, std::size_t filler) {
  // The size is stored high byte first, with the height before the width: 240 becomes 00 F0 and
  // 320 becomes 01 40. These 15 bytes and the 2 of the end marker add 17 to the filler length.
  std::vector<std::uint8_t> b{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, static_cast<std::uint8_t>(h >> 8),
                              static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w),
                              0x01, 0x01, 0x11, 0x00};
  // The filler contains no FF byte, so it cannot be mistaken for a marker.
  b.insert(b.end(), filler, 0x55);
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

// Polls every 2 ms without blocking. An empty result means that no image was completed within the
// limit.
std::optional<h2::FingertipImage> next_image(tovi_sdk::subscription_hub::SampleReceiver& rx, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto r = rx.try_recv();
    if (r.ok()) return tovi_core::codec::from_postcard<h2::FingertipImage>(**r).value();
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

TEST_F(Hand2Sim, FingertipImagesArriveWholeFromCutSamples) {
  tovi_sim::Hand2Sim hand(fresh());
  auto dev = connect_hand(hand);
  auto sub = dev.subscribe_untyped("fingertip/index/image");
  ASSERT_TRUE(sub) << sub.error().to_string();
  // The subscription is to the image, but what the hand streams is the raw data resource, from
  // which the library puts the images together.
  ASSERT_TRUE(hand.wait_streamed("fingertip/index/data", 2s));
  const auto small = jpeg(320, 240, 600);
  // Cut between FF and D9 of the end marker, and elsewhere.
  EXPECT_EQ(hand.emit_fingertip_image(1, small, {100, 256, small.size() - 1}, 0), 4u);
  auto img = next_image(sub->receiver, 2s);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->data, small);
  EXPECT_EQ(img->width, 320);
  EXPECT_EQ(img->height, 240);
  EXPECT_EQ(img->format, "jpeg");
  EXPECT_EQ(img->header.seq, 0u);

  // 7000 bytes cannot be held: dropped whole; the next image still comes through.
  const auto big = jpeg(64, 48, 7000 - 17);
  ASSERT_EQ(big.size(), 7000u);
  std::vector<std::size_t> cuts;
  // Cuts at 256, 512 and so on up to 6912 make 27 cuts and thus 28 samples.
  for (std::size_t at = 256; at < big.size(); at += 256) cuts.push_back(at);
  hand.emit_fingertip_image(1, big, cuts, 4);
  // Sample numbers must run on without a gap: the first image used 0 to 3 and the big one 4 to 31,
  // so this one starts at 4 + 27 + 1 = 32. The big image is then lost for its size and not for a
  // missing sample.
  hand.emit_fingertip_image(1, small, {}, 4 + static_cast<std::uint32_t>(cuts.size()) + 1);
  auto after = next_image(sub->receiver, 2s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->data, small);
  // Delivered images have their own count, separate from the sample numbers, and the dropped image
  // does not use one up.
  EXPECT_EQ(after->header.seq, 1u);
  sub->guard->close();  // the hub entry given back once
}

}  // namespace
}  // namespace mgr_test
