// A device's own disconnect in a process without a device manager: each test runs in its own
// process (ctest), and none of these touches the manager, so no disconnect is registered.
#include <gtest/gtest.h>

#include <string>

#include "manager_fixture.hpp"
#include "tovi_client/connections/connect.hpp"
#include "tovi_client/registry/registry.hpp"

namespace mgr_test {
namespace {

namespace conn = tovi_client::connections;

bool registered(const std::string& alias) {
  for (const auto& [name, client] : conn::ClientManager::global().list_connections()) {
    if (name == alias) return true;
  }
  return false;
}

TEST(DeviceDisconnectWithoutManager, EndsTheLinkClientsConnectionOnceAndThenReportsNothingRemoved) {
  tovi_testing::TempHome home;
  GloveSim g;
  const std::string name = unique("bare");
  tovi_client::device::ConnectOptions co;
  co.auto_time_sync_interval = std::nullopt;
  auto client = conn::connect_address(name, g.address(), co);
  ASSERT_TRUE(client) << client.error().to_string();
  ToviDevice dev = ToviDevice::create(*client);
  ASSERT_TRUE(registered(name));

  auto first = dev.disconnect();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(*first);
  EXPECT_FALSE(registered(name));
  EXPECT_TRUE(eventually([&] { return !dev.is_connected(); }));
  auto second = dev.disconnect();
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_FALSE(*second);
}

}  // namespace
}  // namespace mgr_test
