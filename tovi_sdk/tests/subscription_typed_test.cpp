// Typed SDK subscriptions: decode texts, receives that absorb lag, close and release, global
// records, a device's typed subscribe in check order, and published observation refusals.
#include <gtest/gtest.h>

#include <thread>

#include "subscription_hub_fixture.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_sdk/subscription/device_subscribe.hpp"
#include "tovi_sdk/subscription/subscription.hpp"
#include "tovi_sdk/subscription_hub/stream_stats.hpp"
#include "tovi_sim/glove.hpp"
#include "tovi_sim/log_capture.hpp"

using namespace hub_test;
using namespace tovi_sdk;
using namespace tovi_sdk::subscription;
namespace rt = tovi_core::rt;
namespace msg = tovi_core::link::msg;
namespace gen = tovi_core::schemas::generated;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
RawSample sample(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

// A record over a channel of the test's own, under a key no hub entry has.
template <class T>
struct Fed {
  explicit Fed(std::uint8_t encoding, std::size_t capacity = 16) : device(unique_name("fed")) {
    auto [tx_, rx_] = rt::broadcast::channel<RawSample>(capacity);
    tx.emplace(std::move(tx_));
    flag = sh::new_closed_flag();
    sub.emplace(std::move(rx_), 0, "fed/topic", device, sh::SubscriptionHub::create(), encoding, flag);
  }
  void send(Bytes b) { ASSERT_TRUE(tx->send(sample(std::move(b))).ok()); }
  std::string device;
  std::optional<rt::broadcast::Sender<RawSample>> tx;
  ClosedFlag flag;
  std::optional<Subscription<T>> sub;
};

// A glove on the process-wide hub under a name unlike its serial number.
struct GlobalGlove {
  explicit GlobalGlove(const std::function<void(tovi_sim::SimConfig&)>& edit = {})
      : dev(tovi_sim::HubProfile::Glove, unique_name("left-glove"), {}, 0, edit) {
    dev.register_on(*sh::SubscriptionHub::global());
  }
  ~GlobalGlove() { sh::SubscriptionHub::global()->unregister_device(dev.name); }
  SimDevice dev;
};

}  // namespace

TEST(SubscriptionDecode, TextsNameTheTypePathByEncoding) {
  const std::string imu = "tovi_core::schemas::generated::imu_data::ImuData";
  struct Case {
    SdkResult<void> got;
    std::string text;  // the display; a trailing '*' matches a prefix
  };
  auto as_void = [](auto r) -> SdkResult<void> {
    if (r) return {};
    return tovi_core::make_err(std::move(r).error());
  };
  const std::vector<Case> cases = {
      {as_void(subscription_decode_typed<gen::imu_data::ImuData>(Bytes{}, 0)),
       "Deserialization error: Failed to deserialize " + imu + ": *"},
      {as_void(subscription_decode_typed<std::uint16_t>(text("300,"), 1)),
       "Deserialization error: Failed to deserialize u16 from JSON: *"},
      {as_void(subscription_decode_typed<std::uint16_t>(Bytes{0x2c, 0x01}, 2)),
       "Deserialization error: Failed to deserialize u16 from LE bytes: u16 does not support le_bytes deserialization"},
      {as_void(subscription_decode_typed<gen::imu_data::ImuData>(Bytes{1}, 3)),
       "Deserialization error: Failed to deserialize " + imu + " from LE bytes: " + imu +
           " does not support le_bytes deserialization"},
      {as_void(subscription_decode_typed<std::string>(Bytes{1}, 200)),
       "Deserialization error: Failed to deserialize String from LE bytes: String does not support le_bytes "
       "deserialization"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.text;
    EXPECT_EQ(c.got.error().kind, SdkErrorKind::DeserializeError);
    const std::string shown = c.got.error().to_string();
    if (c.text.back() == '*') {
      EXPECT_EQ(shown.rfind(c.text.substr(0, c.text.size() - 1), 0), 0u) << shown;
    } else {
      EXPECT_EQ(shown, c.text);
    }
  }
  // The JSON reader says where it stopped.
  const auto json = subscription_decode_typed<std::uint16_t>(text("300,"), 1).error().to_string();
  EXPECT_NE(json.find(" at line 1 column "), std::string::npos) << json;
  // Trailing bytes after a postcard value, whitespace after a JSON value, byte vectors as they are.
  EXPECT_EQ(subscription_decode_typed<std::uint16_t>(Bytes{0xac, 0x02, 0x09}, 0).value(), 300);
  EXPECT_EQ(subscription_decode_typed<std::uint16_t>(text(" 300\r\n\t "), 1).value(), 300);
  EXPECT_EQ(subscription_decode_typed<Bytes>(Bytes{1, 2, 3}, 2).value(), (Bytes{1, 2, 3}));
  EXPECT_EQ(subscription_decode_typed<Bytes>(Bytes{}, 3).value(), Bytes{});
}

TEST(SubscriptionReceive, OverrunByNGivesTheNextUnreadCountsTheLagAndWarnsOnce) {
  tovi_sim::LogCapture logs;
  constexpr std::size_t kCap = 16, kOver = 7;
  Fed<std::uint16_t> f(0, kCap);
  EXPECT_EQ(subscription_try_recv_typed(*f.sub).error(), SdkError::no_data());
  for (std::uint8_t i = 0; i < kCap + kOver; ++i) f.send(Bytes{i});
  EXPECT_EQ(subscription_try_recv_typed(*f.sub).value(), kOver);
  EXPECT_EQ(sh::sum_device_stream_stats(f.device).lagged, kOver);
  EXPECT_EQ(logs.count_containing("WARN tovi_sdk::subscription: Subscription for 'fed/topic' lagged 7 messages"), 1u);
  for (std::uint8_t i = kOver + 1; i < kCap + kOver; ++i) EXPECT_EQ(subscription_try_recv_typed(*f.sub).value(), i);
  EXPECT_EQ(subscription_try_recv_typed(*f.sub).error(), SdkError::no_data());
  // The waiting receive absorbs a lag the same way.
  Fed<std::uint16_t> g(0, kCap);
  for (std::uint8_t i = 0; i < kCap + 3; ++i) g.send(Bytes{i});
  rt::Runtime r = rt::Runtime::multi_thread("sub-recv", 1);
  EXPECT_EQ(r.block_on(subscription_recv(*g.sub)).value(), 3);
  EXPECT_EQ(sh::sum_device_stream_stats(g.device).lagged, 3u);
  EXPECT_EQ(logs.count_containing("Subscription for 'fed/topic' lagged 3 messages"), 1u);
}

TEST(SubscriptionReceive, ClosedFlagsWinOverWaitingSamplesAndBuffersDrainBeforeDisconnected) {
  {
    Fed<std::uint16_t> f(0);
    f.send(Bytes{1});
    f.send(Bytes{0xff});
    f.send(Bytes{2});
    f.tx.reset();
    EXPECT_EQ(f.sub->try_recv().value(), 1);
    EXPECT_EQ(f.sub->try_recv().error().kind, SdkErrorKind::DeserializeError);
    EXPECT_EQ(f.sub->try_recv().value(), 2);
    EXPECT_EQ(f.sub->try_recv().error(), SdkError::disconnected());
  }
  {
    Fed<std::uint16_t> f(0);
    f.send(Bytes{1});
    f.flag->store(true);
    EXPECT_EQ(f.sub->try_recv().error(), SdkError::disconnected());
    rt::Runtime r = rt::Runtime::multi_thread("sub-flag", 1);
    EXPECT_EQ(r.block_on(f.sub->recv()).error(), SdkError::disconnected());
  }
  {
    Fed<std::uint16_t> f(0);
    f.send(Bytes{1});
    subscription_close(*f.sub);
    subscription_close(*f.sub);
    EXPECT_EQ(f.sub->try_recv().error(), SdkError::stream_closed());
    EXPECT_EQ(subscription_set_rate(*f.sub, 50).error(), SdkError::stream_closed());
    rt::Runtime r = rt::Runtime::multi_thread("sub-closed", 1);
    EXPECT_EQ(r.block_on(f.sub->recv()).error(), SdkError::stream_closed());
  }
}

TEST(SubscriptionReceive, AWaitThatHasBegunIsNotEndedByTheClosedFlag) {
  Fed<std::uint16_t> f(1);
  rt::Runtime r = rt::Runtime::multi_thread("sub-begun", 1);
  auto waiting = r.spawn(subscription_recv(*f.sub));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  f.flag->store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(waiting.is_finished());
  f.send(text("41"));
  EXPECT_EQ(waiting.join_blocking().value().value(), 41);
  // The next receive reads the flag again.
  EXPECT_EQ(r.block_on(subscription_recv(*f.sub)).error(), SdkError::disconnected());
  // The channel's closing ends a wait that has begun.
  Fed<std::uint16_t> g(1);
  auto ended = r.spawn(subscription_recv(*g.sub));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  g.tx.reset();
  EXPECT_EQ(ended.join_blocking().value().error(), SdkError::disconnected());
}

TEST(SubscriptionReceive, AnAbandonedWaitLosesNothing) {
  Fed<std::uint16_t> f(1);
  rt::Runtime r = rt::Runtime::multi_thread("sub-abandon", 1);
  auto slept = r.block_on([](Subscription<std::uint16_t>& s) -> rt::Task<bool> {
    auto v = co_await rt::select(rt::sleep(std::chrono::milliseconds(40)), subscription_recv(s));
    co_return v.index() == 0;
  }(*f.sub));
  EXPECT_TRUE(slept);
  f.send(text("77"));
  EXPECT_EQ(r.block_on(subscription_recv(*f.sub)).value(), 77);
}

TEST(SubscriptionRecord, TwoRecordsCountOnceEachAndCloseReleasesOnce) {
  GlobalGlove g;
  auto& hub = *sh::SubscriptionHub::global();
  const auto& name = g.dev.name;
  auto a = device_subscribe_typed<gen::imu_data::ImuData>(name, *g.dev.client, "imu_raw/palm");
  auto b = device_subscribe_typed<gen::imu_data::ImuData>(name, *g.dev.client, "imu_raw/palm");
  ASSERT_TRUE(a.ok() && b.ok()) << (a.ok() ? b.error().to_string() : a.error().to_string());
  EXPECT_NE(a->stream_id(), 0);
  EXPECT_EQ(a->stream_id(), b->stream_id());
  EXPECT_EQ(a->device_name(), name);
  EXPECT_NE(name, g.dev.client->client_serial_number());
  EXPECT_EQ(a->encoding(), static_cast<std::uint8_t>(g.dev.client->resolve_resource("imu_raw/palm")->format));
  ASSERT_EQ(real_entry(hub, name, "imu_raw/palm")->ref_count, 2u);
  a->close();
  a->close();
  EXPECT_EQ(real_entry(hub, name, "imu_raw/palm")->ref_count, 1u);
  { auto gone = std::move(a).value(); }
  EXPECT_EQ(real_entry(hub, name, "imu_raw/palm")->ref_count, 1u);
  { auto gone = std::move(b).value(); }
  EXPECT_FALSE(real_entry(hub, name, "imu_raw/palm"));
  EXPECT_TRUE(g.dev.sim->wait_received(msg::CANCEL_REQ, 1, std::chrono::seconds(2)));
}

TEST(SubscriptionRecord, AReleaseOfAnEndedEntryLeavesItsSuccessorAlone) {
  GlobalGlove g;
  auto& hub = *sh::SubscriptionHub::global();
  auto old = device_subscribe_typed<gen::tactile_frame::TactileFrame>(g.dev.name, *g.dev.client, "tactile").value();
  hub.unregister_device(g.dev.name);
  g.dev.register_on(hub);
  auto fresh = device_subscribe_typed<gen::tactile_frame::TactileFrame>(g.dev.name, *g.dev.client, "tactile").value();
  // The ended entry's forwarder is aborted on its runtime: its channel closes a moment later.
  EXPECT_TRUE(eventually([&] {
    auto r = old.try_recv();
    return !r && r.error() == SdkError::disconnected();
  }, std::chrono::milliseconds(1000)));
  { auto gone = std::move(old); }
  ASSERT_TRUE(real_entry(hub, g.dev.name, "tactile"));
  EXPECT_EQ(real_entry(hub, g.dev.name, "tactile")->ref_count, 1u);
}

// A receive that is waiting when the device leaves the hub ends promptly, for a real topic and
// for a virtual one.
TEST(SubscriptionRecord, AWaitingReceiveEndsSoonAfterUnregister) {
  Echo echo;
  Bind bind(sh::kKindGlove, "imu_data", echo.fn());
  for (const std::string topic : {"imu_raw/thumb", "imu_data/palm"}) {
    SCOPED_TRACE(topic);
    GlobalGlove g;
    auto sub = device_subscribe_typed<gen::imu_data::ImuData>(g.dev.name, *g.dev.client, topic);
    ASSERT_TRUE(sub.ok()) << sub.error().to_string();
    rt::Runtime r = rt::Runtime::multi_thread("sub-unreg", 1);
    std::atomic<bool> started{false};
    Clock::time_point ended;
    auto waiting = r.spawn([](Subscription<gen::imu_data::ImuData>& s, std::atomic<bool>& started,
                              Clock::time_point& ended) -> rt::Task<SdkResult<gen::imu_data::ImuData>> {
      started = true;
      auto v = co_await subscription_recv(s);
      ended = Clock::now();
      co_return v;
    }(*sub, started, ended));
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    sh::SubscriptionHub::global()->unregister_device(g.dev.name);
    const auto t0 = Clock::now();
    auto got = waiting.join_blocking();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().error(), SdkError::disconnected());
    EXPECT_LT(ended - t0, std::chrono::milliseconds(100));
  }
}

TEST(SubscriptionGlobal, TfRecordIsGlobalWithoutRateControl) {
  Echo echo;
  Bind b_tf(sh::kKindGlove, "tf", echo.fn());
  Bind b_imu(sh::kKindGlove, "imu_data", echo.fn());
  EXPECT_EQ(open_global_subscription<gen::frame_transforms::FrameTransforms>("").error(), SdkError::path_not_found(""));
  GlobalGlove g;
  EXPECT_EQ(open_global_subscription<gen::frame_transforms::FrameTransforms>("imu_raw/palm").error(),
            SdkError::path_not_found("imu_raw/palm"));
  EXPECT_EQ(open_global_subscription<gen::imu_data::ImuData>("tf").error().to_string(),
            "Internal error: Type mismatch for global 'tf': expected FrameTransforms, got " +
                std::string("tovi_core::schemas::generated::imu_data::ImuData"));
  auto tf = open_global_subscription<gen::frame_transforms::FrameTransforms>("tf");
  ASSERT_TRUE(tf.ok()) << tf.error().to_string();
  EXPECT_EQ(tf->path(), "tf");
  EXPECT_EQ(tf->device_name(), "__global__");
  EXPECT_EQ(tf->stream_id(), 0);
  EXPECT_EQ(tf->encoding(), 0);
  EXPECT_FALSE(tf->closed());
  EXPECT_EQ(tf->set_rate(100).error(), SdkError::unsupported("global topic 'tf' does not support rate control"));
  { auto gone = std::move(tf).value(); }
  EXPECT_FALSE(virtual_entry(*sh::SubscriptionHub::global(), "__global__", "tf"));
}

TEST(DeviceSubscribe, ChecksInOrder) {
  tovi_sim::LogCapture logs;
  GlobalGlove g;
  const auto& name = g.dev.name;
  const auto& c = *g.dev.client;
  using gen::imu_data::ImuData;
  auto err = [&](const std::string& path) { return device_subscribe_typed<ImuData>(name, c, path).error().to_string(); };
  const auto subs = g.dev.sim->count_received(msg::SUB);
  EXPECT_EQ(err("/sensor/tactile_matrix"),
            "Invalid path format '/sensor/tactile_matrix': topic path must not start with '/'. Use "
            "'sensor/tactile_matrix' instead of '/sensor/tactile_matrix'.");
  EXPECT_EQ(err(""), "Invalid path format '': path cannot be empty");
  EXPECT_EQ(err("no/such"), "Path not found: no/such");
  EXPECT_EQ(err("rate/request"), "Access denied for 'rate/request': resource does not support SUB operation");
  EXPECT_EQ(err("tactile"), "Schema mismatch at 'tactile': expected 0x0105, got 0x0100");
  EXPECT_EQ(device_subscribe_typed<gen::control_mode_vec::ControlModeVec>(name, c, "tactile_residual").error().to_string(),
            "Internal error: Type mismatch for 'tactile_residual': expected TactileResidual, got "
            "tovi_core::schemas::generated::control_mode_vec::ControlModeVec");
  EXPECT_EQ(device_subscribe_typed<double>(name, c, "algorithms.tactile_binary.sensitivity").error().to_string(),
            "Internal error: Virtual resource 'algorithms.tactile_binary.sensitivity' is not subscribable");
  EXPECT_EQ(g.dev.sim->count_received(msg::SUB), subs);
  auto& hub = *sh::SubscriptionHub::global();
  EXPECT_FALSE(virtual_entry(hub, name, "tactile_residual"));
  EXPECT_FALSE(real_entry(hub, name, "tactile"));
  EXPECT_EQ(logs.count_containing("INFO tovi_sdk::device: [" + name + "] SUBSCRIBE "), 7u);
  // A disconnected device: the path check still comes first, then Disconnected, virtual or real.
  (void)registry().disconnect(name, tovi_client::DisconnectReason::UserInitiated);
  EXPECT_EQ(err("/x"), "Invalid path format '/x': topic path must not start with '/'. Use 'sensor/tactile_matrix' instead of '/sensor/tactile_matrix'.");
  EXPECT_EQ(device_subscribe_typed<ImuData>(name, c, "imu_data/palm").error(), SdkError::disconnected());
  EXPECT_EQ(device_subscribe_typed<ImuData>(name, c, "imu_raw/palm").error(), SdkError::disconnected());
}

TEST(DeviceSubscribe, VirtualTopicsAndSchemaZero) {
  Echo echo;
  Bind bind(sh::kKindGlove, "imu_data", echo.fn());
  GlobalGlove g([](tovi_sim::SimConfig& cfg) {
    for (auto& r : cfg.node_type_pages.at(0).node_types.at(0).resources) {
      if (r.path == "tactile_zones") r.schema_id = 0;
    }
  });
  auto& hub = *sh::SubscriptionHub::global();
  const auto& name = g.dev.name;
  auto v = device_subscribe_typed<gen::imu_data::ImuData>(name, *g.dev.client, "imu_data/palm");
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(v->stream_id(), 0);
  EXPECT_EQ(v->encoding(), 0);
  EXPECT_EQ(virtual_entry(hub, name, "imu_data/palm")->ref_count, 1u);
  // Schema 0 takes any type, with the resource's encoding.
  auto z = device_subscribe_typed<gen::emf_pose_array::EmfPoseArray>(name, *g.dev.client, "tactile_zones");
  ASSERT_TRUE(z.ok()) << z.error().to_string();
  EXPECT_EQ(z->encoding(), static_cast<std::uint8_t>(g.dev.client->resolve_resource("tactile_zones")->format));
  EXPECT_NE(z->stream_id(), 0);
}

TEST(DeviceSubscribe, ARealResourceShadowsAVirtualTopicOnlyWithSubAndItsSchema) {
  tovi_sim::LogCapture logs;
  Echo echo;
  Bind bind(sh::kKindGlove, "imu_data", echo.fn());
  GlobalGlove g([](tovi_sim::SimConfig& cfg) {
    auto& res = cfg.node_type_pages.at(0).node_types.at(0).resources;
    res.push_back({0x40, "imu_data/palm", 4, 0x0105, 1, false});   // SUB, the virtual topic's schema
    res.push_back({0x41, "imu_data/thumb", 4, 0x0104, 1, false});  // SUB, another schema
  });
  const auto& name = g.dev.name;
  auto real = device_subscribe_typed<gen::imu_data::ImuData>(name, *g.dev.client, "imu_data/palm");
  ASSERT_TRUE(real.ok()) << real.error().to_string();
  EXPECT_NE(real->stream_id(), 0);
  EXPECT_TRUE(logs.contains("INFO tovi_sdk::device: [" + name +
                            "] 'imu_data/palm' is provided by the device as a real resource; subscribing to it instead "
                            "of the virtual pipeline"));
  auto kept = device_subscribe_typed<gen::imu_data::ImuData>(name, *g.dev.client, "imu_data/thumb");
  ASSERT_TRUE(kept.ok()) << kept.error().to_string();
  EXPECT_EQ(kept->stream_id(), 0);
  EXPECT_TRUE(logs.contains("WARN tovi_sdk::device: [" + name +
                            "] device provides real resource 'imu_data/thumb' but it cannot shadow the virtual "
                            "definition (can_sub=true, schema_id=0x0104, virtual output 0x0105); keeping virtual "
                            "subscription"));
}

TEST(TypedStreamAsSdk, LagIsAnInternalErrorAndErrorsConverted) {
  auto [tx, rx] = rt::broadcast::channel<RawSample>(4);
  auto [ctl, ctl_rx] = rt::mpsc::channel<std::uint16_t>(4);
  tovi_client::stream::TypedStream<std::uint16_t> s(tovi_client::stream::StreamHandle(5, std::move(rx), ctl), 0);
  EXPECT_EQ(typed_stream_try_recv_as_sdk(s).error(), SdkError::no_data());
  for (std::uint8_t i = 0; i < 7; ++i) ASSERT_TRUE(tx.send(sample(Bytes{i})).ok());
  EXPECT_EQ(typed_stream_try_recv_as_sdk(s).error(), SdkError::internal("Subscription lagged by 3 messages"));
  EXPECT_EQ(typed_stream_try_recv_as_sdk(s).value(), 3);  // three lost, the oldest retained next
  ASSERT_TRUE(tx.send(sample(Bytes{0xff})).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(typed_stream_try_recv_as_sdk(s).ok());
  EXPECT_EQ(typed_stream_try_recv_as_sdk(s).error(), SdkError::deserialize_error("from client"));
  { auto gone = std::move(tx); }
  EXPECT_EQ(typed_stream_try_recv_as_sdk(s).error(), SdkError::disconnected());
}

TEST(ObservePublished, ALinkDeviceIsRefusedAfterAccessAndSchema) {
  tovi_sim::LogCapture logs;
  tovi_sim::SimConfig cfg;
  cfg.serial = "GLVT000000000021";
  tovi_sim::apply_glove_profile(cfg);
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  tovi_client::device::ConnectOptions o;
  o.auto_time_sync_interval = std::nullopt;
  auto c = tovi_client::connections::connect_address("observer", sim.udp_address(), o, registry());
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  auto err = [&](auto r) { return r.error().to_string(); };
  EXPECT_EQ(err(observe_published<std::string>("obs", *c, "")), "Invalid path format '': path cannot be empty");
  EXPECT_EQ(err(observe_published<std::string>("obs", *c, "glove/none")), "Path not found: glove/none");
  EXPECT_EQ(err(observe_published<std::string>("obs", *c, "glove/imu")),
            "Access denied for 'glove/imu': resource does not support PUB operation");
  EXPECT_EQ(err(observe_published<std::uint16_t>("obs", *c, "glove/haptics")),
            "Schema mismatch at 'glove/haptics': expected 0x0002, got 0x000c");
  EXPECT_EQ(err(observe_published<std::string>("obs", *c, "glove/haptics")),
            "Unsupported operation: published observation requires an existing shared Zenoh session");
  EXPECT_EQ(logs.count_containing("INFO tovi_sdk::device: [obs] OBSERVE PUBLISHED "), 5u);
  // The client's own checks, with its texts.
  using tovi_client::stream::client_observe_typed;
  EXPECT_EQ(client_observe_typed<std::string>(*c, "glove/none").error(),
            tovi_client::ClientError::path_not_found("glove/none"));
  EXPECT_EQ(client_observe_typed<std::vector<double>>(*c, "glove/haptics").error().to_string(),
            "Schema mismatch for 'glove/haptics': expected 0x0015, got 0x000C");
  EXPECT_EQ(sim.count_received(msg::SUB), 0u);
  (void)registry().disconnect("observer", tovi_client::DisconnectReason::UserInitiated);
}
