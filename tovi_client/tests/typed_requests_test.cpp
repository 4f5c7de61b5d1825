// Typed GET / SET / publish on the device client: schema checks before any exchange, encoding by
// the resource's data format, backend refusals.
#include <gtest/gtest.h>

#include "tovi_client/backend/typed.hpp"
#include "tovi_client/connections/connect.hpp"
#include "tovi_sim/glove.hpp"
#include "tovi_sim/sim_device.hpp"

namespace msg = tovi_core::link::msg;
using namespace tovi_client;
using namespace tovi_client::backend;
using namespace std::chrono_literals;

namespace {

// Each test gets its own simulated glove, client manager and client. Members are destroyed in
// reverse order, so the client goes first, then the manager, and the simulator it talks to goes
// last. A new member that uses the connection belongs below sim.
struct Connected : ::testing::Test {
  void SetUp() override {
    tovi_sim::SimConfig cfg;
    cfg.serial = "GLVT000000000007";
    tovi_sim::apply_glove_profile(cfg);
    sim = std::make_unique<tovi_sim::SimDevice>(cfg);
    sim->start();
    device::ConnectOptions o;
    o.auto_time_sync_interval = std::nullopt;
    auto c = connections::connect_address("typed", sim->udp_address(), o, reg);
    // gtest skips the test body after a fatal failure in SetUp, so the tests may dereference
    // client without checking it.
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    client.emplace(std::move(c).value());
  }
  // Runs even when the connect in SetUp failed, so the result of the disconnect is dropped rather
  // than checked.
  void TearDown() override { (void)reg.disconnect("typed", DisconnectReason::UserInitiated); }
  std::unique_ptr<tovi_sim::SimDevice> sim;
  connections::ClientManager reg;
  std::optional<DeviceClient> client;
};

// Expected wire form of a string: one length byte, then the characters, so "x" gives 01 78. It
// holds only for strings under 128 bytes, because from there a postcard length takes more than one
// byte.
std::vector<std::uint8_t> text_bytes(const std::string& s) {
  std::vector<std::uint8_t> v;
  v.reserve(s.size() + 1);
  v.push_back(static_cast<std::uint8_t>(s.size()));
  for (char ch : s) v.push_back(static_cast<std::uint8_t>(ch));
  return v;
}

}  // namespace

TEST_F(Connected, GetTypedScalarsAndText) {
  EXPECT_EQ(get_typed<std::string>(*client, "glove/info/serial").value(), "GLVT000000000007");
  // 400 does not fit in one byte, so a read that kept only the low byte would give 144 and fail
  // here.
  EXPECT_EQ(get_typed<std::uint16_t>(*client, "glove/settings/gain").value(), 400);
  EXPECT_EQ(get_typed<std::uint8_t>(*client, "handedness").value(), 0);
}

TEST_F(Connected, SchemaMismatchBeforeAnyExchange) {
  // The counts are taken after the connect, so whatever it exchanged is already in them and only
  // requests made by the calls below could change them.
  const auto gets = sim->count_received(msg::GET_REQ);
  const auto sets = sim->count_received(msg::SET_REQ);
  auto r = get_typed<std::uint8_t>(*client, "glove/settings/gain");
  ASSERT_FALSE(r.ok());
  // The first id belongs to the C++ type asked for (0x0001 for uint8_t), the second to the
  // resource (0x0002, which GetTypedScalarsAndText reads as uint16_t).
  EXPECT_EQ(r.error(), ClientError::schema_mismatch(0x0001, 0x0002, "glove/settings/gain"));
  EXPECT_EQ(r.error().to_string(), "Schema mismatch for 'glove/settings/gain': expected 0x0001, got 0x0002");
  EXPECT_EQ(set_typed<bool>(*client, "glove/settings/name", true).error(),
            ClientError::schema_mismatch(0x000b, 0x000c, "glove/settings/name"));
  EXPECT_EQ(publish_typed<std::uint32_t>(*client, "glove/haptics").error().kind(), ClientError::Kind::SchemaMismatch);
  EXPECT_EQ(get_typed<std::string>(*client, "glove/none").error(), ClientError::path_not_found("glove/none"));
  EXPECT_EQ(sim->count_received(msg::GET_REQ), gets);
  EXPECT_EQ(sim->count_received(msg::SET_REQ), sets);
}

TEST_F(Connected, SetTypedWritesEncodedValues) {
  ASSERT_TRUE(set_typed<std::string>(*client, "glove/settings/name", "left glove").ok());
  // Reads the simulator's stored bytes rather than asking through the client, so a matching
  // mistake in encoding and decoding cannot hide. There is no wait, so the value must be stored by
  // the time the set returns.
  EXPECT_EQ(sim->resource(tovi_sim::kGloveNode, tovi_sim::kGloveName), text_bytes("left glove"));
  // Written with a leading slash and read back without it: both paths must name the same resource.
  ASSERT_TRUE(set_typed<std::string>(*client, "/glove/settings/name", "x").ok());
  EXPECT_EQ(get_typed<std::string>(*client, "glove/settings/name").value(), "x");
  auto echoed = set_with_reply_typed<std::string>(*client, "glove/settings/name", "echo");
  ASSERT_TRUE(echoed.ok()) << echoed.error().to_string();
  // The typed set returns the reply as raw bytes, still encoded: 04 followed by "echo".
  EXPECT_EQ(*echoed, text_bytes("echo"));
}

TEST_F(Connected, TypedPublisherSendsStreamData) {
  auto pub = publish_typed<std::string>(*client, "glove/haptics");
  ASSERT_TRUE(pub.ok()) << pub.error().to_string();
  // The PUB must have arrived before anything is published, so opening the publisher alone
  // announces the stream.
  ASSERT_TRUE(sim->wait_received(msg::PUB, 1, 2s));
  ASSERT_TRUE(pub->publish("buzz").ok());
  ASSERT_TRUE(sim->wait_received(msg::STREAM_DATA, 1, 2s));
}

namespace {
// In-process backend with canned answers. The get gives the same three bytes for every path, and
// sets counts the writes that got past the client's own checks. The tests fill in cap directly,
// since capability() returns a reference to it.
struct Driver : DeviceBackend {
  capability::DeviceCapability cap;
  int sets = 0;
  ClientResult<Bytes> get(const std::string&) override { return Bytes{1, 2, 3}; }
  ClientResult<void> set(const std::string&, std::span<const std::uint8_t>) override {
    ++sets;
    return {};
  }
  ClientResult<BackendSubscription> subscribe(const std::string&) override {
    return tovi_core::make_err(ClientError(ClientError::Kind::Disconnected));
  }
  ClientResult<void> publish(const std::string&, std::span<const std::uint8_t>) override { return {}; }
  void disconnect() override {}
  bool is_connected() const override { return true; }
  const capability::DeviceCapability& capability() const override { return cap; }
  std::optional<StreamControl> stream_sender() const override { return std::nullopt; }
  ClientResult<std::shared_ptr<DeviceBackend>> clone_for_publish() override { return std::shared_ptr<DeviceBackend>(); }
  std::shared_ptr<void> arc_self() const override { return nullptr; }
};
}  // namespace

TEST(TypedNative, FormatsAndRefusals) {
  auto d = std::make_shared<Driver>();
  capability::ResourceRecord le;
  le.path = "raw";
  le.schema_id = 0x0105;
  le.format = tovi_core::encoding::PayloadEncoding::LeBytes;
  capability::ResourceRecord text;
  text.path = "name";
  text.schema_id = 0x000c;
  d->cap.resource_list = {le, text};
  auto c = DeviceClient::with_backend("n", "SN", DiscoveredDevice{}, d);

  // Byte vectors fit any little-endian resource, whatever its schema id.
  EXPECT_EQ(get_typed<std::vector<std::uint8_t>>(c, "raw").value(), (Bytes{1, 2, 3}));
  // The refusal comes from the ids: uint16_t is 0x0002, while "raw" is 0x0105.
  EXPECT_EQ(get_typed<std::uint16_t>(c, "raw").error().kind(), ClientError::Kind::SchemaMismatch);
  // Text cannot be written as little-endian bytes; nothing is sent.
  d->cap.resource_list[0].schema_id = 0;
  // A new client is made after the schema id changed, so the test does not depend on when a client
  // reads the backend's resource list.
  auto c2 = DeviceClient::with_backend("n", "SN", DiscoveredDevice{}, d);
  // With id 0 the call fails with SerializeError rather than SchemaMismatch, so it got past the
  // schema check and stopped at the encoding.
  EXPECT_EQ(set_typed<std::string>(c2, "raw", "x").error(), ClientError(ClientError::Kind::SerializeError));
  EXPECT_EQ(d->sets, 0);
  EXPECT_TRUE(set_typed<std::string>(c2, "name", "x").ok());
  EXPECT_EQ(d->sets, 1);
  // The backend's set returns no payload, so there are no reply bytes to hand back and the call is
  // refused.
  EXPECT_EQ(set_with_reply_typed<std::string>(c2, "name", "x").error(),
            ClientError::unsupported("SET reply over CppNative backend"));
  EXPECT_EQ(publish_typed<std::string>(c2, "name").error(),
            ClientError::protocol("Typed publish not supported on CppNative backend, use publish_raw() instead"));
  // A postcard value beyond the 4096-byte buffer does not encode.
  EXPECT_EQ(stream_encode_typed<std::string>(std::string(5000, 'a'), 0).error(),
            ClientError(ClientError::Kind::SerializeError));
}
