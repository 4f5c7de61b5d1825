// Detaching a session: its background tasks stop while requests through the returned handle keep
// working, against the simulated device over loopback.
#include <gtest/gtest.h>

#include <thread>

#include "tovi_client/backend/device_client.hpp"
#include "tovi_client/device/session.hpp"
#include "tovi_sim/sim_device.hpp"

namespace msg = tovi_core::link::msg;
using namespace tovi_client;
using namespace tovi_client::device;
using namespace std::chrono_literals;

namespace {

tovi_sim::SimConfig fast_config() {
  tovi_sim::SimConfig c;
  c.resources[{0, 0x10}] = {1, 2, 3, 4};
  c.heartbeat_interval_ms = 100;
  return c;
}

ConnectOptions busy_options() {
  ConnectOptions o;
  o.heartbeat_interval_ms = 100;
  o.auto_time_sync_interval = 150ms;
  return o;
}

std::unique_ptr<DeviceSession> connect(tovi_sim::SimDevice& sim) {
  auto s = DeviceSession::create_protocol_connection(DiscoveredDevice::udp(sim.udp_address(), std::nullopt),
                                                     busy_options());
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().to_string());
  return s.ok() ? std::move(s.value()) : nullptr;
}

}  // namespace

TEST(SessionDetach, StopsHeartbeatAndAutoSyncButHandleServesRequests) {
  tovi_sim::SimDevice sim(fast_config());
  sim.start();
  auto s = connect(sim);
  ASSERT_TRUE(s);
  ASSERT_TRUE(sim.wait_received(msg::HEARTBEAT, 2, 2s));
  ASSERT_TRUE(sim.wait_received(msg::TIME_SYNC_REQ, 2, 2s));  // initial + at least one automatic

  auto h = s->detach();
  EXPECT_EQ(h.time_offset_us(), 0);
  EXPECT_EQ(s->time_offset_us(), 0);
  std::this_thread::sleep_for(150ms);  // a beat or sync already under way may still land
  const auto beats = sim.count_received(msg::HEARTBEAT);
  const auto syncs = sim.count_received(msg::TIME_SYNC_REQ);
  std::this_thread::sleep_for(500ms);  // five heartbeat periods, three sync intervals
  EXPECT_EQ(sim.count_received(msg::HEARTBEAT), beats);
  EXPECT_EQ(sim.count_received(msg::TIME_SYNC_REQ), syncs);

  // The session is still established on the device; requests go through the handle.
  EXPECT_TRUE(h.is_connected());
  EXPECT_EQ(h.established_session_id().value(), 0x5150AA01u);
  EXPECT_EQ(h.get(0x10, 0).value(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  const std::vector<std::uint8_t> v{9, 8};
  ASSERT_TRUE(h.set(0x10, 0, v).ok());
  EXPECT_EQ(h.get(0x10, 0).value(), v);
  ASSERT_TRUE(h.sync_time().ok());
  EXPECT_EQ(sim.count_received(msg::TIME_SYNC_REQ), syncs + 1);
  EXPECT_EQ(sim.count_received(msg::HEARTBEAT), beats);

  ASSERT_TRUE(h.disconnect().ok());
  EXPECT_EQ(sim.count_received(msg::DISCONNECT_REQ), 1u);
  EXPECT_FALSE(h.is_connected());
  EXPECT_FALSE(s->is_connected());
  auto after = h.get(0x10, 0);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind(), ClientError::Kind::Session);
}

TEST(SessionDetach, HandleOutlivesSessionThatOwnsItsRuntime) {
  tovi_sim::SimDevice sim(fast_config());
  sim.start();
  auto s = connect(sim);
  ASSERT_TRUE(s);
  auto h = s->session_handle();
  s.reset();  // the session built its own runtime; the handle keeps it going
  std::this_thread::sleep_for(150ms);  // a beat already queued may still land
  const auto beats = sim.count_received(msg::HEARTBEAT);
  EXPECT_EQ(h.get(0x10, 0).value(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sim.count_received(msg::HEARTBEAT), beats);  // dropping the session stopped the beat
  ASSERT_TRUE(h.disconnect().ok());
  EXPECT_EQ(sim.count_received(msg::DISCONNECT_REQ), 1u);
}

TEST(SessionDetach, ClientDetachThenDisconnectSendsDisconnectOnHandle) {
  tovi_sim::SimDevice sim(fast_config());
  sim.start();
  auto s = connect(sim);
  ASSERT_TRUE(s);
  auto client = backend::DeviceClient::with_link_session("left", "SIM0000000000001", DiscoveredDevice{}, std::move(s));
  ASSERT_TRUE(client.is_connected());
  ASSERT_TRUE(sim.wait_received(msg::HEARTBEAT, 1, 2s));

  auto h = client.detach();
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(client.is_connected());
  EXPECT_FALSE(client.session_handle().has_value());
  EXPECT_FALSE(client.detach().has_value());  // a second detach finds nothing
  auto sync = client.sync_time();
  ASSERT_FALSE(sync.ok());
  EXPECT_EQ(sync.error().kind(), ClientError::Kind::Disconnected);

  std::this_thread::sleep_for(150ms);
  const auto beats = sim.count_received(msg::HEARTBEAT);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(sim.count_received(msg::HEARTBEAT), beats);
  EXPECT_EQ(sim.count_received(msg::DISCONNECT_REQ), 0u);

  ASSERT_TRUE(backend::DeviceClient::disconnect(client, std::move(h)).ok());
  EXPECT_EQ(sim.count_received(msg::DISCONNECT_REQ), 1u);
  // Without a handle a link client's end is a no-op.
  ASSERT_TRUE(backend::DeviceClient::disconnect(client, std::nullopt).ok());
  EXPECT_EQ(sim.count_received(msg::DISCONNECT_REQ), 1u);
}
