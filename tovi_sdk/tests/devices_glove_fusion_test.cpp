// The hand_joint_angles fusion stage on the hub with the simulated glove: nothing is touched
// without a synthesized subscriber; with one, the glove's filters are created, the fused
// messages flow, and the glove's filters go when the last subscriber leaves.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "devices_glove_fixture.hpp"
#include "tovi_core/schemas/generated/fused_hand_joint_angles.hpp"
#include "tovi_core/schemas/generated/hand_skeleton.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/hand_stores.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/kf_shared.hpp"

namespace {

using namespace glove_test;
using tovi_core::schemas::generated::fused_hand_joint_angles::FusedHandJointAngles;
using tovi_core::schemas::generated::hand_skeleton::HandSkeleton;

// How long a subscriber waits for each message before it gives up: only a guard against a hang,
// since under wine on a busy machine the simulated glove's stream has paused for over 3 s.
constexpr auto kSampleWait = std::chrono::seconds(10);

std::size_t keys_of(const std::string& serial) {
  std::size_t n = 0;
  for (auto& k : gh::joint_kf_keys()) n += k.starts_with(serial + "|") ? 1 : 0;
  return n;
}

TEST(GloveFusion, WithoutSynthesizedSubscriberNoFilterOrEntryExists) {
  SimGlove g(side_script(true), emf_script(true));
  auto sub = g.subscribe("hand_joint_angles");
  ASSERT_TRUE(sub) << sub.error().to_string();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(recv_for(sub->receiver, kSampleWait));
  EXPECT_EQ(keys_of(g.dev.name), 0u);
  EXPECT_FALSE(gh::synthesized_joint_angles().get(g.dev.name));
  EXPECT_FALSE(gh::synthesized_skeleton().get(g.dev.name));
  EXPECT_FALSE(gh::synthesized_tip_poses().get(g.dev.name));
  g.hub->release_subscription(g.dev.name, "hand_joint_angles", sub->closed);
}

TEST(GloveFusion, SynthesizedSubscriberGetsFusedAnglesAndTheFiltersGoWithIt) {
  SimGlove g(side_script(false), emf_script(false));
  auto sub = g.subscribe("synthesized/hand_joint_angles");
  ASSERT_TRUE(sub) << sub.error().to_string();
  auto first = next_as<FusedHandJointAngles>(sub->receiver, 5000ms);
  ASSERT_EQ(first.fingers.size(), 5u);
  EXPECT_EQ(keys_of(g.dev.name), 5u);
  // The gates open once the confidence has been high for 0.4 s: every finger then follows its
  // EMF angles (state 0).
  bool all_emf = false;
  for (int i = 0; i < 400 && !all_emf; ++i) {
    auto m = next_as<FusedHandJointAngles>(sub->receiver, kSampleWait);
    all_emf = std::all_of(m.fingers.begin(), m.fingers.end(), [](const auto& f) { return f.state == 0; });
    for (const auto& f : m.fingers)
      for (double a : f.angles) ASSERT_TRUE(std::isfinite(a));
  }
  EXPECT_TRUE(all_emf);
  auto skeleton = gh::synthesized_skeleton().get(g.dev.name);
  ASSERT_TRUE(skeleton);
  EXPECT_EQ(skeleton->joints.size(), 21u);
  EXPECT_EQ(skeleton->header.frame_id, "l_wrist");
  g.hub->release_subscription(g.dev.name, "synthesized/hand_joint_angles", sub->closed);
  EXPECT_TRUE(eventually([&] { return keys_of(g.dev.name) == 0; }, 20000ms));
  EXPECT_TRUE(eventually([&] { return !gh::synthesized_joint_angles().get(g.dev.name); }, 20000ms));
}

TEST(GloveFusion, FingerLosingItsEmfCoastsOnTheFilterAndComesBackWithoutAJump) {
  auto emf = emf_script(false);
  emf.confidence = [](int finger, std::uint64_t n) { return finger == 1 && n >= 260 && n < 460 ? 0.5 : 1.0; };
  SimGlove g(side_script(false), emf);
  auto sub = g.subscribe("synthesized/hand_joint_angles");
  ASSERT_TRUE(sub) << sub.error().to_string();
  std::vector<std::uint8_t> states;
  std::optional<FusedHandJointAngles> previous;
  double biggest_change_step = 0.0;
  for (int i = 0; i < 900; ++i) {
    auto m = next_as<FusedHandJointAngles>(sub->receiver, kSampleWait);
    const std::uint8_t st = m.fingers[1].state;
    if (previous && previous->fingers[1].state != st && previous->header.seq + 1 == m.header.seq) {
      for (std::size_t j = 0; j < 5; ++j)
        biggest_change_step = std::max(biggest_change_step, std::abs(m.fingers[1].angles[j] - previous->fingers[1].angles[j]));
    }
    if (states.empty() || states.back() != st) states.push_back(st);
    if (previous && previous->header.seq > 0 && m.header.seq > 520 && st == 0 && states.size() >= 4) break;
    previous = m;
  }
  // No EMF gate yet, then EMF, then coasting on the aligned filter, then EMF again.
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[states.size() - 1], 0u);
  EXPECT_NE(std::find(states.begin(), states.end(), 1), states.end()) << "never coasted";
  EXPECT_LT(biggest_change_step, 0.05);
  g.hub->release_subscription(g.dev.name, "synthesized/hand_joint_angles", sub->closed);
}

}  // namespace
