#pragma once
// The second-generation hand's tests: a simulated hand (tovi_sim::Hand2Sim) on 127.0.0.1,
// connected under a fresh name in a temporary SDK home, and its hand view.
#include "manager_fixture.hpp"
#include "tovi_sdk/devices/tovi_hand_2/joints.hpp"
#include "tovi_sim/hand2_sim.hpp"

namespace mgr_test {

struct Hand2Fixture : DeviceFixture {
  ToviDevice connect_hand(const tovi_sim::Hand2Sim& hand,
                          const tovi_sdk::manager::SdkConnectOptions& options = quick_options()) {
    connected.push_back(connect_address(hand.address(), options));
    return connected.back();
  }
  static ToviDevice connect_address(const std::string& address,
                                    const tovi_sdk::manager::SdkConnectOptions& options = quick_options()) {
    auto d = SdkManager::global().connect(tovi_sdk::manager::ByAddress{address}, unique("hand"), options);
    if (!d) throw std::runtime_error("connect failed: " + d.error().to_string());
    return std::move(d).value();
  }
  static tovi_sim::Hand2SimOptions fresh(tovi_sim::Hand2SimOptions o = {}) {
    o.serial = unique("H2S");
    return o;
  }
};

}  // namespace mgr_test
