// Blocking requests from plain threads on a UDP link: the waiting caller reads the socket itself,
// and everything else that arrives meanwhile (stream data, other callers' replies) still gets
// through, once and in order.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tovi_client/device/session.hpp"
#include "tovi_client/message/wire.hpp"
#include "tovi_core/platform/read_gate.hpp"
#include "tovi_core/rt/cancel.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_sim/sim_device.hpp"
#include "tovi_testing/pty.hpp"
#include "tovi_testing/thread_stats.hpp"

namespace msg = tovi_core::link::msg;
using namespace tovi_client;
using namespace tovi_client::device;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<DeviceSession> connect(tovi_sim::SimDevice& sim, ConnectOptions o = {}) {
  o.auto_time_sync_interval = std::nullopt;
  auto s = DeviceSession::create_protocol_connection(DiscoveredDevice::udp(sim.udp_address(), std::nullopt), o);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().to_string());
  return s.ok() ? std::move(s.value()) : nullptr;
}

// The simulator numbers its stream payloads: byte i holds byte (i % 8) of the frame's ordinal.
std::uint64_t ordinal_of(const std::vector<std::uint8_t>& p) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8 && i < p.size(); ++i) n |= std::uint64_t{p[i]} << (8 * i);
  return n;
}

std::uint64_t in_place(const DeviceSession& s) { return s.client().counters().replies_read_in_place.load(); }

}  // namespace

TEST(BlockingRequest, StreamDataIsNeitherLostNorReorderedWhileGetsReadTheSocket) {
  constexpr std::uint64_t kFrames = 4000;
  tovi_sim::SimConfig cfg;
  cfg.resources[{0, 0x10}] = {1, 2, 3, 4};
#ifdef _WIN32
  // Under wine every datagram is a few requests to its one server, which 8 kHz saturates: replies
  // then come after the request's retry. The interleaving of GETs and frames is what is tested.
  cfg.stream_rate_hz = 2000;
#else
  cfg.stream_rate_hz = 8000;
#endif
  cfg.stream_limit = kFrames;
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  auto s = connect(sim);
  ASSERT_TRUE(s);
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  tovi_core::rt::CancellationToken stop;
  std::vector<std::uint64_t> seen;
  std::atomic<std::size_t> count{0};
  std::atomic<std::uint64_t> seen_first{~0ull};
  std::string failure;
  auto sub = s->subscribe(0x20, 0, "imu/palm");
  ASSERT_TRUE(sub.ok()) << sub.error().to_string();
  std::thread consumer([&] {
    auto& rx = sub->receiver();
    while (seen.empty() || seen.front() + seen.size() < kFrames) {
      auto r = rx.blocking_recv(stop);
      if (!r.ok()) {
        failure = r.error().to_string();
        return;
      }
      seen.push_back(ordinal_of(**r));
      if (seen.size() == 1) seen_first.store(seen.front());
      count.store(seen.size());
    }
  });
  // GETs back to back for as long as the stream runs.
  std::size_t gets = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (count.load() + (seen_first.load() == ~0ull ? 0 : seen_first.load()) < kFrames &&
         std::chrono::steady_clock::now() < end) {
    auto v = s->get(0x10, 0);
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    EXPECT_EQ(*v, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    ++gets;
  }
  stop.cancel();
  consumer.join();
  EXPECT_EQ(sim.stream_frames_sent(), kFrames);
  // Every frame arrives once and in order, from the stream's first on.
  ASSERT_FALSE(seen.empty()) << failure;
  const std::uint64_t first = seen.front();
  EXPECT_EQ(first, 0u);
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], first + i) << "delivery " << i;
  EXPECT_EQ(seen.size(), kFrames - first) << failure;
  EXPECT_GT(gets, 10u);
  EXPECT_GT(in_place(*s), 0u);  // the GETs did read the socket themselves
  EXPECT_FALSE(logs.contains("No pending request"));
}

// A plain thread's GET on an idle link takes no turn of the session's thread to go out or to come
// back: the caller sends and reads its reply itself, and the request does not wake the actor (its
// idle tick comes before the request's first retry). Where the socket has a wait set of its own
// (Linux), the session's thread does not even see the reply arrive: it sleeps through the GETs.
// Elsewhere it still wakes on the reply's datagram (its socket wait): about once per GET, not
// twice or more.
// While a stream runs the session's thread waits on the socket itself; once none runs any more,
// GETs leave it asleep again.
TEST(BlockingRequest, AGetFromAPlainThreadLeavesTheSessionThreadAsleep) {
  constexpr int kGets = 300;
  tovi_sim::SimConfig cfg;
  cfg.resources[{0, 0x10}] = {9};
  cfg.heartbeat_interval_ms = 60000;
  cfg.stream_rates[{0, 0x20}] = 0;
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  auto s = connect(sim);
  ASSERT_TRUE(s);
  {
    auto sub = s->subscribe(0x20, 0, "imu/palm");
    ASSERT_TRUE(sub.ok()) << sub.error().to_string();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(s->get(0x10, 0).ok());
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(s->get(0x10, 0).ok());
  std::this_thread::sleep_for(300ms);  // the connect's work done, the actor idle
  const auto read_before = in_place(*s);
  const auto before = tovi_testing::named_thread_totals("tovi-link-sessi");
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kGets; ++i) ASSERT_TRUE(s->get(0x10, 0).ok());
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  const auto after = tovi_testing::named_thread_totals("tovi-link-sessi");
  const long wakes = after.sleeps - before.sleeps;
  // The session's thread looks at the paused socket once every 5 ms while GETs come back to back
  // (a few wake-ups on an idle machine, where the GETs take about 12 ms; more where a busy machine
  // stretches them), never once per GET.
  const long watch_wakes = static_cast<long>(elapsed / 5ms) + 1;
  const long limit = tovi_core::platform::SocketReadGate::available() ? kGets / 10 + watch_wakes : kGets * 3 / 2;
  EXPECT_LE(wakes, limit) << wakes << " wake-ups of the session's thread for " << kGets << " GETs in "
                          << std::chrono::duration<double, std::milli>(elapsed).count() << " ms";
  EXPECT_GE(in_place(*s) - read_before, static_cast<std::uint64_t>(kGets / 2));
}

// What arrives right behind a plain thread's reply, after that caller has stopped reading, is read
// by the session's thread, although nothing else comes after it: here one stream frame the device
// sends behind each GET's reply, to a stream that runs no frames of its own.
TEST(BlockingRequest, AFrameRightBehindAGetsReplyIsDeliveredWithoutFurtherTraffic) {
  constexpr int kGets = 60;
  tovi_sim::SimConfig cfg;
  cfg.heartbeat_interval_ms = 60000;
  cfg.stream_rates[{0, 0x20}] = 0;  // only the frames sent below
  std::mutex mu;
  std::vector<std::thread> senders;
  tovi_sim::SimDevice* device = nullptr;
  std::uint64_t next = 0;
  // Runs on the device's thread, which holds its lock until the reply is out: the frame sent from
  // another thread goes out behind the reply.
  cfg.handlers[{0, 0x10}] = [&](const tovi_sim::SimRequest&) -> std::optional<tovi_sim::SimReply> {
    std::lock_guard lk(mu);
    const std::uint64_t n = next++;
    senders.emplace_back([&device, n] {
      const auto ids = device->streams_of(0, 0x20);
      std::vector<std::uint8_t> p(8);
      for (std::size_t i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(n >> (8 * i));
      if (!ids.empty()) device->emit_stream(ids.front(), p, n);
    });
    return tovi_sim::SimReply{0, {7}};
  };
  tovi_sim::SimDevice sim(cfg);
  device = &sim;
  sim.start();
  auto s = connect(sim);
  ASSERT_TRUE(s);
  auto sub = s->subscribe(0x20, 0, "imu/palm");
  ASSERT_TRUE(sub.ok()) << sub.error().to_string();
  const auto join_senders = [&] {
    std::vector<std::thread> done;
    {
      std::lock_guard lk(mu);
      done.swap(senders);
    }
    for (auto& t : done) t.join();
  };
  tovi_core::rt::CancellationToken stop;
  std::vector<std::uint64_t> seen;
  std::atomic<std::size_t> count{0};
  std::thread consumer([&] {
    for (;;) {
      auto r = sub->receiver().blocking_recv(stop);
      if (!r.ok()) return;
      seen.push_back(ordinal_of(**r));
      count.store(seen.size());
    }
  });
  for (int i = 0; i < kGets; ++i) {
    auto v = s->get(0x10, 0);
    join_senders();
    if (!v.ok()) {
      ADD_FAILURE() << "GET " << i << ": " << v.error().to_string();
      break;
    }
    // The frame sent behind this reply comes through before the next request goes out.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (count.load() < static_cast<std::size_t>(i + 1) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100us);
    }
    if (count.load() < static_cast<std::size_t>(i + 1)) {
      ADD_FAILURE() << "the frame behind GET " << i << " did not come";
      break;
    }
  }
  stop.cancel();
  consumer.join();
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i) << "delivery " << i;
  join_senders();
  EXPECT_GE(in_place(*s), static_cast<std::uint64_t>(kGets / 2));
}

TEST(BlockingRequest, ConcurrentGetsFromSeveralThreadsEachGetTheirOwnReply) {
  constexpr int kThreads = 4, kGets = 300;
  tovi_sim::SimConfig cfg;
  for (int t = 0; t < kThreads; ++t) {
    cfg.resources[{0, static_cast<std::uint16_t>(0x10 + t)}] = std::vector<std::uint8_t>(static_cast<std::size_t>(t + 1), static_cast<std::uint8_t>(0xA0 + t));
  }
  cfg.stream_rate_hz = 2000;  // stream data flows meanwhile
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  auto s = connect(sim);
  ASSERT_TRUE(s);
  auto sub = s->subscribe(0x30, 0, "imu/palm");
  ASSERT_TRUE(sub.ok());
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<std::uint8_t> want(static_cast<std::size_t>(t + 1), static_cast<std::uint8_t>(0xA0 + t));
      for (int i = 0; i < kGets; ++i) {
        auto v = s->get(static_cast<std::uint16_t>(0x10 + t), 0);
        if (!v.ok()) ++failed;
        else if (*v != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(in_place(*s), 0u);
  EXPECT_EQ(s->client().counters().request_timeouts.load(), 0u);
  EXPECT_FALSE(logs.contains("No pending request"));
}

// Right after a run of a plain thread's GETs (which read their replies themselves), a GET from a
// runtime worker, whose reply the session's thread has to read, is answered as soon as that reply
// is in: the socket is not left to the plain thread's next GET. The fastest of several such GETs
// shows it, well below the few milliseconds such a reply would otherwise wait for nobody, once the
// time a busy machine kept the process's threads from a processor meanwhile is taken off.
TEST(BlockingRequest, AWorkersGetRightAfterAPlainThreadsGetsIsAnsweredAtOnce) {
  tovi_sim::SimConfig cfg;
  cfg.resources[{0, 0x10}] = {3, 1};
  cfg.heartbeat_interval_ms = 60000;
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  auto s = connect(sim);
  ASSERT_TRUE(s);
  auto runtime = tovi_core::rt::Runtime::multi_thread("worker-get-test", 1);
  const auto before = in_place(*s);
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(s->get(0x10, 0).ok());
    const tovi_testing::ProcessorWait waited;
    auto job = runtime.spawn([&]() -> tovi_core::rt::Task<std::chrono::steady_clock::duration> {
      const auto t0 = std::chrono::steady_clock::now();
      auto v = s->get(0x10, 0);  // on the worker: waits on the session's runtime for its reply
      EXPECT_TRUE(v.ok() && *v == (std::vector<std::uint8_t>{3, 1}));
      co_return std::chrono::steady_clock::now() - t0;
    });
    auto took = job.join_blocking();
    ASSERT_TRUE(took.ok());
    fastest = std::min(fastest, *took - std::min<std::chrono::steady_clock::duration>(*took, waited.so_far()));
  }
  EXPECT_LT(fastest, 2ms) << std::chrono::duration<double, std::micro>(fastest).count() << " us";
  EXPECT_GE(in_place(*s) - before, 20u);  // the plain thread's GETs did read in place
}

// Two plain threads: while one reads the socket for its GET (the last of a run), the other's GET
// goes out and, finding the socket taken, waits for the session's thread to hand its reply on.
// The first reply comes first; as its reader leaves, the second, right behind it, is read by the
// session's thread at once rather than when the socket would next be looked at (less the time a
// busy machine kept the process's threads from a processor in that round).
TEST(BlockingRequest, AGetWaitingBehindAnotherCallersReadIsAnsweredSoonAfterThatOneLeaves) {
  std::atomic<bool> first_in{false}, second_started{false};
  tovi_sim::SimConfig cfg;
  cfg.resources[{0, 0x11}] = {2};
  cfg.heartbeat_interval_ms = 60000;
  // The first caller's last GET: answered once the second caller is on its way, and a little later.
  cfg.handlers[{0, 0x10}] = [&](const tovi_sim::SimRequest&) -> std::optional<tovi_sim::SimReply> {
    first_in.store(true);
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (!second_started.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50us);
    std::this_thread::sleep_for(1ms);
    return tovi_sim::SimReply{0, {1}};
  };
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  auto s = connect(sim);
  ASSERT_TRUE(s);
  auto least = std::chrono::steady_clock::duration::max();
  for (int round = 0; round < 5; ++round) {
    first_in.store(false);
    second_started.store(false);
    const tovi_testing::ProcessorWait waited;
    std::chrono::steady_clock::time_point second_done{};
    std::chrono::nanoseconds second_waited{};  // the second caller's own (it ends before the round)
    std::thread second([&] {
      const auto w0 = tovi_testing::thread_processor_wait();
      while (!first_in.load()) std::this_thread::sleep_for(20us);
      second_started.store(true);
      auto v = s->get(0x11, 0);
      second_done = std::chrono::steady_clock::now();
      second_waited = tovi_testing::thread_processor_wait() - w0;
      EXPECT_TRUE(v.ok() && *v == (std::vector<std::uint8_t>{2}));
    });
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(s->get(0x11, 0).ok());
    auto v = s->get(0x10, 0);
    const auto first_done = std::chrono::steady_clock::now();
    second.join();
    ASSERT_TRUE(v.ok() && *v == (std::vector<std::uint8_t>{1}));
    const auto after = second_done - first_done;
    const auto held_back = std::min<std::chrono::steady_clock::duration>(after, waited.so_far() + second_waited);
    least = std::min(least, after - held_back);
  }
  EXPECT_LT(least, 2ms) << std::chrono::duration<double, std::micro>(least).count() << " us";
}

// A runtime's blocking-pool thread may block as a plain thread does, so its GETs read the socket
// themselves too (a bridge serves its reads there).
TEST(BlockingRequest, BlockingPoolThreadsReadTheSocketThemselves) {
  tovi_sim::SimConfig cfg;
  cfg.resources[{0, 0x10}] = {5, 6};
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  auto s = connect(sim);
  ASSERT_TRUE(s);
  auto runtime = tovi_core::rt::Runtime::multi_thread("pool-get-test", 1);
  const auto before = in_place(*s);
  auto pooled = runtime.spawn_blocking([&] {
    int ok = 0;
    for (int i = 0; i < 20; ++i) {
      auto v = s->get(0x10, 0);
      if (v.ok() && *v == std::vector<std::uint8_t>{5, 6}) ++ok;
    }
    return ok;
  });
  auto pooled_ok = pooled.join_blocking();
  ASSERT_TRUE(pooled_ok.ok());
  EXPECT_EQ(*pooled_ok, 20);
  // A reply the session's own reader takes first still answers the waiting request, so not every
  // one counts as read in place; a thread that may not read in place never counts any.
  EXPECT_GT(in_place(*s), before);
}

TEST(BlockingRequest, UnansweredGetIsOperationTimeoutAndTheLinkStillWorks) {
  tovi_sim::SimConfig cfg;
  cfg.resources[{0, 0x10}] = {7};
  cfg.heartbeat_interval_ms = 60000;
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  ConnectOptions o;
  o.request_timeout_ms = 400;
  o.max_retries = 1;
  auto s = connect(sim, o);
  ASSERT_TRUE(s);
  sim.faults([](tovi_sim::SimFaults& f) { f.drop_types = {msg::GET_RESP}; });
  const tovi_testing::ProcessorWait waited;
  const auto t0 = std::chrono::steady_clock::now();
  auto v = s->get(0x10, 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind(), ClientError::Kind::OperationTimeout) << v.error().to_string();
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 2s + waited.so_far());  // and what a busy machine held the threads back
  EXPECT_EQ(sim.count_received(msg::GET_REQ), 2u);  // one retransmission
  sim.faults([](tovi_sim::SimFaults& f) { f.drop_types.clear(); });
  auto again = s->get(0x10, 0);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(*again, (std::vector<std::uint8_t>{7}));
}

TEST(BlockingRequest, ShutdownAnswersAGetThatIsReadingTheSocketDisconnected) {
  tovi_sim::SimConfig cfg;
  cfg.resources[{0, 0x10}] = {7};
  cfg.heartbeat_interval_ms = 60000;
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  ConnectOptions o;
  o.request_timeout_ms = 30000;
  auto s = connect(sim, o);
  ASSERT_TRUE(s);
  sim.faults([](tovi_sim::SimFaults& f) { f.drop_types = {msg::GET_RESP}; });
  const auto before = sim.count_received(msg::GET_REQ);
  std::optional<ClientResult<std::vector<std::uint8_t>>> got;
  std::chrono::nanoseconds caller_waited{};  // all of the caller's own, which ends first
  std::thread caller([&] {
    got.emplace(s->get(0x10, 0));
    caller_waited = tovi_testing::thread_processor_wait();
  });
  ASSERT_TRUE(sim.wait_received(msg::GET_REQ, before + 1, 2s));
  std::this_thread::sleep_for(50ms);
  // Within a second, and the time a busy machine kept the threads from a processor meanwhile.
  const tovi_testing::ProcessorWait waited;
  const auto t0 = std::chrono::steady_clock::now();
  auto down = tovi_core::rt::block_on(s->client().shutdown());
  EXPECT_TRUE(down.ok());
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s + waited.so_far() + caller_waited);
  ASSERT_TRUE(got && !got->ok());
  EXPECT_EQ(got->error().kind(), ClientError::Kind::Disconnected) << got->error().to_string();
}

// An unanswered request ends with OperationTimeout at its limit, not at the actor's next retry
// tick (every 50 ms): a plain thread reading the socket, a plain thread waiting beside it, and a
// task. On an idle machine the answer comes within 5 ms of the limit. Where more threads are
// runnable than there are processors, each wake-up on the way (the timer's, the caller's) can wait
// a scheduler period of about 24 ms before it runs, so the bound leaves two of them: 60 ms, short
// of the tick after next (100 ms); and on a machine so busy that the threads waited longer for a
// processor in the round, that long too.
TEST(BlockingRequest, OperationTimeoutComesAtTheLimit) {
  constexpr auto kLimit = 300ms;
  constexpr auto kLateness = 60ms;
  tovi_sim::SimConfig cfg;
  cfg.resources[{0, 0x10}] = {7};
  cfg.heartbeat_interval_ms = 60000;
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  ConnectOptions o;
  o.request_timeout_ms = kLimit.count();
  auto s = connect(sim, o);
  ASSERT_TRUE(s);
  sim.faults([](tovi_sim::SimFaults& f) { f.drop_types = {msg::GET_RESP}; });
  auto runtime = tovi_core::rt::Runtime::multi_thread("deadline-test", 1);
  struct Outcome {
    ClientError::Kind kind = ClientError::Kind::Disconnected;
    std::chrono::steady_clock::duration took{};
    std::chrono::nanoseconds waited{};  // the calling thread's own wait for a processor
  };
  const auto timed = [](auto&& request) {
    const auto w0 = tovi_testing::thread_processor_wait();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = request();
    Outcome out;
    out.took = std::chrono::steady_clock::now() - t0;
    out.waited = tovi_testing::thread_processor_wait() - w0;
    out.kind = r.ok() ? ClientError::Kind::NoData : r.error().kind();
    return out;
  };
  for (int round = 0; round < 3; ++round) {
    const tovi_testing::ProcessorWait waited;  // the threads that outlive the round
    Outcome first, second, task;
    std::thread a([&] { first = timed([&] { return s->get(0x10, 0); }); });
    std::thread b([&] { second = timed([&] { return s->get(0x10, 0); }); });
    auto client = s->client();
    auto f = message::build_get_request(s->current_session_id().value(), 0, 0x10).value();
    task = timed([&] {
      return runtime
          .spawn([client, f]() -> tovi_core::rt::Task<ClientResult<message::Reply>> {
            co_return co_await message::raw_link_request(client, f);
          })
          .join_blocking()
          .value();
    });
    a.join();
    b.join();
    const auto held_back = waited.so_far();
    for (const auto& [what, r] : {std::pair{"thread", &first}, std::pair{"thread", &second}, std::pair{"task", &task}}) {
      EXPECT_EQ(r->kind, ClientError::Kind::OperationTimeout) << what;
      EXPECT_GE(r->took, kLimit) << what;
      EXPECT_LE(r->took, kLimit + kLateness + held_back + r->waited)
          << what << ": " << std::chrono::duration<double, std::milli>(r->took).count() << " ms, the threads held back "
          << std::chrono::duration<double, std::milli>(held_back + r->waited).count() << " ms";
    }
  }
}

// A device that streams at 8 kHz from the same burst as its SUB reply: the subscriber gets every
// frame from the first on, over UDP as over the serial line. Frames of a stream that was never
// granted are still dropped.
TEST(BlockingRequest, FastStreamStartingWithItsSubReplyLosesNoFrame) {
  constexpr std::uint64_t kFrames = 400;
  for (bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "serial" : "udp");
    if (serial && !tovi_testing::Pty::available()) GTEST_SKIP() << "serial leg: " << tovi_testing::Pty::kNone;
    tovi_sim::SimConfig cfg;
    cfg.stream_rate_hz = 8000;
    cfg.stream_limit = kFrames;
    cfg.sub_reply_burst = 32;
    cfg.heartbeat_interval_ms = 60000;
    cfg.pty = serial;
    tovi_sim::SimDevice sim(cfg);
    sim.start();
    ConnectOptions o;
    o.auto_time_sync_interval = std::nullopt;
    auto connected = DeviceSession::create_protocol_connection(
        serial ? DiscoveredDevice::usb(sim.pty_path(), std::nullopt) : DiscoveredDevice::udp(sim.udp_address(), std::nullopt), o);
    ASSERT_TRUE(connected.ok()) << connected.error().to_string();
    auto& s = *connected.value();
    {
      tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Trace);
      auto sub = s.subscribe(0x20, 0, "imu/palm");
      ASSERT_TRUE(sub.ok()) << sub.error().to_string();
      tovi_core::rt::CancellationToken stop;
      std::vector<std::uint64_t> seen;
      std::atomic<std::size_t> received{0};
      std::thread consumer([&] {
        while (seen.size() < kFrames) {
          auto r = sub->receiver().blocking_recv(stop);
          if (!r.ok()) return;
          seen.push_back(ordinal_of(**r));
          received.store(seen.size());
        }
      });
      // Until every frame arrived, or for 10 s after the device sent its last (a busy machine
      // delivers late, and a lost frame never comes).
      for (int i = 0; i < 300 && sim.stream_frames_sent() < kFrames; ++i) std::this_thread::sleep_for(10ms);
      for (int i = 0; i < 1000 && received.load() < kFrames; ++i) std::this_thread::sleep_for(10ms);
      stop.cancel();
      consumer.join();
      ASSERT_EQ(seen.size(), kFrames);
      for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i) << "delivery " << i;
      EXPECT_FALSE(logs.contains("No dispatcher registered"));
    }
    // A refused SUB grants nothing: the frames the device sends on that id anyway are dropped.
    tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Trace);
    sim.faults([](tovi_sim::SimFaults& f) { f.status[msg::SUB] = 3; });
    auto refused = s.subscribe(0x21, 0, "imu/back");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "Protocol error: SUB failed: status_code=3");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(logs.contains("No dispatcher registered for stream_id=2, data dropped"));
  }
}
