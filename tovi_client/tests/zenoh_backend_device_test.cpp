// A Zenoh device end to end: connect (summary and node pages), reads with their attempts, writes,
// subscriptions and time sync, against the simulated Zenoh device on 127.0.0.1.
#include <gtest/gtest.h>
#include "tovi_core/platform/system.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "zenoh_backend_loopback.hpp"
#include "tovi_client/backend/device_client.hpp"
#include "tovi_client/zenoh_backend/backend.hpp"
#include "tovi_client/zenoh_backend/connect.hpp"
#include "tovi_client/zenoh_backend/keys.hpp"
#include "tovi_client/zenoh_backend/proxy.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_sim/zenoh_sim.hpp"
#include "tovi_testing/thread_stats.hpp"

namespace zb = tovi_client::zenoh_backend;
using tovi_client::ClientError;
using tovi_client::backend::DeviceClient;
using tovi_sim::ZenohSim;
using tovi_sim::ZenohSimConfig;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Each test runs in a process of its own, and simulated devices on loopback can reach each other
// (scouting): a serial of this process's own keeps its keys apart from another test's.
const std::string kSerial = "ZS." + std::to_string(tovi_core::platform::process_id());
const std::string kSegment = "ZS_" + std::to_string(tovi_core::platform::process_id());

ZenohSimConfig device(std::string serial = kSerial) {
  ZenohSimConfig c;
  c.serial = std::move(serial);
  c.resources = {{"imu", {1, 2, 3}, 0, 0x07, "postcard"},
                 {"config/gain", {9}, 2, 0x03, "json"},
                 {"rate/request", {0x32, 0}, 0, 0x03, "postcard"}};
  return c;
}

tovi_client::ClientResult<DeviceClient> connect(ZenohSim& sim, tovi_client::connections::ClientManager& reg,
                                                std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                                const std::string& alias = "dev") {
  return zb::zenoh_connect_thread(reg, alias, sim.config().serial, "zenoh://" + sim.segment(),
                                  zb::AttachMode::ClientOnly, sim.endpoint(), false, timeout);
}

std::vector<std::uint64_t> timeouts(const std::vector<tovi_sim::ZenohSimQuery>& qs) {
  std::vector<std::uint64_t> out;
  for (const auto& q : qs) out.push_back(q.timeout_ms.value_or(0));
  return out;
}

std::vector<std::string> capability_params(ZenohSim& sim) {
  std::vector<std::string> out;
  for (const auto& q : sim.queries_on("@capability")) out.push_back(q.parameters);
  return out;
}

// A proxy on a client session of the sim's router, for exchanges without a client around them.
zb::ZenohProxy proxy_to(ZenohSim& sim) {
  tovi_client::zenoh::Config z;
  z.mode = tovi_client::zenoh::Mode::Client;
  z.connect = {sim.endpoint()};
  auto s = tovi_client::zenoh::Session::open(z);
  if (!s) throw std::runtime_error(s.error().message);
  return zb::new_zenoh_proxy(std::make_shared<tovi_client::zenoh::Session>(std::move(s).value()), sim.config().serial);
}

struct Device {
  explicit Device(ZenohSimConfig c) : sim(std::move(c)) {
    auto r = connect(sim, reg);
    if (!r) throw std::runtime_error(r.error().to_string());
    client.emplace(std::move(r).value());
    sim.clear_queries();
  }
  ZenohSim sim;
  tovi_client::connections::ClientManager reg;
  std::optional<DeviceClient> client;
};

// Holds a subscriber's handler until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
};

}  // namespace

TEST(ZenohDevice, ConnectFromSummaryRegistersTheClient) {
  tovi_sim::LogCapture logs;
  ZenohSim sim(device());
  tovi_client::connections::ClientManager reg;
  auto events = reg.event_sender().subscribe();
  auto c = connect(sim, reg);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_TRUE(c->is_zenoh());
  EXPECT_EQ(c->client_serial_number(), kSerial);
  EXPECT_EQ(c->discovery_record().address, "zenoh://" + kSegment);
  EXPECT_EQ(c->device_info()->firmware_version, "1.2.3");
  EXPECT_EQ(c->direct_router(), 0);
  EXPECT_EQ(c->session_timeout_ms(), 3000u);
  auto rec = c->resolve_resource("config/gain");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->format, tovi_core::encoding::PayloadEncoding::Json);
  EXPECT_EQ(rec->schema_id, 2);
  EXPECT_TRUE(logs.contains("Device connect: client-attach role"));
  EXPECT_TRUE(logs.contains("capability negotiation: 3 resources, device_id=0x05"));
  EXPECT_TRUE(logs.contains("Device uptime: 42s"));
  EXPECT_EQ(capability_params(sim), std::vector<std::string>{"kind=summary"});
  auto ev = events.try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->serial_number, kSerial);
  EXPECT_EQ(reg.list_connections().size(), 1u);
}

TEST(ZenohDevice, SummaryOnTheSeveralPagesAndOnlyOnThePlainKey) {
  auto cfg = device();
  cfg.summary_pages = 3;
  cfg.summary_plain_only = true;
  ZenohSim sim(cfg);
  tovi_client::connections::ClientManager reg;
  const tovi_testing::ProcessorWait waited;  // how long a busy machine held the threads back
  const auto start = Clock::now();
  auto c = connect(sim, reg);
  ASSERT_TRUE(c) << c.error().to_string();
  // One pass: the fallback right after the unanswered query.
  EXPECT_LT(Clock::now() - start, 2500ms + waited.so_far());
  EXPECT_EQ(c->resource_list().size(), 3u);
  EXPECT_EQ(capability_params(sim), (std::vector<std::string>{"kind=summary", ""}));
}

TEST(ZenohDevice, NodePagesAreFetchedPageByPageInBothEncodings) {
  for (std::uint8_t flag : {1, 2}) {
    auto cfg = device();
    cfg.flag = flag;
    cfg.node_type_pages = 3;
    ZenohSim sim(cfg);
    tovi_client::connections::ClientManager reg;
    auto c = connect(sim, reg);
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(capability_params(sim), (std::vector<std::string>{"kind=summary", "kind=node_types&index=0",
                                                                "kind=node_types&index=1", "kind=node_types&index=2",
                                                                "kind=nodes&index=0"}))
        << int(flag);
    auto rec = c->resolve_resource("config/gain");
    ASSERT_TRUE(rec) << int(flag);
    EXPECT_EQ(rec->resource_id, 2);
    EXPECT_EQ(rec->node_id, 1);
    // Node pages carry no format, and a summary that announces them is not read for its own
    // resources (this one lists "config/gain" as JSON): the format is the one path and schema
    // id give, postcard.
    EXPECT_EQ(rec->format, tovi_core::encoding::PayloadEncoding::Postcard);
    EXPECT_EQ(rec->schema_id, 2);
    auto v = c->get_raw("imu");
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(*v, (std::vector<std::uint8_t>{1, 2, 3}));
  }
}

TEST(ZenohDevice, BadNodePagesFailTheConnectWithTheirTexts) {
  const struct {
    std::uint8_t flag;
    std::optional<std::pair<std::string, std::uint8_t>> wrong;
    const char* text;
    std::size_t queries;
  } cases[] = {
      {2, std::make_pair(std::string("node_types"), std::uint8_t{1}),
       "Protocol error: Zenoh capability node_types page index mismatch: requested 1, got 0", 3},
      {1, std::make_pair(std::string("nodes"), std::uint8_t{1}),
       "Protocol error: Zenoh capability nodes page index mismatch: requested 1, got 0", 6},
      {3, std::nullopt, "Protocol error: Unsupported Zenoh capability node_types page encoding 3", 1},
  };
  for (const auto& k : cases) {
    auto cfg = device();
    cfg.flag = k.flag;
    cfg.node_type_pages = 3;
    cfg.node_pages = 2;
    cfg.wrong_index = k.wrong;
    ZenohSim sim(cfg);
    tovi_client::connections::ClientManager reg;
    auto c = connect(sim, reg);
    ASSERT_FALSE(c) << k.text;
    EXPECT_EQ(c.error().to_string(), k.text);
    EXPECT_EQ(capability_params(sim).size(), k.queries) << k.text;
    EXPECT_TRUE(reg.list_connections().empty());
  }
}

TEST(ZenohDevice, SilentDeviceTimesOutWithinTheConnectBudget) {
  auto cfg = device();
  cfg.capability_silent = true;
  ZenohSim sim(cfg);
  tovi_client::connections::ClientManager reg;
  tovi_sim::LogCapture logs;
  const tovi_testing::ProcessorWait waited;  // how long a busy machine held the threads back
  const auto start = Clock::now();
  auto c = connect(sim, reg, 2000ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), ClientError::Kind::ConnectionTimeout);
  EXPECT_LT(took, 2500ms + waited.so_far());
  EXPECT_GE(took, 1900ms);
  for (const auto& q : sim.queries_on("@capability")) EXPECT_EQ(q.timeout_ms, std::optional<std::uint64_t>(1500));
}

// A cancel ends a connect that waits for a silent device's capabilities: the call returns
// within a poll, registers nothing, and the connect's runtime ends with it. A cancel
// set before the call ends it before anything opens.
TEST(ZenohDevice, CancelEndsTheConnectAndWhatItOpened) {
  auto cfg = device();
  cfg.capability_silent = true;
  ZenohSim sim(cfg);
  tovi_client::connections::ClientManager reg;
  auto runtime_threads = [] { return tovi_testing::threads_named("tovi-zenoh-devi"); };
  for (const auto delay : {0ms, 400ms}) {
    SCOPED_TRACE(delay.count());
    std::atomic<bool> cancel{delay == 0ms};
    // How long a busy machine held the threads back, the canceller's own included.
    const tovi_testing::ProcessorWait waited;
    std::chrono::nanoseconds canceller_waited{};
    std::thread canceller([&] {
      std::this_thread::sleep_for(delay);
      cancel = true;
      canceller_waited = tovi_testing::thread_processor_wait();
    });
    const auto start = Clock::now();
    auto c = zb::zenoh_connect_thread(reg, "dev", sim.config().serial, "zenoh://" + sim.segment(),
                                      zb::AttachMode::ClientOnly, sim.endpoint(), false, std::nullopt, &cancel);
    const auto took = Clock::now() - start;
    canceller.join();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), ClientError::Kind::ConnectionTimeout);
    EXPECT_LT(took, delay + 600ms + waited.so_far() + canceller_waited);
    if (delay == 0ms) {
      EXPECT_TRUE(sim.queries_on("@capability").empty());  // it never asked
    }
    // The runtime shuts down as the connect ends; its workers leave right after.
    const auto until = Clock::now() + 1s;
    while (runtime_threads() > 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runtime_threads(), 0);
    EXPECT_TRUE(reg.list_connections().empty());
  }
}

TEST(ZenohDevice, GetTriesWithGrowingTimeoutsUntilTheDeviceAnswers) {
  auto cfg = device();
  cfg.silent_first = 2;
  Device d(cfg);
  tovi_sim::LogCapture logs;
  const tovi_testing::ProcessorWait waited;  // how long a busy machine held the threads back
  const auto start = Clock::now();
  auto v = d.client->get_raw("/imu");
  const auto took = Clock::now() - start;
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(*v, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms + waited.so_far());
  EXPECT_EQ(timeouts(d.sim.queries_on("imu")), (std::vector<std::uint64_t>{1000, 2000, 4000}));
  EXPECT_TRUE(logs.contains("Zenoh GET 'tovi/" + kSegment + "/imu' attempt 2 of 4 (previous: no reply)"));
  EXPECT_TRUE(logs.contains("Zenoh GET 'tovi/" + kSegment + "/imu' attempt 3 of 4 (previous: no reply)"));
  EXPECT_FALSE(logs.contains("attempt 4 of 4"));
}

TEST(ZenohDevice, AlwaysSilentDeviceFailsAfterFourQueries) {
  auto cfg = device();
  cfg.silent = true;
  Device d(cfg);
  auto v = d.client->get_raw("imu");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(), "Protocol error: No reply from Zenoh queryable");
  EXPECT_EQ(timeouts(d.sim.queries_on("imu")), (std::vector<std::uint64_t>{1000, 2000, 4000, 5000}));
}

TEST(ZenohDevice, ErrorReplyEndsTheRequestAtOnce) {
  auto cfg = device();
  cfg.error_reply = "busy: device is busy; try again later";
  Device d(cfg);
  const tovi_testing::ProcessorWait waited;  // how long a busy machine held the threads back
  const auto start = Clock::now();
  auto v = d.client->get_raw("imu");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(), "Protocol error: Zenoh query error: GET error: busy: device is busy; try again later");
  const std::vector<std::uint8_t> one{1};
  auto s = d.client->set_raw("imu", one);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "Protocol error: Zenoh query error: SET error: busy: device is busy; try again later");
  EXPECT_LT(Clock::now() - start, 1000ms + waited.so_far());
  EXPECT_EQ(d.sim.queries_on("imu").size(), 2u);
}

TEST(ZenohDevice, SetWritesThePayloadAndRateChangeReadsTheAnswer) {
  Device d(device());
  const std::vector<std::uint8_t> v{7, 7};
  ASSERT_TRUE(d.client->set_raw("imu", v));
  auto q = d.sim.queries_on("imu");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_TRUE(q[0].has_payload);
  EXPECT_EQ(q[0].payload_len, 2u);
  auto back = d.client->get_raw("imu");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  auto rate = d.client->set_stream_rate("imu", 200);
  ASSERT_TRUE(rate) << rate.error().to_string();  // the sim echoes the request: its first varint byte
  EXPECT_EQ(d.sim.queries_on("rate/request").size(), 1u);
}

TEST(ZenohDevice, ClosedBackendRefusesWithoutTraffic) {
  Device d(device());
  ASSERT_TRUE(DeviceClient::disconnect(*d.client, nullptr));
  EXPECT_FALSE(d.client->is_connected());
  for (auto r : {d.client->get_raw("imu").error(), d.client->subscribe_raw("imu").error(),
                 d.client->sync_time().error()})
    EXPECT_EQ(r.kind(), ClientError::Kind::Disconnected);
  EXPECT_TRUE(d.sim.queries().empty());
}

// The backend's own session, whose close fails within the lease (a handler of it is still
// running when the engine's wait is over): the failure is logged with its text.
TEST(ZenohDevice, AnOwnedSessionWhoseCloseFailsIsLogged) {
  ZenohSim sim(device());
  zb::ZenohProxy proxy = proxy_to(sim);
  // Shared with the handler, which may still run after the test body has returned.
  auto gate = std::make_shared<Gate>();
  auto sub = proxy.session->declare_subscriber("tovi/**", [gate](const tovi_client::zenoh::Sample&) {
    std::unique_lock lk(gate->mu);
    if (gate->entered) return;
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lk, [&] { return gate->release; });
  });
  ASSERT_TRUE(sub);
  zb::ZenohBackend backend(proxy, std::make_unique<tovi_core::rt::Runtime>(tovi_core::rt::Runtime::multi_thread("zb-close", 1)),
                           zb::ZenohRole::ClientAttach);
  for (int i = 0; i < 100; ++i) {
    (void)sim.publish("imu", {1, 2, 3});
    std::unique_lock lk(gate->mu);
    if (gate->cv.wait_for(lk, 50ms, [&] { return gate->entered; })) break;
  }
  {
    std::lock_guard lk(gate->mu);
    ASSERT_TRUE(gate->entered);
  }
  tovi_sim::LogCapture logs;
  backend.close();
  {
    std::lock_guard lk(gate->mu);
    gate->release = true;
  }
  gate->cv.notify_all();
  EXPECT_FALSE(backend.is_connected());
  EXPECT_TRUE(logs.contains("DEBUG tovi_client::backend: zenoh owned session close: links still busy after 1500ms, "
                            "stopped with their work in flight"))
      << ::testing::PrintToString(logs.lines());
  EXPECT_FALSE(logs.contains("timed out")) << ::testing::PrintToString(logs.lines());
}

TEST(ZenohDevice, WildcardPathsNeverLeaveTheProcess) {
  auto cfg = device();
  cfg.resources.push_back({"a/*", {1}});
  cfg.resources.push_back({"b$x", {1}});
  Device d(cfg);
  for (const char* p : {"a/*", "b$x"}) {
    auto r = d.client->get_raw(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind(), ClientError::Kind::InvalidPath) << p;
    EXPECT_EQ(d.client->subscribe_raw(p).error().kind(), ClientError::Kind::InvalidPath) << p;
  }
  EXPECT_TRUE(d.sim.queries().empty());
}

TEST(ZenohDevice, SubscribersOfOnePathShareOneZenohSubscriber) {
  Device d(device());
  tovi_sim::LogCapture logs;
  auto a = d.client->subscribe_raw("imu");
  auto b = d.client->subscribe_raw("imu");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->stream_id(), 1);
  EXPECT_EQ(b->stream_id(), 2);
  EXPECT_EQ(logs.count_containing("ZenohBackend: subscribing to 'imu' (zenoh key: tovi/" + kSegment + "/imu)"), 1u);
  std::this_thread::sleep_for(200ms);  // the declaration reaches the device
  ASSERT_TRUE(d.sim.publish("imu", {4, 5}));
  ASSERT_TRUE(d.sim.publish("imu", {6}));
  for (auto* s : {&*a, &*b}) {
    auto x = s->recv_for(2s);
    ASSERT_TRUE(x) << x.error().to_string();
    EXPECT_EQ(**x, (std::vector<std::uint8_t>{4, 5}));
    auto y = s->recv_for(2s);
    ASSERT_TRUE(y);
    EXPECT_EQ(**y, (std::vector<std::uint8_t>{6}));
  }
  EXPECT_EQ(logs.count_containing("ZenohBackend: first sample received for 'imu' (2 bytes)"), 1u);
}

TEST(ZenohDevice, SubscriptionEndsAtTheFirstSampleWithoutReceivers) {
  Device d(device());
  tovi_sim::LogCapture logs;
  { auto a = d.client->subscribe_raw("imu"); ASSERT_TRUE(a); }
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(d.sim.publish("imu", {1}));
  std::this_thread::sleep_for(300ms);
  auto b = d.client->subscribe_raw("imu");
  ASSERT_TRUE(b);
  EXPECT_EQ(logs.count_containing("ZenohBackend: subscribing to 'imu'"), 2u);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(d.sim.publish("imu", {2}));
  auto x = b->recv_for(2s);
  ASSERT_TRUE(x) << x.error().to_string();
  EXPECT_EQ(**x, std::vector<std::uint8_t>{2});
}

// A subscribe that joins just as the last receiver went must get a live stream, not a closed one.
TEST(ZenohDevice, JoiningWhileTheLastReceiverGoesKeepsTheStream) {
  Device d(device());
  d.sim.start_stream("imu", 2000, {1, 2, 3, 4});
  for (int i = 0; i < 60; ++i) {
    auto s = d.client->subscribe_raw("imu");
    ASSERT_TRUE(s);
    auto x = s->recv_for(2s);
    ASSERT_TRUE(x) << "round " << i << ": " << x.error().to_string();
  }
  d.sim.stop_streams();
}

TEST(ZenohDevice, ReceiverHoldsAtMost4096Samples) {
  Device d(device());
  auto s = d.client->subscribe_raw("imu");
  ASSERT_TRUE(s);
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(d.sim.publish("imu", {static_cast<std::uint8_t>(i)}));
  std::this_thread::sleep_for(500ms);
  auto r = s->recv_for(2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Lagged);
  EXPECT_GE(r.error().count(), 5000u - 4096u);
  EXPECT_TRUE(s->recv_for(2s));  // usable after the lag
}

TEST(ZenohDevice, RawAndTypedPublishersPutOnTheResourceKey) {
  Device d(device());
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> got;
  auto sub = d.sim.session().declare_subscriber("tovi/" + kSegment + "/imu", [&](const tovi_client::zenoh::Sample& s) {
    std::lock_guard lk(mu);
    got.push_back(s.payload);
  });
  ASSERT_TRUE(sub);
  std::this_thread::sleep_for(300ms);
  auto p = d.client->publish_raw("imu");
  ASSERT_TRUE(p) << p.error().to_string();
  const std::vector<std::uint8_t> v{8, 9};
  ASSERT_TRUE(p->publish(v));
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lk(mu);
      if (!got.empty()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], v);
}

// An exchange started on one of the backend's own workers runs there instead of waiting for it.
TEST(ZenohDevice, RequestsFromTheBackendsOwnWorkersDoNotDeadlock) {
  Device d(device());
  auto h = d.client->runtime_handle();
  auto c = *d.client;
  auto j = h.spawn([c]() -> tovi_core::rt::Task<bool> { co_return c.get_raw("imu").ok() && c.sync_time().ok(); });
  std::promise<bool> done;
  auto fut = done.get_future();
  std::thread([&] { done.set_value(j.join_blocking().value()); }).detach();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  // From a worker of another runtime as well.
  auto other = tovi_core::rt::Runtime::multi_thread("zb-other", 1);
  auto k = other.spawn([c]() -> tovi_core::rt::Task<bool> { co_return c.get_raw("imu").ok(); });
  EXPECT_TRUE(k.join_blocking().value());
}

// ---- time sync -------------------------------------------------------------------------------------

TEST(ZenohDevice, SyncAgainstASkewedClockConverges) {
  constexpr std::int64_t kSkew = 250000;
  auto cfg = device();
  cfg.clock_skew_us = kSkew;
  Device d(cfg);
  const auto wall_us = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The device read its clock somewhere within the exchange, so a sync leaves it off by at most
  // half the time the exchange took (a few microseconds more for the reply's stamps and the
  // halving), however long the exchange was. The first sync takes out the whole skew; each later
  // one measures only what is left, or the offset it applies moves away from the skew.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::int64_t before = wall_us();
    auto r = d.client->sync_time();
    const std::int64_t took = wall_us() - before;
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(d.sim.applied_offset(), r->offset_us);
    EXPECT_LE(std::abs(kSkew + r->offset_us), took / 2 + 10)
        << "offset " << r->offset_us << " us from an exchange of " << took << " us (round trip " << r->rtt_us
        << " us)";
  }
}

TEST(ZenohDevice, ProbeAndApplyRepliesAreChecked) {
  const struct {
    std::optional<std::size_t> probe_len;
    std::optional<std::string> apply;
    std::optional<std::string> text;  // none: accepted
  } cases[] = {
      {15, std::nullopt, "Protocol error: Zenoh query error: time probe: short reply (15 bytes, expected 16)"},
      {0, std::nullopt, "Protocol error: Zenoh query error: time probe: short reply (0 bytes, expected 16)"},
      {24, std::nullopt, std::nullopt},
      {std::nullopt, "OK", "Protocol error: Zenoh query error: time apply rejected: OK"},
      {std::nullopt, "busy", "Protocol error: Zenoh query error: time apply rejected: busy"},
  };
  for (const auto& c : cases) {
    auto cfg = device();
    cfg.probe_reply_len = c.probe_len;
    cfg.apply_reply = c.apply;
    ZenohSim sim(cfg);
    auto proxy = proxy_to(sim);
    auto cell = std::make_shared<std::atomic<std::int64_t>>(123);
    auto r = zb::zenoh_time_sync_exchange(proxy, cell);
    if (c.text) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), *c.text);
      EXPECT_EQ(cell->load(), 123);
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(cell->load(), r->offset_us);
    }
  }
}

TEST(ZenohDevice, ClockSanityAllowsExactly50ms) {
  ZenohSim sim(device());
  auto proxy = proxy_to(sim);
  for (std::int64_t extra : {50000, -50000, 50001, -50001}) {
    int wall_calls = 0, mono_calls = 0;
    const auto t0 = Clock::now();
    zb::SyncClocks clocks{[&]() -> std::uint64_t { return wall_calls++ == 0 ? 5'000'000 : 5'000'000 + 10'000 + extra; },
                          [&] { return mono_calls++ == 0 ? t0 : t0 + 10ms; }};
    auto cell = std::make_shared<std::atomic<std::int64_t>>(0);
    auto r = zb::zenoh_time_sync_exchange(proxy, cell, clocks);
    if (std::abs(extra) <= 50000) {
      EXPECT_TRUE(r) << extra << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << extra;
      EXPECT_EQ(r.error().kind(), ClientError::Kind::ClockJump);
      EXPECT_EQ(r.error().first(), 10'000 + extra);
      EXPECT_EQ(r.error().second(), 10'000);
      EXPECT_EQ(cell->load(), 0);
    }
  }
  // Clocks at the ends of their range: no overflow in the sanity check.
  const auto t0 = Clock::now();
  int calls = 0;
  zb::SyncClocks extreme{[&]() -> std::uint64_t { return calls++ == 0 ? 0 : ~std::uint64_t{0}; }, [&] { return t0; }};
  auto cell = std::make_shared<std::atomic<std::int64_t>>(0);
  auto r = zb::zenoh_time_sync_exchange(proxy, cell, extreme);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::ClockJump);
}
