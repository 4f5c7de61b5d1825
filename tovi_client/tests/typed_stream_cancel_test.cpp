// Giving device streams back when a stream handle or a link publisher is destroyed: never
// waiting, never losing the id of a served queue, and dropping ids only of queues nobody reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tovi_client/backend/typed.hpp"
#include "tovi_client/backend/typed_stream.hpp"
#include "tovi_client/connections/connect.hpp"
#include "tovi_client/device/session.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_sim/glove.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_sim/sim_device.hpp"
#include "tovi_testing/thread_stats.hpp"

namespace msg = tovi_core::link::msg;
namespace rt = tovi_core::rt;
using namespace tovi_client;
using namespace tovi_client::stream;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The sending half dies on return, so no sample ever comes. That is enough for handles that are
// only built and destroyed.
rt::broadcast::Receiver<RawSample> idle_receiver() { return rt::broadcast::channel<RawSample>(1).second; }

// Takes what is queued at this moment and stops at the first empty result. It does not wait, so an
// id queued later is missed, which lets the tests check when an id was queued.
std::vector<std::uint16_t> drain(rt::mpsc::Receiver<std::uint16_t>& rx) {
  std::vector<std::uint16_t> out;
  while (auto v = rx.try_recv()) out.push_back(*v);
  return out;
}

// A simulator with a session connected to it. The session is declared after sim and so is
// destroyed first, while the device can still answer. A constructor cannot use ASSERT, so a failed
// connect leaves session null and each test must check it before use.
struct Session {
  explicit Session(tovi_sim::SimConfig cfg = {}, device::ConnectOptions o = {}) : sim(std::move(cfg)) {
    sim.start();
    // Set last, so it overrides whatever the caller's options say.
    o.auto_time_sync_interval = std::nullopt;
    auto s = device::DeviceSession::create_protocol_connection(DiscoveredDevice::udp(sim.udp_address(), std::nullopt), o);
    EXPECT_TRUE(s.ok());
    if (s.ok()) session = std::move(s.value());
  }
  tovi_sim::SimDevice sim;
  std::unique_ptr<device::DeviceSession> session;
};

}  // namespace

TEST(StreamCancel, OffRuntimeTheIdIsQueuedOnReturnAndNothingIsLogged) {
  tovi_sim::LogCapture logs;
  auto [tx, rx] = rt::mpsc::channel<std::uint16_t>(4);
  { TypedStream<std::uint16_t> s(StreamHandle(11, idle_receiver(), tx), 0); }
  // The stream died at the closing brace above, and drain does not wait, so the destructor itself
  // must have queued the id.
  EXPECT_EQ(drain(rx), std::vector<std::uint16_t>{11});
  EXPECT_TRUE(logs.lines().empty());
}

TEST(StreamCancel, OnAWorkerTheIdIsQueuedAtOnce) {
  auto [tx, rx] = rt::mpsc::channel<std::uint16_t>(4);
  rt::Runtime r = rt::Runtime::multi_thread("cancel-worker", 2);
  // The task takes the sender by value and the receiver by pointer. The receiver stays in the
  // test's frame, which outlives the task because join_blocking waits for it.
  auto queued = r.spawn([](rt::mpsc::Sender<std::uint16_t> tx, rt::mpsc::Receiver<std::uint16_t>* rx) -> rt::Task<bool> {
                  { TypedStream<std::uint16_t> s(StreamHandle(12, idle_receiver(), tx), 0); }
                  // There is no co_await between the destructor and this read, so an id handed to
                  // some later task instead of being queued directly could be missed.
                  auto v = rx->try_recv();
                  co_return v && *v == 12;
                }(tx, &rx))
                    .join_blocking();
  EXPECT_TRUE(queued.value());
}

TEST(StreamCancel, AClosedQueueIsLoggedByPath) {
  rt::Runtime r = rt::Runtime::multi_thread("cancel-closed", 1);
  // Handle 21 is dropped on the test's thread and handle 22 inside a task. The first logs at
  // DEBUG, so a capture at Info must not see it; the second logs at WARN and shows up at both
  // levels.
  for (auto level : {tovi_core::log::LogLevel::Debug, tovi_core::log::LogLevel::Info}) {
    tovi_sim::LogCapture logs(level);
    auto [tx, rx] = rt::mpsc::channel<std::uint16_t>(4);
    { auto gone = std::move(rx); }
    { StreamHandle h(21, idle_receiver(), tx); }
    // The handle is a local of the coroutine, so it is destroyed on the worker before
    // join_blocking returns, and its log line is there when the counts are taken.
    EXPECT_TRUE(r.spawn([](rt::mpsc::Sender<std::uint16_t> tx) -> rt::Task<void> {
                   StreamHandle h(22, idle_receiver(), std::move(tx));
                   co_return;
                 }(tx))
                    .join_blocking()
                    .ok());
    const bool debug = level == tovi_core::log::LogLevel::Debug;
    EXPECT_EQ(logs.count_containing("DEBUG tovi_client::stream: Failed to send cancel for stream 21 (no async context): "
                                    "channel closed"),
              debug ? 1u : 0u);
    EXPECT_EQ(logs.count_containing("WARN tovi_client::stream: Failed to send cancel for stream 22: channel closed"), 1u);
  }
}

// An in-SDK driver whose stream-control queue (64 ids) nobody reads.
struct UnreadQueueDriver : backend::DeviceBackend {
  UnreadQueueDriver() {
    auto [tx, rx_] = rt::mpsc::channel<std::uint16_t>(64);
    control = std::move(tx);
    rx = std::move(rx_);
    capability::ResourceRecord r;
    r.path = "stream";
    r.access = capability::kAccessSub;
    cap.resource_list = {r};
  }
  ClientResult<backend::Bytes> get(const std::string&) override { return backend::Bytes{}; }
  ClientResult<void> set(const std::string&, std::span<const std::uint8_t>) override { return {}; }
  ClientResult<backend::BackendSubscription> subscribe(const std::string&) override {
    // Ids count up from 0, so the queue's content tells which drops got in. The test makes 2000
    // subscriptions, far from the 16-bit wrap.
    return backend::BackendSubscription{idle_receiver(), next_id++};
  }
  ClientResult<void> publish(const std::string&, std::span<const std::uint8_t>) override { return {}; }
  void disconnect() override {}
  bool is_connected() const override { return true; }
  const capability::DeviceCapability& capability() const override { return cap; }
  // Each caller gets a copy of the same sender, so all streams share the one queue of 64.
  std::optional<backend::StreamControl> stream_sender() const override { return control; }
  ClientResult<std::shared_ptr<backend::DeviceBackend>> clone_for_publish() override {
    return std::shared_ptr<backend::DeviceBackend>();
  }
  std::shared_ptr<void> arc_self() const override { return nullptr; }

  capability::DeviceCapability cap;
  backend::StreamControl control;
  rt::mpsc::Receiver<std::uint16_t> rx;
  std::uint16_t next_id = 0;
};

// The queue fills after 64 ids; later drops neither block nor leave tasks waiting for room.
TEST(StreamCancel, AThousandDropsOnAnUnreadQueueReturnAtOnce) {
  auto driver = std::make_shared<UnreadQueueDriver>();
  auto client = backend::DeviceClient::with_backend("drv", "SNDRV", DiscoveredDevice{}, driver);
  rt::Runtime r = rt::Runtime::multi_thread("cancel-unread", 2);
  std::vector<Clock::duration> took;
  const auto start = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    auto s = client.subscribe_raw("stream");
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    // Held by pointer so that reset() runs the destructor, and nothing else, between the two clock
    // readings.
    auto held = std::make_unique<backend::RawStream>(std::move(s).value());
    const auto w0 = tovi_testing::thread_processor_wait();
    const auto t0 = Clock::now();
    held.reset();
    const auto wall = Clock::now() - t0;
    // The wait counter is read before t0 and again after the wall time, so it can cover slightly
    // more than the drop; the min keeps the result from going negative. A drop of 6 ms with 5 ms
    // of waiting counts as 1 ms, and one with 7 ms of waiting as 0.
    took.push_back(wall - std::min<Clock::duration>(wall, tovi_testing::thread_processor_wait() - w0));
  }
  // All but the ten slowest, each less the time it waited for a processor: a busy machine
  // preempts a few drops for milliseconds, while a drop that waited for room would wait in each of
  // the 936 past the queue's 64.
  std::sort(took.begin(), took.end());
  // With 1000 samples this is index 989, leaving ten above it. If the 936 late drops each waited
  // for room, they would fill the sorted range from index 64 on, so this one would be slow too.
  const auto slowest = took[took.size() - 11];
  // The same on a runtime worker.
  EXPECT_TRUE(r.spawn([](backend::DeviceClient c) -> rt::Task<void> {
                 for (int i = 0; i < 1000; ++i) (void)c.subscribe_raw("stream");
                 co_return;
               }(client))
                  .join_blocking()
                  .ok());
  EXPECT_LT(slowest, 5ms);
  EXPECT_LT(Clock::now() - start, 5s);
  auto ids = drain(driver->rx);
  ASSERT_EQ(ids.size(), 64u);
  EXPECT_EQ(ids.front(), 0);
  EXPECT_EQ(ids.back(), 63);
  // Nothing was left waiting to fill the room just made.
  std::this_thread::sleep_for(50ms);
  // The drain above made room for 64 ids, so a sender still waiting would have filled some of it
  // during the pause.
  EXPECT_FALSE(driver->rx.try_recv());
}

// The session's cancel worker is held up by a device that does not answer a cancel; the queue of
// 256 fills; every further drop still returns at once and its id reaches the worker later.
TEST(StreamCancel, AFullLinkQueueNeverStallsADestructorAndLosesNoId) {
  tovi_sim::LogCapture logs;
  tovi_sim::SimConfig cfg;
  cfg.stream_rate_hz = 100;
  device::ConnectOptions o;
  // One unanswered cancel, with no retries, holds the worker for about 300 ms.
  o.request_timeout_ms = 300;
  o.max_retries = 0;
  Session s(cfg, o);
  ASSERT_TRUE(s.session);
  auto h = s.session->subscribe(0x10, 3, "imu/palm");
  ASSERT_TRUE(h.ok());
  // Set only after the subscribe has succeeded. The simulator still receives cancels but no longer
  // answers them.
  s.sim.faults([](tovi_sim::SimFaults& f) { f.drop_types = {msg::CANCEL_RESP}; });
  { auto gone = std::move(h).value(); }
  // Seeing the request at the device proves the worker is busy with this cancel before the queue
  // is filled.
  ASSERT_TRUE(s.sim.wait_received(msg::CANCEL_REQ, 1, 2s));
  auto queue = s.session->stream_sender();
  ASSERT_TRUE(queue);
  auto slowest = Clock::duration::zero();
  for (int i = 0; i < 300; ++i) {
    // Ids 1000 to 1299 were never subscribed, so the worker skips them with a log line instead of
    // a request. At 300 they outnumber the queue's 256 places by 44.
    auto fake = std::make_unique<StreamHandle>(static_cast<std::uint16_t>(1000 + i), idle_receiver(), *queue,
                                               s.session->runtime_handle());
    const auto w0 = tovi_testing::thread_processor_wait();
    const auto t0 = Clock::now();
    fake.reset();
    const auto wall = Clock::now() - t0;
    slowest = std::max(slowest, wall - std::min<Clock::duration>(wall, tovi_testing::thread_processor_wait() - w0));
  }
  // A drop that waited for the held-up worker would wait out the 300 ms request timeout; a
  // loaded machine (sanitizers, parallel tests) can preempt a drop for a few milliseconds, which
  // is taken off.
  EXPECT_LT(slowest, 100ms);
  s.sim.faults([](tovi_sim::SimFaults& f) { f.drop_types.clear(); });
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline && logs.count_containing(", skip cancel") < 300) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 300; ++i) {
    // Exactly one line per id: 0 would mean a lost id, 2 one queued twice.
    EXPECT_EQ(logs.count_containing("Stream " + std::to_string(1000 + i) + " not active, skip cancel"), 1u) << i;
  }
}

TEST(StreamCancel, OfTwoTypedStreamsOnOneLinkStreamOnlyTheLastSendsTheCancel) {
  tovi_sim::LogCapture logs;
  tovi_sim::SimConfig cfg;
  cfg.stream_rate_hz = 100;
  Session s(cfg);
  ASSERT_TRUE(s.session);
  auto a = s.session->subscribe(0x10, 3, "imu/palm");
  // The same resource again, so both handles share one link stream, counted twice.
  auto b = s.session->subscribe(0x10, 3, "imu/palm");
  ASSERT_TRUE(a.ok() && b.ok());
  auto ta = std::make_unique<TypedStream<std::vector<std::uint8_t>>>(std::move(a).value(), 2);
  auto tb = std::make_unique<TypedStream<std::vector<std::uint8_t>>>(std::move(b).value(), 2);
  const auto id = ta->stream_id();
  ta.reset();
  // Gives the worker time to log the first drop and a wrongly sent cancel time to reach the
  // simulator, so that the zero below means something.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logs.count_containing("Stream " + std::to_string(id) + " ref_count decreased to 1, skip cancel"), 1u);
  EXPECT_EQ(s.sim.count_received(msg::CANCEL_REQ), 0u);
  tb.reset();
  ASSERT_TRUE(s.sim.wait_received(msg::CANCEL_REQ, 1, 2s));
  // The device sees the request before the session logs the finished cancel, so the log line needs
  // its own wait.
  const auto deadline = Clock::now() + 2s;
  while (Clock::now() < deadline && !logs.contains("Cancelled stream " + std::to_string(id))) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(logs.contains("Cancelled stream " + std::to_string(id)));
}

TEST(StreamCancel, ADroppedLinkPublisherCancelsItsPubStream) {
  tovi_sim::SimConfig cfg;
  cfg.serial = "GLVT000000000011";
  tovi_sim::apply_glove_profile(cfg);
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  connections::ClientManager reg;
  device::ConnectOptions o;
  o.auto_time_sync_interval = std::nullopt;
  auto c = connections::connect_address("pub", sim.udp_address(), o, reg);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  {
    auto pub = backend::publish_typed<std::string>(*c, "glove/haptics");
    ASSERT_TRUE(pub.ok()) << pub.error().to_string();
    // No cancel so far, so the one awaited below comes from the publisher's destructor at the
    // closing brace.
    EXPECT_EQ(sim.count_received(msg::CANCEL_REQ), 0u);
  }
  // Checked before the disconnect, so that closing the connection cannot be what caused the
  // cancel.
  EXPECT_TRUE(sim.wait_received(msg::CANCEL_REQ, 1, 2s));
  (void)reg.disconnect("pub", DisconnectReason::UserInitiated);
}
