#pragma once
// A first-generation hand (and optionally its glove) on the simulated drivers, opened by the
// library's own driver entries and wrapped as a DeviceClient the way the manager does it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tovi_testing/eventually.hpp"
#include "tovi_testing/thread_stats.hpp"
#include "tovi_sdk/devices/tovi_hand/composite.hpp"
#include "tovi_sim/glove_cdc_driver.hpp"
#include "tovi_sim/hand_driver.hpp"

namespace hand_fixture {

using namespace tovi_sdk::devices::tovi_hand;

int threads_named(const std::string& prefix);
using tovi_testing::eventually;

struct HandFixture : ::testing::Test {
  void connect(bool with_glove, tovi_sim::SimHand::Options ho = {}, bool arc_self = true) {
    // The handler threads of an earlier test end within a cycle of its disconnect.
    ASSERT_TRUE(eventually([] { return threads_named("tovi_hand_") == 0; }, std::chrono::seconds(2)));
    hand = std::make_shared<tovi_sim::SimHand>(ho);
    tovi_sim::SimHandDriver::install({hand});
    auto s = open_hand_driver(std::nullopt);
    ASSERT_TRUE(s) << s.error().to_string();
    bus = s.value()->bus();
    std::unique_ptr<TactileSession> t;
    if (with_glove) {
      glove = std::make_shared<tovi_sim::SimGlove>();
      tovi_sim::SimGloveDriver::install({glove});
      auto list = list_tactile_gloves().value();
      ASSERT_EQ(list.size(), 1u);
      auto g = open_tactile_driver(list[0]);
      ASSERT_TRUE(g) << g.error().to_string();
      t = std::move(g).value();
    }
    composite = HandComposite::create(tovi_hand_capability(), ho.serial, std::move(s).value(), std::move(t));
    if (arc_self) composite->set_arc_self(composite);
    client.emplace(tovi_client::backend::DeviceClient::with_backend("tovi_hand", ho.serial, tovi_client::DiscoveredDevice{},
                                                                    composite));
  }
  void TearDown() override {
    client.reset();
    if (composite) composite->disconnect();
    composite.reset();
    bus.reset();
    tovi_sim::SimHandDriver::uninstall();
    tovi_sim::SimGloveDriver::uninstall();
  }

  std::shared_ptr<tovi_sim::SimHand> hand;
  std::shared_ptr<tovi_sim::SimGlove> glove;
  std::shared_ptr<HandBus> bus;  // the hand session's, shared with the simulated driver
  std::shared_ptr<HandComposite> composite;
  std::optional<tovi_client::backend::DeviceClient> client;
};

/// How many of this process's threads carry a name starting with `prefix` (as the OS keeps it).
inline int threads_named(const std::string& prefix) { return tovi_testing::threads_named(prefix); }

}  // namespace hand_fixture
