// The typed subscription to a device's contribution to a global topic, against simulated
// devices: path checks, the kind's global topics, and the hub's own answer passed on.
#include "hand2_fixture.hpp"
#include "tovi_sdk/device/contribution.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sdk/subscription_hub/virtual_typed.hpp"

namespace mgr_test {
namespace {

using tovi_sdk::device::device_subscribe_contribution;
using tovi_sdk::device::FrameTransforms;
using Contribution = Hand2Fixture;

TEST_F(Contribution, PathsThatAreNotContributedTopicsAreRefused) {
  tovi_sim::Hand2Sim hand(fresh());
  auto dev = connect_hand(hand);
  const struct {
    std::string path;
    SdkErrorKind kind;
  } cases[] = {{"", SdkErrorKind::InvalidPathFormat},
               {"/tf", SdkErrorKind::InvalidPathFormat},
               {"tf", SdkErrorKind::PathNotFound},               // the hand contributes nothing
               {"joint_states", SdkErrorKind::PathNotFound}};    // a virtual topic, but not a global one
  for (const auto& c : cases) {
    auto r = device_subscribe_contribution(dev, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path << ": " << r.error().to_string();
    if (c.kind == SdkErrorKind::PathNotFound) {
      EXPECT_EQ(r.error().path(), c.path);
    }
  }
}

TEST_F(Contribution, TheHubsAnswerIsPassedOnUnchanged) {
  GloveSim glove;  // a glove contributes "tf"; this one lacks the IMU streams it is made from
  auto dev = connect(glove);
  auto direct = tovi_sdk::subscription_hub::subscribe_virtual<FrameTransforms>(
      *tovi_sdk::subscription_hub::SubscriptionHub::global(), dev.name(), "tf", dev.client());
  ASSERT_FALSE(direct);
  auto r = device_subscribe_contribution(dev, "tf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), direct.error());
}

}  // namespace
}  // namespace mgr_test
