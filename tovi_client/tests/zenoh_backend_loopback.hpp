#pragma once
// Test programs that open per-device Zenoh sessions on the host keep their multicast scouting
// on the loopback interface: the sessions' configurations enable scouting, and nothing of a test
// may reach the machine's real interfaces. (Where lo takes no multicast, the open falls back to
// a session without scouting, as it would on such a host.)
#include <gtest/gtest.h>

#include "../src/zenoh_backend/internal.hpp"

namespace zenoh_backend_test {

struct ScoutOnLoopback : ::testing::Environment {
  void SetUp() override {
    tovi_client::zenoh_backend::detail::set_base_config_hook(
        [](tovi_client::zenoh::Config& c) { c.multicast_interface = "lo"; });
  }
};
[[maybe_unused]] inline auto* const kScoutOnLoopback = ::testing::AddGlobalTestEnvironment(new ScoutOnLoopback);

}  // namespace zenoh_backend_test
