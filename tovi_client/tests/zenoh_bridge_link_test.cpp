// The bridge end to end in one process: the simulated glove over the link (UDP 127.0.0.1), its
// client bridged on one Zenoh session, and a second session that reaches it as another process
// would: queries, capability pages, subscriptions, liveliness and status.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <tuple>

#include "tovi_client/capability/capability.hpp"
#include "tovi_client/connections/connect.hpp"
#include "tovi_client/zenoh_backend/capability_pages.hpp"
#include "tovi_client/zenoh_backend/connect.hpp"
#include "tovi_client/zenoh_backend/session.hpp"
#include "tovi_client/zenoh_bridge/bridge.hpp"
#include "tovi_client/zenoh_bridge/query.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_sim/glove.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_sim/sim_device.hpp"
#include "tovi_testing/thread_stats.hpp"
#include "zenoh_bridge_sessions.hpp"
#include "zenoh_inbox.hpp"

using namespace tovi_client;
using namespace tovi_client::zenoh_bridge;
using namespace std::chrono_literals;
namespace rt = tovi_core::rt;
namespace msg = tovi_core::link::msg;
using zenoh_test::Inbox;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
bool eventually(F f, std::chrono::milliseconds within = 3s) {
  const auto end = Clock::now() + within;
  while (!f()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string text_of(const zenoh::Reply& r) {
  return r.ok() ? std::string(r.sample().payload_str()) : std::string(r.error().payload_str());
}

struct Rig {
  explicit Rig(std::function<void(tovi_sim::SimConfig&)> edit = {}) {
    tovi_sim::SimConfig cfg;
    cfg.serial = "A.B";
    tovi_sim::apply_glove_profile(cfg);
    cfg.stream_rate_hz = 200;
    if (edit) edit(cfg);
    sim = std::make_unique<tovi_sim::SimDevice>(cfg);
    sim->start();
    device::ConnectOptions o;
    o.auto_time_sync_interval = std::nullopt;
    auto c = connections::connect_address("glove", sim->udp_address(), o, registry);
    if (!c) throw std::runtime_error(c.error().to_string());
    client.emplace(std::move(c).value());

    auto sessions = zenoh_bridge_test::linked_sessions(2000ms);
    owner = sessions.owner;
    far = sessions.far;
    runtime = zenoh_backend::bridge_runtime().value();
  }
  ~Rig() {
    if (handle) (void)handle->stop_blocking();
    if (client) (void)backend::DeviceClient::disconnect(*client, client->detach());
  }

  std::vector<std::uint8_t> snapshot() const {
    return zenoh_backend::capability_summary_json(client->resource_list(), {"glove"}, "1.2.3", "A.B", 1);
  }
  tovi_core::Result<BridgeHandle, BridgeError> start(std::optional<rt::oneshot::Receiver<tovi_core::Unit>> cancel = {}) {
    auto [tx, rx] = rt::oneshot::channel<tovi_core::Unit>();
    keep_cancel = std::move(tx);
    auto j = runtime.spawn(start_bridge(snapshot(), *client, owner, cancel ? std::move(*cancel) : std::move(rx)));
    return std::move(j.join_blocking()).value();
  }
  void start_ok() {
    auto h = start();
    if (!h) throw std::runtime_error(h.error().to_string());
    handle.emplace(std::move(h).value());
    // The far session knows the bridge's queryables once it knows its token (declared after them).
    if (!eventually([&] { return alive(); })) throw std::runtime_error("the far session did not see the bridge");
  }
  std::vector<zenoh::Reply> query(const std::string& selector, std::optional<std::string> payload = {},
                                  std::chrono::milliseconds timeout = 3s) const {
    zenoh::GetOptions o;
    o.timeout = timeout;
    o.consolidation = zenoh::Consolidation::None;
    if (payload) o.payload = zenoh::Bytes(payload->begin(), payload->end());
    auto r = far->get_collect(selector, o);
    return r ? std::move(r).value() : std::vector<zenoh::Reply>{};
  }
  bool alive() const {
    auto r = far->liveliness_get_collect("tovi/A_B/@alive", 1s);
    return r && !r->empty() && r->front().ok();
  }

  connections::ClientManager registry;
  std::unique_ptr<tovi_sim::SimDevice> sim;
  std::optional<backend::DeviceClient> client;
  zenoh_backend::SessionPtr owner, far;
  rt::Handle runtime;
  std::optional<rt::oneshot::Sender<tovi_core::Unit>> keep_cancel;
  std::optional<BridgeHandle> handle;
};

}  // namespace

TEST(ZenohBridgeLink, RefusalsCarryTheirExactTexts) {
  Rig rig([](tovi_sim::SimConfig&) {});
  rig.start_ok();
  EXPECT_EQ(rig.handle->serial(), "A_B");
  struct Case {
    std::string selector;
    std::optional<std::string> payload;
    std::string_view text;
    std::size_t bytes;
  };
  const std::vector<Case> cases = {
      {"tovi/A_B/*", {}, kWildcardRefusal, 58},
      {"tovi/A_B/**", {}, kWildcardRefusal, 58},
      {"tovi/A_B/@capability?kind=bogus", {}, kUnsupportedCapability, 28},
      {"tovi/A_B/@capability?index=1", {}, kUnsupportedCapability, 28},
      {"tovi/A_B/@capability?kind=nodes&index=9", {}, kUnsupportedCapability, 28},
      {"tovi/A_B/glove/nothing", {}, kUnknownResource, 34},
      {"tovi/A_B/glove/nothing", std::string("\x01"), kUnknownResource, 34},
      {"tovi/A_B/glove/settings/gain", std::string("\x90\x03"), kDirectOnly, 136},
      {"tovi/A_B/glove/imu", {}, kNotReadable, 37},
      {"tovi/A_B/glove/haptics", {}, kNotReadable, 37},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto replies = rig.query(c.selector, c.payload);
    ASSERT_FALSE(replies.empty());
    for (auto& r : replies) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().payload_str(), c.text);
      EXPECT_EQ(r.error().payload.size(), c.bytes);
    }
  }
  EXPECT_EQ(kBusy.size(), 37u);
  EXPECT_EQ(kRequestFailed.size(), 28u);
  EXPECT_EQ(kStopping.size(), 25u);

  // A GET is read from the device, bytes unchanged.
  auto gain = rig.query("tovi/A_B/glove/settings/gain");
  ASSERT_EQ(gain.size(), 1u);
  ASSERT_TRUE(gain[0].ok()) << text_of(gain[0]);
  EXPECT_EQ(gain[0].sample().payload, (zenoh::Bytes{0x90, 0x03}));
  EXPECT_EQ(gain[0].sample().key, "tovi/A_B/glove/settings/gain");

  // A read that the device refuses is one failure text.
  rig.sim->faults([](tovi_sim::SimFaults& f) { f.status[msg::GET_REQ] = 3; });
  auto failed = rig.query("tovi/A_B/glove/settings/gain");
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_FALSE(failed[0].ok());
  EXPECT_EQ(failed[0].error().payload_str(), kRequestFailed);
}

TEST(ZenohBridgeLink, PagesReadBackAsTheOwnersCapability) {
  Rig rig;
  rig.start_ok();
  auto plain = rig.query("tovi/A_B/@capability");
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_TRUE(plain[0].ok());
  EXPECT_EQ(plain[0].sample().payload, rig.snapshot());

  auto summary = rig.query("tovi/A_B/@capability?kind=summary");
  ASSERT_EQ(summary.size(), 1u);
  auto merged = zenoh_backend::merge_capability_pages({summary[0].sample().payload});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->flag, std::optional<std::uint8_t>(2));
  EXPECT_EQ(merged->serial_number, "A.B");

  std::vector<capability::NodeTypeEntry> types;
  std::vector<capability::NodeEntry> nodes;
  for (std::optional<std::uint8_t> i = 0; i; ) {
    auto r = rig.query("tovi/A_B/@capability?kind=node_types&index=" + std::to_string(*i));
    ASSERT_EQ(r.size(), 1u);
    ASSERT_TRUE(r[0].ok());
    auto page = zenoh_backend::read_node_type_page(r[0].sample().payload, 2);
    ASSERT_TRUE(page) << page.error();
    for (auto& t : page->entries) types.push_back(t);
    i = zenoh_backend::next_page_index(page->current_index, page->total_count);
  }
  for (std::optional<std::uint8_t> i = 0; i; ) {
    auto r = rig.query("tovi/A_B/@capability?kind=nodes&index=" + std::to_string(*i));
    ASSERT_EQ(r.size(), 1u);
    auto page = zenoh_backend::read_node_list_page(r[0].sample().payload, 2);
    ASSERT_TRUE(page) << page.error();
    for (auto& n : page->entries) nodes.push_back(n);
    i = zenoh_backend::next_page_index(page->current_index, page->total_count);
  }
  // An index that does not read counts as 0.
  auto x = rig.query("tovi/A_B/@capability?kind=nodes&index=x");
  auto first = rig.query("tovi/A_B/@capability?kind=nodes&index=0");
  ASSERT_EQ(x.size(), 1u);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(x[0].sample().payload, first[0].sample().payload);

  using Entry = std::tuple<std::string, std::uint8_t, std::uint16_t>;
  std::set<Entry> far_side, owner_side;
  for (auto& r : capability::dedup_capabilities(types, nodes).resource_list)
    far_side.emplace(r.path, r.access, r.schema_id);
  for (auto& r : rig.client->resource_list()) owner_side.emplace(r.path, r.access, r.schema_id);
  EXPECT_EQ(far_side, owner_side);
}

TEST(ZenohBridgeLink, SlowDeviceRunsFourReadsAndAnswersTheRestBusy) {
  Rig rig;
  rig.start_ok();
  rig.sim->faults([](tovi_sim::SimFaults& f) { f.delay = 1500ms; });
  // The bounds below also allow for the time a busy machine kept the threads from a processor.
  const tovi_testing::ProcessorWait waited;
  struct Outcome {
    std::mutex mu;
    std::vector<std::pair<std::string, Clock::duration>> replies;
  } out;
  const auto sent = Clock::now();
  zenoh::GetOptions o;
  o.timeout = 10s;
  o.consolidation = zenoh::Consolidation::None;
  constexpr int kQueries = 4 + 64 + 12;
  for (int i = 0; i < kQueries; ++i)
    ASSERT_TRUE(rig.far->get("tovi/A_B/glove/settings/gain", o, [&](const zenoh::Reply& r) {
      std::lock_guard lk(out.mu);
      out.replies.emplace_back(r.ok() ? std::string("ok") : text_of(r), Clock::now() - sent);
    }));
  // The twelve beyond the queue are refused at once.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(out.mu);
    return out.replies.size() >= 12;
  }));
  {
    const auto held_back = waited.so_far();
    std::lock_guard lk(out.mu);
    for (auto& [text, at] : out.replies) {
      EXPECT_EQ(text, kBusy);
      EXPECT_LT(at, 1000ms + held_back);
    }
  }
  // Capability queries are answered meanwhile.
  const tovi_testing::ProcessorWait cap_waited;
  const auto cap_sent = Clock::now();
  auto cap = rig.query("tovi/A_B/@capability?kind=summary");
  ASSERT_EQ(cap.size(), 1u);
  EXPECT_TRUE(cap[0].ok());
  EXPECT_LT(Clock::now() - cap_sent, 100ms + cap_waited.so_far());

  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(out.mu);
    return out.replies.size() == static_cast<std::size_t>(kQueries);
  }, 8s));
  std::lock_guard lk(out.mu);
  std::size_t ok = 0, busy = 0;
  for (auto& [text, at] : out.replies) {
    ok += text == "ok";
    busy += text == kBusy;
  }
  EXPECT_EQ(ok, 4u);
  EXPECT_EQ(busy, static_cast<std::size_t>(kQueries - 4));
}

TEST(ZenohBridgeLink, StreamOpensOnlyWhileAFarSubscriberListens) {
  Rig rig;
  rig.start_ok();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.sim->count_received(msg::SUB), 0u);

  Inbox<zenoh::Sample> got;
  auto sub = rig.far->declare_subscriber("tovi/A_B/glove/imu", [&](const zenoh::Sample& s) { got.push(s); });
  ASSERT_TRUE(sub);
  ASSERT_TRUE(rig.sim->wait_received(msg::SUB, 1, 2s));
  ASSERT_TRUE(got.wait_for_count(5, 3s));
  EXPECT_EQ(got.items()[0].payload.size(), 64u);

  sub->undeclare();
  const tovi_testing::ProcessorWait waited;  // how long a busy machine held the threads back
  const auto left = Clock::now();
  ASSERT_TRUE(rig.sim->wait_received(msg::CANCEL_REQ, 1, 5s));
  EXPECT_LT(Clock::now() - left, 500ms + waited.so_far());
  EXPECT_TRUE(eventually([&] { return rig.sim->active_streams().empty(); }));
}

TEST(ZenohBridgeLink, StopPublishesOfflineAndLeavesNothingDeclared) {
  Rig rig;
  Inbox<zenoh::Sample> status;
  auto st = rig.far->declare_subscriber("tovi/A_B/@status", [&](const zenoh::Sample& s) { status.push(s); });
  ASSERT_TRUE(st);
  std::this_thread::sleep_for(100ms);
  rig.start_ok();
  ASSERT_TRUE(status.wait_for_count(1, 2s));
  EXPECT_EQ(status.items()[0].payload_str(), "online");
  EXPECT_TRUE(rig.alive());

  auto h = std::move(*rig.handle);
  rig.handle.reset();
  ASSERT_TRUE(h.stop_blocking());
  EXPECT_TRUE(h.is_finished());
  ASSERT_TRUE(status.wait_for_count(2, 2s));
  EXPECT_EQ(status.items()[1].payload_str(), "offline");
  EXPECT_FALSE(rig.alive());
  EXPECT_TRUE(rig.query("tovi/A_B/@capability", {}, 500ms).empty());
  // Stopping again changes nothing.
  EXPECT_TRUE(h.stop_blocking());
}

TEST(ZenohBridgeLink, DisconnectedDeviceStopsTheBridge) {
  Rig rig;
  rig.start_ok();
  ASSERT_TRUE(rig.alive());
  rig.sim->faults([](tovi_sim::SimFaults& f) { f.silence = true; });
  // The session's heartbeat timeout (3 s), then at most 1 s more.
  EXPECT_TRUE(eventually([&] { return rig.handle->is_finished(); }, 4500ms));
  EXPECT_TRUE(eventually([&] { return !rig.alive(); }, 1s));
}

TEST(ZenohBridgeLink, CancelledStartupLeavesNothing) {
  Rig rig;
  auto [tx, rx] = rt::oneshot::channel<tovi_core::Unit>();
  (void)tx.send(tovi_core::Unit{});
  auto r = rig.start(std::move(rx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Device error: Bridge startup cancelled");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(rig.alive());
  EXPECT_TRUE(rig.query("tovi/A_B/@capability", {}, 500ms).empty());
  // The startup lock was given back: the next startup runs.
  rig.start_ok();
  EXPECT_TRUE(rig.alive());
}

// Startups run one after the other: the second one's "online" comes only after the first has
// reported itself started.
TEST(ZenohBridgeLink, TwoStartupsAtOnceBothRun) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  Rig rig;
  Inbox<std::size_t> started_before_online;
  auto st = rig.far->declare_subscriber("tovi/A_B/@status", [&](const zenoh::Sample& s) {
    if (s.payload_str() == "online") started_before_online.push(logs.count_containing("Bridge started: "));
  });
  ASSERT_TRUE(st);
  std::this_thread::sleep_for(100ms);
  auto [tx1, rx1] = rt::oneshot::channel<tovi_core::Unit>();
  auto [tx2, rx2] = rt::oneshot::channel<tovi_core::Unit>();
  auto first = rig.runtime.spawn(start_bridge(rig.snapshot(), *rig.client, rig.owner, std::move(rx1)));
  auto second = rig.runtime.spawn(start_bridge(rig.snapshot(), *rig.client, rig.owner, std::move(rx2)));
  auto a = first.join_blocking().value();
  auto b = second.join_blocking().value();
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_TRUE(rig.alive());
  ASSERT_TRUE(started_before_online.wait_for_count(2));
  EXPECT_GE(started_before_online.items()[1], 1u);
  EXPECT_TRUE(a->stop_blocking());
  EXPECT_TRUE(b->stop_blocking());
  // The far session learns of the undeclarations a moment later.
  EXPECT_TRUE(eventually([&] { return !rig.alive(); }, 1s));
}

TEST(ZenohBridgeLink, DroppedCancelSenderCancels) {
  Rig rig;
  auto j = rig.runtime.spawn(
      start_bridge(rig.snapshot(), *rig.client, rig.owner, rt::oneshot::channel<tovi_core::Unit>().second));
  auto r = j.join_blocking().value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Bridge startup cancelled");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(rig.alive());
}

TEST(ZenohBridgeLink, FarConnectHoldsTheOwnersCapabilityAndCannotWrite) {
  Rig rig;
  rig.start_ok();
  connections::ClientManager reg;
  auto far = zenoh_backend::zenoh_connect_thread(reg, "far", "A.B", std::string("zenoh://A_B"),
                                                 zenoh_backend::AttachMode::ClientOnly, rig.owner->listen_endpoints()[0],
                                                 false, 5s);
  ASSERT_TRUE(far) << far.error().to_string();
  EXPECT_TRUE(far->is_zenoh());
  using Entry = std::tuple<std::string, std::uint8_t, std::uint16_t>;
  std::set<Entry> far_side, owner_side;
  for (auto& r : far->resource_list()) far_side.emplace(r.path, r.access, r.schema_id);
  for (auto& r : rig.client->resource_list()) owner_side.emplace(r.path, r.access, r.schema_id);
  EXPECT_EQ(far_side, owner_side);

  auto serial = far->get_raw("glove/info/serial");
  ASSERT_TRUE(serial) << serial.error().to_string();
  EXPECT_EQ(*serial, rig.client->get_raw("glove/info/serial").value());

  const std::uint8_t gain[] = {0x10, 0x01};
  auto set = far->set_raw("glove/settings/gain", gain);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().to_string(), "Protocol error: Zenoh query error: SET error: " + std::string(kDirectOnly));
  EXPECT_EQ(rig.sim->count_requests(msg::SET_REQ, "glove/settings/gain"), 0u);
  (void)backend::DeviceClient::disconnect(*far, nullptr);
}
