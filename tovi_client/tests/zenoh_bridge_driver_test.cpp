// The bridge over an in-SDK driver whose openings fail on cue and whose resources carry their
// own data formats, reached from a second session as another process would reach it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tovi_client/registry/registry.hpp"
#include "tovi_client/zenoh_backend/capability_pages.hpp"
#include "tovi_client/zenoh_backend/connect.hpp"
#include "tovi_client/zenoh_backend/keys.hpp"
#include "tovi_client/zenoh_bridge/bridge.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_sim/scripted_driver.hpp"
#include "tovi_testing/thread_stats.hpp"
#include "zenoh_bridge_sessions.hpp"
#include "zenoh_inbox.hpp"

using namespace tovi_client;
using namespace tovi_client::zenoh_bridge;
using namespace std::chrono_literals;
namespace rt = tovi_core::rt;
using tovi_core::encoding::PayloadEncoding;
using zenoh_test::Inbox;
using Clock = std::chrono::steady_clock;

namespace {

struct DriverRig {
  explicit DriverRig(std::string alias, std::vector<std::string> streams = {"s"},
                     std::function<void(tovi_sim::ScriptedDriver&)> edit = {})
      : drv(std::make_shared<tovi_sim::ScriptedDriver>(std::move(streams))) {
    if (edit) edit(*drv);
    client.emplace(tovi_sim::ScriptedDriver::client(drv, alias));
    sn = zenoh_backend::sanitize_key_segment(client->client_serial_number());
    auto sessions = zenoh_bridge_test::linked_sessions();
    owner = sessions.owner;
    far = sessions.far;
  }
  ~DriverRig() {
    if (handle) (void)handle->stop_blocking();
  }
  tovi_core::Result<BridgeHandle, BridgeError> start() {
    auto [tx, rx] = rt::oneshot::channel<tovi_core::Unit>();
    cancel.emplace(std::move(tx));
    auto snapshot = zenoh_backend::capability_summary_json(client->resource_list(), {}, "1.0.0",
                                                           client->client_serial_number(), 3);
    auto runtime = zenoh_backend::bridge_runtime().value();
    return std::move(runtime.spawn(start_bridge(snapshot, *client, owner, std::move(rx))).join_blocking()).value();
  }
  void start_ok() {
    auto h = start();
    ASSERT_TRUE(h) << h.error().to_string();
    handle.emplace(std::move(h).value());
    // The far session knows the bridge's entities once it knows its token (declared after them).
    for (int i = 0; i < 200; ++i) {
      auto t = far->liveliness_get_collect(zenoh_backend::alive_key(sn), 500ms);
      if (t && !t->empty() && t->front().ok()) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the far session did not see the bridge";
  }

  std::shared_ptr<tovi_sim::ScriptedDriver> drv;
  std::optional<backend::DeviceClient> client;
  std::string sn;
  zenoh_backend::SessionPtr owner, far;
  std::optional<rt::oneshot::Sender<tovi_core::Unit>> cancel;
  std::optional<BridgeHandle> handle;
};

// Milliseconds between consecutive instants.
std::vector<long> gaps_ms(const std::vector<Clock::time_point>& t) {
  std::vector<long> out;
  for (std::size_t i = 1; i < t.size(); ++i)
    out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t[i] - t[i - 1]).count()));
  return out;
}

}  // namespace

TEST(ZenohBridgeDriver, TimedOutOpeningsBackOffThenForward) {
  DriverRig rig("B.1", {"s"}, [](tovi_sim::ScriptedDriver& d) {
    d.fail_subscribes("s", ClientError(ClientError::Kind::OperationTimeout), 4);
  });
  rig.start_ok();
  const tovi_testing::ProcessorWait waited;
  Inbox<zenoh::Sample> got;
  auto sub = rig.far->declare_subscriber(zenoh_backend::resource_key(rig.sn, "s"),
                                         [&](const zenoh::Sample& s) { got.push(s); });
  ASSERT_TRUE(sub);
  const auto end = Clock::now() + 20s;
  while (rig.drv->subscribe_times("s").size() < 5 && Clock::now() < end) std::this_thread::sleep_for(10ms);
  const auto gaps = gaps_ms(rig.drv->subscribe_times("s"));
  ASSERT_EQ(gaps.size(), 4u);
  // Each within 50 ms of its back-off, later by at most as long as a busy machine kept the
  // threads from a processor.
  const long held_back =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited.so_far()).count());
  const long want[] = {100, 200, 400, 800};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_GE(gaps[i], want[i] - 50) << i;
    EXPECT_LE(gaps[i], want[i] + 50 + held_back) << i;
  }
  // The fifth opening worked: samples reach the far subscriber.
  for (int i = 0; i < 100 && got.items().empty(); ++i) {
    rig.drv->emit("s", {1, 2, 3});
    got.wait_for_count(1, 20ms);
  }
  ASSERT_FALSE(got.items().empty());
  EXPECT_EQ(got.items()[0].payload, (zenoh::Bytes{1, 2, 3}));
}

TEST(ZenohBridgeDriver, PermanentFailureWaitsForANewSubscriber) {
  DriverRig rig("B.2", {"s"}, [](tovi_sim::ScriptedDriver& d) {
    d.fail_subscribes("s", ClientError::path_not_found("s"), 1);
  });
  rig.start_ok();
  const std::string key = zenoh_backend::resource_key(rig.sn, "s");
  auto sub = rig.far->declare_subscriber(key, [](const zenoh::Sample&) {});
  for (int i = 0; i < 2000 && rig.drv->subscribes("s") == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(rig.drv->subscribes("s"), 1u);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(rig.drv->subscribes("s"), 1u);
  sub->undeclare();
  std::this_thread::sleep_for(100ms);
  Inbox<zenoh::Sample> got;
  auto again = rig.far->declare_subscriber(key, [&](const zenoh::Sample& s) { got.push(s); });
  for (int i = 0; i < 2000 && rig.drv->subscribes("s") < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rig.drv->subscribes("s"), 2u);
  for (int i = 0; i < 100 && got.items().empty(); ++i) {
    rig.drv->emit("s", {7});
    got.wait_for_count(1, 20ms);
  }
  EXPECT_FALSE(got.items().empty());
}

TEST(ZenohBridgeDriver, FailedOpeningsOfTwoResourcesAreBothRetried) {
  DriverRig rig("B.3", {"a", "b"}, [](tovi_sim::ScriptedDriver& d) {
    d.fail_subscribes("a", ClientError(ClientError::Kind::OperationTimeout), 1);
    d.fail_subscribes("b", ClientError(ClientError::Kind::OperationTimeout), 1);
  });
  rig.start_ok();
  auto sa = rig.far->declare_subscriber(zenoh_backend::resource_key(rig.sn, "a"), [](const zenoh::Sample&) {});
  auto sb = rig.far->declare_subscriber(zenoh_backend::resource_key(rig.sn, "b"), [](const zenoh::Sample&) {});
  for (int i = 0; i < 400 && (rig.drv->subscribes("a") < 2 || rig.drv->subscribes("b") < 2); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rig.drv->subscribes("a"), 2u);
  EXPECT_EQ(rig.drv->subscribes("b"), 2u);
}

// The far client reads the capability from the bridge's node pages, which carry no data format,
// and not from the summary's resource list (the summary lists none): every resource takes the
// format its path and schema id give, postcard here. A driver resource whose own format is JSON
// or little-endian bytes is therefore postcard on the far side; its raw value still arrives as it
// is. The full snapshot, served to a query without parameters, keeps each resource's format.
TEST(ZenohBridgeDriver, FarConnectTakesEachFormatFromThePagesAlone) {
  DriverRig rig("J.1", {"s"}, [](tovi_sim::ScriptedDriver& d) {
    d.add_resource("cfg", capability::kAccessGet, PayloadEncoding::Json, {'{', '}'});
    d.add_resource("raw", capability::kAccessGet, PayloadEncoding::LeBytes, {1, 0});
  });
  rig.start_ok();
  connections::ClientManager reg;
  auto far = zenoh_backend::zenoh_connect_thread(reg, "far", "SCRIPTEDJ.1", std::string("zenoh://") + rig.sn,
                                                 zenoh_backend::AttachMode::ClientOnly, rig.owner->listen_endpoints()[0],
                                                 false, 5s);
  ASSERT_TRUE(far) << far.error().to_string();
  for (const char* path : {"cfg", "raw", "s"}) {
    SCOPED_TRACE(path);
    auto r = far->resolve_resource(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->format, PayloadEncoding::Postcard);
  }
  auto v = far->get_raw("cfg");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(*v, (backend::Bytes{'{', '}'}));
  (void)backend::DeviceClient::disconnect(*far, nullptr);

  auto snapshot = rig.far->get_collect(zenoh_backend::capability_key(rig.sn), zenoh::GetOptions{2s});
  ASSERT_TRUE(snapshot);
  ASSERT_FALSE(snapshot->empty());
  ASSERT_TRUE(snapshot->front().ok());
  auto page = zenoh_backend::read_summary_page(snapshot->front().sample().payload);
  ASSERT_TRUE(page) << page.error();
  EXPECT_FALSE(page->flag);
  std::map<std::string, std::string> formats;
  for (const auto& e : page->resources) formats[e.path] = e.serde_format;
  EXPECT_EQ(formats["cfg"], "json");
  EXPECT_EQ(formats["raw"], "le_bytes");
}

// A far connect that links before the bridge has declared anything asks for the summary only
// once a query can reach the bridge: its first pass gets the summary, and no resource takes its
// format from the fallback's snapshot. (Asked at once, both queries of the first pass would end
// with no reply, or, with the declarations arriving between them, the snapshot would answer.)
TEST(ZenohBridgeDriver, AFarConnectBeforeTheBridgeIsKnownWaitsForItsQueryable) {
  DriverRig rig("J.2", {"s"}, [](tovi_sim::ScriptedDriver& d) {
    d.add_resource("cfg", capability::kAccessGet, PayloadEncoding::Json, {'{', '}'});
  });
  tovi_sim::LogCapture logs;
  connections::ClientManager reg;
  auto far_connect = std::async(std::launch::async, [&] {
    return zenoh_backend::zenoh_connect_thread(reg, "far", "SCRIPTEDJ.2", std::string("zenoh://") + rig.sn,
                                               zenoh_backend::AttachMode::ClientOnly, rig.owner->listen_endpoints()[0],
                                               false, 5s);
  });
  std::this_thread::sleep_for(200ms);
  rig.start_ok();
  auto far = far_connect.get();
  ASSERT_TRUE(far) << far.error().to_string();
  EXPECT_EQ(logs.count_containing("Zenoh capability attempt"), 0u);
  for (const char* path : {"cfg", "s"}) {
    SCOPED_TRACE(path);
    auto r = far->resolve_resource(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->format, PayloadEncoding::Postcard);
  }
  (void)backend::DeviceClient::disconnect(*far, nullptr);
}

TEST(ZenohBridgeDriver, SerialThatIsNoKeySegmentIsRefusedBeforeAnything) {
  DriverRig rig("x*y");
  auto r = rig.start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Device error: Cannot share this device: serial number 'SCRIPTEDx*y' is not a key segment");
  auto tokens = rig.far->liveliness_get_collect("tovi/**", 500ms);
  ASSERT_TRUE(tokens);
  EXPECT_TRUE(tokens->empty());
  auto replies = rig.far->get_collect("tovi/**", zenoh::GetOptions{500ms});
  ASSERT_TRUE(replies);
  for (auto& rep : *replies) EXPECT_TRUE(!rep.ok() && rep.error().payload_str() == "Timeout");
}
