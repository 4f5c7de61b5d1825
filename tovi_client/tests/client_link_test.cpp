// DeviceClient and the client manager end to end against the simulated glove over loopback UDP.
#include <gtest/gtest.h>

#include "tovi_client/connections/connect.hpp"
#include "tovi_client/message/wire.hpp"
#include "tovi_sim/capability_pages.hpp"
#include "tovi_sim/glove.hpp"
#include "tovi_sim/sim_device.hpp"

namespace msg = tovi_core::link::msg;
using namespace tovi_client;
using namespace tovi_client::connections;
using namespace std::chrono_literals;

namespace {

// Leaves the automatic time sync without an interval and the other options at their defaults. It
// returns a copy, so a test can shorten limits on its own options.
device::ConnectOptions quiet() {
  device::ConnectOptions o;
  o.auto_time_sync_interval = std::nullopt;
  return o;
}

// A glove simulator that is already running when the constructor returns, so its address can be
// used at once. It stops being available when the struct goes out of scope, so declare it before
// the clients that talk to it.
struct GloveSim {
  explicit GloveSim(std::string serial = "GLVE000000000001") {
    tovi_sim::SimConfig cfg;
    cfg.serial = std::move(serial);
    tovi_sim::apply_glove_profile(cfg);
    // Set after the profile, so 200 Hz holds whatever the profile fills in. That is one sample
    // every 5 ms.
    cfg.stream_rate_hz = 200;
    sim = std::make_unique<tovi_sim::SimDevice>(cfg);
    sim->start();
  }
  std::unique_ptr<tovi_sim::SimDevice> sim;
};

// Gives the request ids of the received frames of one type, in the order the simulator lists them.
// The type has to be one whose body decodes to PageReqBody, as std::get throws on another
// alternative. Frames that do not decode are left out, so they show up as a shorter list.
std::vector<std::uint16_t> request_ids(const tovi_sim::SimDevice& sim, std::uint8_t type) {
  std::vector<std::uint16_t> ids;
  for (const auto& f : sim.received()) {
    if (f.header.msg_type != type) continue;
    message::RequestBody b;
    if (message::decode_request_body(type, f.payload, b)) ids.push_back(std::get<message::PageReqBody>(b).request_id);
  }
  return ids;
}

}  // namespace

TEST(ClientLink, ConnectAddressNegotiatesAndAnnounces) {
  GloveSim g;
  ClientManager reg;
  // Subscribed before connecting, so that the Connected event lands in this receiver.
  auto events = reg.subscribe_disconnects();
  auto c = connect_address("glove", g.sim->udp_address(), quiet(), reg);
  ASSERT_TRUE(c.ok()) << c.error().to_string();

  EXPECT_EQ(c->client_alias(), "glove");
  EXPECT_EQ(c->client_serial_number(), "GLVE000000000001");
  EXPECT_EQ(c->discovery_record().kind, TransportKind::Udp);
  EXPECT_EQ(c->discovery_record().serial_number, "GLVE000000000001");
  EXPECT_TRUE(c->is_connected());
  EXPECT_FALSE(c->is_zenoh());
  EXPECT_EQ(c->session_timeout_ms(), 3000u);

  // Two node-type pages and one node-list page, numbered 1, 2, 3 from the client's counter.
  EXPECT_EQ(request_ids(*g.sim, msg::NODE_TYPES_REQ), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(request_ids(*g.sim, msg::NODE_LIST_REQ), (std::vector<std::uint16_t>{3}));

  // The vectors are compared in order, so this fixes the order of the resource list as well as its
  // contents.
  std::vector<std::string> paths;
  for (const auto& r : c->resource_list()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"hw_version", "handedness", "glove/info/serial", "glove/settings/gain",
                                             "glove/settings/name", "glove/imu", "glove/flex",
                                             "glove/haptics"}));
  // One leading slash is accepted and dropped; with two, the path is no longer found.
  auto imu = c->resolve_resource("/glove/imu");
  ASSERT_TRUE(imu);
  EXPECT_EQ(imu->node_id, tovi_sim::kGloveNode);
  EXPECT_EQ(imu->resource_id, tovi_sim::kGloveImu);
  EXPECT_FALSE(c->resolve_resource("//glove/imu"));

  // Hardware information was prefetched at connect.
  {
    auto cap = c->capability();
    EXPECT_EQ(cap->hardware.hw_version_state, capability::HardwareValueState::Present);
    EXPECT_EQ(cap->hardware.hw_version, (std::array<std::uint8_t, 3>{1, 4, 0}));
    EXPECT_EQ(cap->hardware.handedness_state, capability::HardwareValueState::Present);
  }

  // try_recv does not wait, so the event has to be queued by the time connect_address returns.
  auto ev = events.try_recv();
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(*ev, ConnectionEvent::connected(TransportKind::Udp, "glove", "GLVE000000000001"));
  ASSERT_EQ(reg.list_connections().size(), 1u);
  EXPECT_TRUE(reg.list_connections()[0].second.same_client(*c));

  // The manager's entry and c are the same client, so disconnecting by alias also ends c, as the
  // checks below show.
  ASSERT_TRUE(reg.disconnect("glove", DisconnectReason::UserInitiated).ok());
  auto ev2 = events.try_recv();
  ASSERT_TRUE(ev2.ok());
  EXPECT_EQ(*ev2, ConnectionEvent::disconnected(DisconnectReason::UserInitiated, "glove", "GLVE000000000001"));
  // The request reaches the simulator's own thread over UDP, so this waits up to 2 s and does not
  // look just once.
  EXPECT_TRUE(g.sim->wait_received(msg::DISCONNECT_REQ, 1, 2s));
  EXPECT_FALSE(c->is_connected());
  EXPECT_TRUE(reg.list_connections().empty());
  EXPECT_EQ(c->get_raw("glove/info/serial").error().kind(), ClientError::Kind::Disconnected);
}

TEST(ClientLink, RawGetSetSubscribe) {
  GloveSim g;
  ClientManager reg;
  auto c = connect_address("g", g.sim->udp_address(), quiet(), reg);
  ASSERT_TRUE(c.ok()) << c.error().to_string();

  auto sn = c->get_raw("glove/info/serial");
  ASSERT_TRUE(sn.ok()) << sn.error().to_string();
  // One length byte and 16 characters make 17 bytes, and the first byte is that length.
  EXPECT_EQ(sn->size(), 17u);
  EXPECT_EQ((*sn)[0], 16);

  const std::vector<std::uint8_t> gain{0xC8, 0x01};
  ASSERT_TRUE(c->set_raw("glove/settings/gain", gain).ok());
  // Read from the simulator and not through the client, which proves that the bytes arrived
  // unchanged.
  EXPECT_EQ(g.sim->resource(tovi_sim::kGloveNode, tovi_sim::kGloveGain), gain);

  auto missing = c->get_raw("glove/nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Resource path not found: glove/nothing");
  EXPECT_EQ(c->subscribe_raw("/nope").error(), ClientError::path_not_found("/nope"));

  auto s = c->subscribe_raw("glove/imu");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  int got = 0;
  // Five samples at 200 Hz take about 25 ms; the 2 s limit applies to each sample and just covers
  // a slow machine.
  for (int i = 0; i < 5; ++i) {
    auto sample = s->recv_for(2s);
    ASSERT_TRUE(sample.ok()) << sample.error().to_string();
    EXPECT_EQ((*sample)->size(), 64u);
    ++got;
  }
  EXPECT_EQ(got, 5);
  EXPECT_EQ(s->client().client_alias(), "g");

  EXPECT_EQ(c->publish_raw("glove/imu").error().to_string(),
            "Protocol error: publish_raw only supported on Zenoh backend");
  // The plain glove profile has no "rate/request" resource, so the call ends as unsupported.
  // StreamRateStatuses below adds that resource and gets further.
  EXPECT_EQ(c->set_stream_rate("glove/imu", 50).error(),
            ClientError::unsupported("device firmware does not implement rate control"));
  // Two layers: the call succeeds, and the empty optional inside says that the device has no rate
  // control.
  auto none = c->rate_capabilities();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto stats = c->request_stats();
  ASSERT_TRUE(stats);
  // A lower bound, so extra requests made by the client itself do not break the test.
  EXPECT_GE(stats->requests, 5u);
  EXPECT_TRUE(reg.disconnect("g", DisconnectReason::UserInitiated).ok());
}

TEST(ClientLink, AliasInUseIsRefusedAndLostDeviceIsReplaced) {
  GloveSim a("GLVA000000000001");
  GloveSim b("GLVB000000000002");
  ClientManager reg;
  auto first = connect_address("hand", a.sim->udp_address(), quiet(), reg);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // Subscribed after the first connect, so the queue starts empty and the check below sees just
  // what the refused connect would add.
  auto events = reg.subscribe_disconnects();
  auto second = connect_address("hand", b.sim->udp_address(), quiet(), reg);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(), "Protocol error: Alias 'hand' already in use by a connected device");
  EXPECT_TRUE(events.try_recv().error().is_empty());  // no event for the refused connect
  ASSERT_EQ(reg.list_connections().size(), 1u);
  EXPECT_TRUE(reg.list_connections()[0].second.same_client(*first));

  // The first device goes silent: its heartbeat fails and the hook announces Disconnected.
  a.sim->faults([](tovi_sim::SimFaults& f) { f.silence = true; });
  bool lost = false;
  // Polls 100 times with 100 ms between, so the heartbeat has about 10 s to fail. Events of other
  // kinds are read and skipped.
  for (int i = 0; i < 100 && !lost; ++i) {
    auto ev = events.try_recv();
    if (ev.ok() && ev->kind == ConnectionEvent::Kind::Disconnected) {
      EXPECT_EQ(ev->alias, "hand");
      EXPECT_EQ(ev->serial_number, "GLVA000000000001");
      // The event carries the reason as a plain byte, hence the cast before comparing.
      EXPECT_EQ(ev->detail, static_cast<std::uint8_t>(DisconnectReason::HeartbeatTimeout));
      lost = true;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(lost);
  EXPECT_TRUE(reg.list_connections().empty());

  // The same alias and device that were refused before now connect, because losing the first
  // device removed its entry.
  auto third = connect_address("hand", b.sim->udp_address(), quiet(), reg);
  ASSERT_TRUE(third.ok()) << third.error().to_string();
  ASSERT_EQ(reg.list_connections().size(), 1u);
  EXPECT_EQ(reg.list_connections()[0].second.client_serial_number(), "GLVB000000000002");
  EXPECT_TRUE(reg.disconnect("hand", DisconnectReason::UserInitiated).ok());
}

TEST(ClientLink, ConnectToNothingFailsWithoutEvent) {
  ClientManager reg;
  auto events = reg.subscribe_disconnects();
  device::ConnectOptions o = quiet();
  // Short limits keep the failing connect brief. The test asserts that it fails, not with which
  // error.
  o.request_timeout_ms = 300;
  o.max_retries = 1;
  auto c = connect_address("x", "127.0.0.1:9", o, reg);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(events.try_recv().error().is_empty());
  EXPECT_TRUE(reg.list_connections().empty());
}

namespace {
// The profile has to be applied first, because the extra resource is added to the first node type
// of the first page it creates.
tovi_sim::SimConfig glove_with_rate_control() {
  tovi_sim::SimConfig cfg;
  tovi_sim::apply_glove_profile(cfg);
  cfg.node_type_pages[0].node_types[0].resources.push_back({0x40, "rate/request", 0x03, 0x0224, 2, false});
  cfg.set_reply_value = std::vector<std::uint8_t>{0x32};  // applied rate 50
  return cfg;
}
}  // namespace

TEST(ClientLink, StreamRateStatuses) {
  tovi_sim::SimDevice sim(glove_with_rate_control());
  sim.start();
  ClientManager reg;
  auto c = connect_address("r", sim.udp_address(), quiet(), reg);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  auto applied = c->set_stream_rate("glove/imu", 50);
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  EXPECT_EQ(*applied, 50);

  // Statuses 3 and 9 become error variants of their own, the rest protocol errors with the
  // device's text. 40 is past the status table, so it reads as Internal error and prints that
  // code, 0x0001, not 0x0028.
  const std::pair<std::uint16_t, ClientError> cases[] = {
      {3, ClientError::unsupported("the device cannot change the rate of this stream")},
      {9, ClientError(ClientError::Kind::StreamNotFound)},
      {40, ClientError::protocol("Device returned error: Internal error (0x0001)")},
      {12, ClientError::protocol("Device returned error: Device busy (0x000C)")},
  };
  for (const auto& [status, want] : cases) {
    // Each round overwrites the status for SET_REQ, so no earlier case leaks into the next. The
    // lambda holds its own copy of the value.
    sim.faults([s = status](tovi_sim::SimFaults& f) { f.status[msg::SET_REQ] = s; });
    EXPECT_EQ(c->set_stream_rate("glove/imu", 50).error(), want) << status;
  }
  EXPECT_TRUE(reg.disconnect("r", DisconnectReason::UserInitiated).ok());
}

TEST(ClientLink, NegotiationPagingEdges) {
  struct Case {
    std::uint8_t total, current;
    std::size_t requests;
  };
  // In all three cases one request has to be enough: a total of 0, a single page, and an index of
  // 255 that is already past the last of 3 pages. Adding 1 to 255 in eight bits gives 0, so
  // careless paging could start over.
  for (const auto& k : {Case{0, 0, 1}, Case{1, 0, 1}, Case{3, 255, 1}}) {
    tovi_sim::SimConfig cfg;
    tovi_sim::apply_glove_profile(cfg);
    auto only = cfg.node_type_pages[1];
    only.total_count = k.total;
    only.current_index = k.current;
    // Three copies of the same page, so a client that wrongly asks for more still gets an answer
    // and the request count shows it.
    cfg.node_type_pages = {only, only, only};
    tovi_sim::SimDevice sim(cfg);
    sim.start();
    ClientManager reg;
    auto c = connect_address("p", sim.udp_address(), quiet(), reg);
    ASSERT_TRUE(c.ok()) << c.error().to_string() << " case " << int(k.total) << "/" << int(k.current);
    EXPECT_EQ(sim.count_received(msg::NODE_TYPES_REQ), k.requests) << int(k.total) << "/" << int(k.current);
    EXPECT_TRUE(c->resolve_resource("glove/imu"));
    EXPECT_TRUE(reg.disconnect("p", DisconnectReason::UserInitiated).ok());
  }
}

TEST(ClientLink, NegotiationErrorFailsTheConnect) {
  tovi_sim::SimConfig cfg;
  tovi_sim::apply_glove_profile(cfg);
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  // The node type pages are still answered normally, so the connect fails at its second stage, the
  // node list.
  sim.faults([](tovi_sim::SimFaults& f) { f.status[msg::NODE_LIST_REQ] = 4; });
  ClientManager reg;
  auto events = reg.subscribe_disconnects();
  auto c = connect_address("n", sim.udp_address(), quiet(), reg);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().to_string(), "Protocol error: Device returned error: Access denied (0x0004)");
  EXPECT_TRUE(reg.list_connections().empty());
  EXPECT_TRUE(events.try_recv().error().is_empty());
  EXPECT_EQ(sim.count_received(msg::DISCONNECT_REQ), 0u);  // dropped without DISCONNECT
}


// A device declaring more records than the client builds is refused at connect, quickly and
// before anything is built; one declaring the limit exactly connects.
TEST(ClientLink, CapabilityBeyondTheLimitFailsTheConnect) {
  // The product decides: 1024 x 64 is exactly 65536 and connects, 1024 x 65 is 66560 and is
  // refused, as is 4000 x 256 with 1024000.
  struct Case {
    std::size_t resources, nodes;
    const char* error;  // none: connects
  } cases[] = {
      {1024, 64, nullptr},
      {1024, 65, "Protocol error: device capability exceeds the limit of 65536 resource records (nodes x resources)"},
      {4000, 256, "Protocol error: device capability exceeds the limit of 65536 resource records (nodes x resources)"},
  };
  for (const auto& c : cases) {
    tovi_sim::SimDevice sim(tovi_sim::declaring(c.resources, c.nodes));
    sim.start();
    ClientManager reg;
    // Taken after the simulator has started, so building its large pages does not count against
    // the 5 s.
    const auto t0 = std::chrono::steady_clock::now();
    auto dc = connect_address("cap", sim.udp_address(), quiet(), reg);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.nodes;
    if (!c.error) {
      ASSERT_TRUE(dc.ok()) << dc.error().to_string();
      // Nodes are numbered from 0, so n63 is the last of 64 and shows that the whole list was
      // built.
      EXPECT_TRUE(dc->resolve_resource("n63/r"));
      EXPECT_TRUE(reg.disconnect("cap", DisconnectReason::UserInitiated).ok());
      continue;
    }
    ASSERT_FALSE(dc.ok()) << c.nodes;
    EXPECT_EQ(dc.error().to_string(), c.error);
    EXPECT_TRUE(reg.list_connections().empty());
  }
}

TEST(CapabilityBounds, DeclaredResourcesAndRecords) {
  // Resource ids have 16 bits, so 65536 entries use each id once. With same_ids they all get id 0,
  // and 60000 of them count as one record per node: 65536 nodes then give exactly 65536 records.
  auto type = [](std::uint8_t id, std::size_t n, bool same_ids = false) {
    capability::NodeTypeEntry t;
    t.type_id = id;
    for (std::size_t i = 0; i < n; ++i) t.resources.push_back({"r", static_cast<std::uint16_t>(same_ids ? 0 : i)});
    return t;
  };
  auto nodes = [](std::uint8_t type_id, std::size_t n) {
    std::vector<capability::NodeEntry> v;
    // The id wraps past 65535, so in a list of 100000 nodes the ids repeat from 0.
    for (std::size_t i = 0; i < n; ++i) v.push_back({"n", static_cast<std::uint16_t>(i), type_id});
    return v;
  };
  using capability::capability_bounds_error;
  EXPECT_FALSE(capability_bounds_error({type(1, 65536)}, nodes(1, 1)));
  // The declared resources have a limit of their own: 65536 + 1 is refused even with no nodes at
  // all.
  EXPECT_EQ(capability_bounds_error({type(1, 65536), type(2, 1)}, {}),
            "device declares 65537 resources, more than the limit of 65536");
  // Duplicate ids count once in the records built.
  EXPECT_FALSE(capability_bounds_error({type(1, 60000, true)}, nodes(1, 65536)));
  // 2 x 32769 is 65538, just over the limit, though few resources are declared.
  EXPECT_TRUE(capability_bounds_error({type(1, 2)}, nodes(1, 32769)));
  // Nodes of a type nobody declared build nothing.
  EXPECT_FALSE(capability_bounds_error({type(1, 1000)}, nodes(9, 100000)));
}
