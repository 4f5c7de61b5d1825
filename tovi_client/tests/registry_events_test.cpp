// The connection registry with in-SDK driver clients: registration, removal, listing and events.
#include <gtest/gtest.h>

#include "tovi_client/registry/registry.hpp"

using namespace tovi_client;
using namespace tovi_client::backend;
using namespace tovi_client::connections;

namespace {

// A driver without a device: reads, writes and publishes succeed at once without effect, and
// subscribing fails. Tests set connected directly to imitate a lost link, and read disconnects to
// see how often the driver was told to close.
struct FakeDriver : DeviceBackend {
  capability::DeviceCapability cap;
  bool connected = true;
  int disconnects = 0;
  ClientResult<Bytes> get(const std::string&) override { return Bytes{}; }
  ClientResult<void> set(const std::string&, std::span<const std::uint8_t>) override { return {}; }
  ClientResult<BackendSubscription> subscribe(const std::string&) override {
    return tovi_core::make_err(ClientError(ClientError::Kind::Disconnected));
  }
  ClientResult<void> publish(const std::string&, std::span<const std::uint8_t>) override { return {}; }
  void disconnect() override {
    ++disconnects;
    connected = false;
  }
  bool is_connected() const override { return connected; }
  const capability::DeviceCapability& capability() const override { return cap; }
  std::optional<StreamControl> stream_sender() const override { return std::nullopt; }
  // This error is what publish_raw reports further down.
  ClientResult<std::shared_ptr<DeviceBackend>> clone_for_publish() override {
    return tovi_core::make_err(ClientError::unsupported("no self reference"));
  }
  std::shared_ptr<void> arc_self() const override { return nullptr; }
};

// Each call makes a separate client, even for an equal serial number. The caller can keep its own
// pointer to the driver and steer it after registration.
DeviceClient native(const std::string& sn, std::shared_ptr<FakeDriver> d) {
  DiscoveredDevice rec;
  rec.kind = TransportKind::CppNative;
  return DeviceClient::with_backend("a", sn, rec, std::move(d));
}

}  // namespace

TEST(Registry, AliasInUseThenReplacedAfterLoss) {
  ClientManager reg;
  auto d1 = std::make_shared<FakeDriver>();
  auto c1 = native("SN1", d1);
  ASSERT_TRUE(reg.register_cpp_native("hand", c1).ok());
  auto c2 = native("SN2", std::make_shared<FakeDriver>());
  // Refused because d1 still reports itself connected; the first client must keep the alias.
  auto refused = reg.register_connection("hand", "SN2", c2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), ClientError::protocol("Alias 'hand' already in use by a connected device"));
  EXPECT_TRUE(reg.list_connections()[0].second.same_client(c1));

  // The registry is not told about the loss. Listing leaves the client out all the same, and the
  // alias may now be taken over without a removal first.
  d1->connected = false;
  EXPECT_TRUE(reg.list_connections().empty());  // registered but not connected
  ASSERT_TRUE(reg.register_connection("hand", "SN2", c2).ok());
  ASSERT_EQ(reg.list_connections().size(), 1u);
  EXPECT_TRUE(reg.list_connections()[0].second.same_client(c2));
}

TEST(Registry, DisconnectSendsOneEventAndEndsTheClient) {
  ClientManager reg;
  // Subscribed before the registration, so a Connected event would be seen if one were sent.
  auto rx = reg.subscribe_disconnects();
  auto d = std::make_shared<FakeDriver>();
  auto c = native("SN1", d);
  ASSERT_TRUE(reg.register_cpp_native("x", c).ok());
  EXPECT_TRUE(rx.try_recv().error().is_empty());  // no Connected for in-SDK drivers

  // An alias nobody holds counts as success and sends nothing.
  ASSERT_TRUE(reg.disconnect("unknown", DisconnectReason::UserInitiated).ok());
  EXPECT_TRUE(rx.try_recv().error().is_empty());

  ASSERT_TRUE(reg.disconnect("x", DisconnectReason::SessionInvalid).ok());
  auto ev = rx.try_recv();
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(*ev, ConnectionEvent::disconnected(DisconnectReason::SessionInvalid, "x", "SN1"));
  EXPECT_TRUE(rx.try_recv().error().is_empty());
  EXPECT_EQ(d->disconnects, 1);
}

TEST(Registry, IfSameOperations) {
  ClientManager reg;
  auto rx = reg.subscribe_disconnects();
  auto c = native("SN1", std::make_shared<FakeDriver>());
  // Same serial number, different driver: it shows that clients are compared by identity, and that
  // a copy still counts as the same.
  auto other = native("SN1", std::make_shared<FakeDriver>());
  ASSERT_TRUE(reg.register_cpp_native("x", c).ok());
  EXPECT_TRUE(c.same_client(DeviceClient(c)));
  EXPECT_FALSE(c.same_client(other));

  // A different client under the alias is no error: the result is ok but false, and c stays
  // registered, as its removal below proves.
  auto r = reg.disconnect_if_same("x", other, DisconnectReason::UserInitiated);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(rx.try_recv().error().is_empty());
  EXPECT_EQ(reg.remove_if_same("x", other).value(), std::nullopt);

  auto removed = reg.remove_if_same("x", c);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, std::optional<std::string>("SN1"));
  EXPECT_TRUE(rx.try_recv().error().is_empty());  // removal sends no event

  // The removal freed the alias, so the same client can be registered under it again.
  ASSERT_TRUE(reg.register_cpp_native("x", c).ok());
  auto r2 = reg.disconnect_if_same("x", c, DisconnectReason::HeartbeatTimeout);
  ASSERT_TRUE(r2.ok());
  EXPECT_TRUE(*r2);
  // The event carries the reason as a plain byte in detail.
  EXPECT_EQ(rx.try_recv().value().detail, static_cast<std::uint8_t>(DisconnectReason::HeartbeatTimeout));
}

TEST(Registry, EventsAreLossyBeyondSixtyFour) {
  ClientManager reg;
  auto rx = reg.subscribe_disconnects();
  auto tx = reg.event_sender();
  // Sends a0 to a64 while nobody reads. Sending still succeeds, and the 65th event pushes out a0.
  for (int i = 0; i < 65; ++i) {
    ASSERT_TRUE(tx.send(ConnectionEvent::connected(TransportKind::Udp, "a" + std::to_string(i), "s")).ok());
  }
  // The loss is reported first, as an error with the number of lost events; the next receive goes
  // on with a1.
  auto first = rx.try_recv();
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().is_lagged());
  EXPECT_EQ(first.error().lagged, 1u);
  EXPECT_EQ(rx.try_recv().value().alias, "a1");  // the oldest was lost
  // Starts behind everything already sent, although rx still has a2 to a64 to read.
  auto late = reg.subscribe_disconnects();
  EXPECT_TRUE(late.try_recv().error().is_empty());  // sees only later events
}

TEST(Registry, DriverClientOperations) {
  auto d = std::make_shared<FakeDriver>();
  capability::ResourceRecord r;
  r.path = "state";
  r.access = capability::kAccessGet;
  // The client looks paths up in this list, and a leading slash makes no difference: "/state"
  // finds "state".
  d->cap.resource_list.push_back(r);
  auto c = native("SN9", d);
  EXPECT_TRUE(c.is_cpp_native());
  EXPECT_TRUE(c.get_raw("/state").ok());
  // The driver's own get accepts every path, so this error comes from the client before the driver
  // is asked.
  EXPECT_EQ(c.get_raw("other").error(), ClientError::path_not_found("other"));
  EXPECT_EQ(c.sync_time().error(), ClientError::unsupported("sync_time is not supported on CppNative backend"));
  EXPECT_EQ(c.set_stream_rate("state", 10).error(),
            ClientError::unsupported("set_stream_rate is not supported on CppNative backend"));
  // The driver's publish would have succeeded; the failure is that of clone_for_publish, passed on
  // unchanged.
  EXPECT_EQ(c.publish_raw("state").error(), ClientError::unsupported("no self reference"));
  EXPECT_EQ(c.session_timeout_ms(), 0u);
  EXPECT_FALSE(c.request_stats());
  EXPECT_TRUE(DeviceClient::disconnect(c, nullptr).ok());
  EXPECT_EQ(d->disconnects, 1);
}
