// The message actor against a scripted UDP peer: seq numbers, tracking, retries, short frames.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "tovi_client/message/actor.hpp"
#include "tovi_client/message/warn_limiter.hpp"
#include "tovi_client/message/wire.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_testing/thread_stats.hpp"
#include "tovi_testing/udp_peer.hpp"

namespace tlink = tovi_core::link;
namespace rt = tovi_core::rt;
using namespace tovi_client;
using namespace tovi_client::message;
using namespace std::chrono_literals;

namespace {

using Peer = tovi_testing::UdpPeer;
// The next datagram within `t` and when it came.
std::optional<std::pair<std::vector<std::uint8_t>, std::chrono::steady_clock::time_point>> next_datagram(
    Peer& peer, std::chrono::milliseconds t) {
  auto d = peer.recv(t);
  if (!d) return std::nullopt;
  return std::pair{std::move(*d), std::chrono::steady_clock::now()};
}

// A GET of `resource` on node 0, answered on the runtime.
auto spawn_get(rt::Runtime& runtime, const MessageClient& client, std::uint16_t resource) {
  return runtime.spawn([client, resource]() -> rt::Task<ClientResult<Reply>> {
    auto f = build_get_request(1, 0, resource).value();
    co_return co_await raw_link_request(client, f);
  });
}

}  // namespace

TEST(RetryDelay, FixedAndExponential) {
  EXPECT_EQ(retry_delay(RetryPolicy::fixed(875), 0), 875ms);
  EXPECT_EQ(retry_delay(RetryPolicy::fixed(875), 9), 875ms);
  const auto e = RetryPolicy::exponential(100, 5000);
  const std::pair<std::uint32_t, long> cases[] = {{0, 100}, {1, 200}, {2, 400}, {5, 3200}, {6, 5000}, {11, 5000}};
  for (auto [n, ms] : cases) EXPECT_EQ(retry_delay(e, n).count(), ms) << n;
  EXPECT_EQ(retry_delay(RetryPolicy::exponential(1, UINT64_MAX), 40).count(), 1024);
  EXPECT_EQ(retry_delay(RetryPolicy::exponential(UINT64_MAX / 2, 7), 3).count(), 7);  // overflow
  EXPECT_EQ(ActorConfig::for_connection(3500, 3).retry_policy.delay_ms, 875u);
}

TEST(MessageActor, TrackingRetriesAndUntrackedTypes) {
  auto runtime = rt::Runtime::multi_thread("actor-test", 2);
  Peer peer;
  auto cfg = ActorConfig::for_connection(800, 3);  // 200 ms per attempt
  auto c = runtime.block_on(connect_udp("127.0.0.1:" + std::to_string(peer.port()), std::nullopt, cfg, runtime.handle()));
  ASSERT_TRUE(c.ok());
  MessageClient client = std::move(c.value());
  EXPECT_TRUE(client.direct_socket().has_value());

  // A GET nobody answers: sent, retransmitted three times with the flag, then timed out.
  auto pending = runtime.spawn([client]() -> rt::Task<ClientResult<Reply>> {
    auto f = build_get_request(1, 0, 5).value();
    co_return co_await raw_link_request(client, f);
  });
  auto got = peer.collect(1100ms);
  auto r = pending.join_blocking();
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().kind(), ClientError::Kind::OperationTimeout);
  ASSERT_GE(got.size(), 3u);
  EXPECT_LE(got.size(), 4u);
  EXPECT_EQ(tlink::decode_link_header(got[0]).value().seq, 1u);  // the first request takes seq 1
  EXPECT_EQ(got[0][3], 0);
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i][3], 0x01);
    EXPECT_EQ(tlink::decode_link_header(got[i]).value().seq, 1u);
  }

  // A HEARTBEAT is never retransmitted.
  auto hb = runtime.spawn([client]() -> rt::Task<ClientResult<Reply>> {
    auto f = build_heartbeat(1, 5).value();
    co_return co_await raw_link_request(client, f);
  });
  auto beats = peer.collect(1000ms);
  EXPECT_EQ(beats.size(), 1u);
  EXPECT_EQ(hb.join_blocking().value().error().kind(), ClientError::Kind::OperationTimeout);
}

TEST(MessageActor, ShortFramesIgnoredAndRepliesMatchedBySeq) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  auto runtime = rt::Runtime::multi_thread("actor-test", 2);
  Peer peer;
  auto cfg = ActorConfig::for_connection(2000, 3);
  cfg.retry_enabled = false;
  auto client = runtime.block_on(connect_udp("127.0.0.1:" + std::to_string(peer.port()), std::nullopt, cfg, runtime.handle())).value();
  auto pending = runtime.spawn([client]() -> rt::Task<ClientResult<Reply>> {
    auto f = build_get_request(1, 0, 5).value();
    co_return co_await raw_link_request(client, f);
  });
  auto got = peer.collect(300ms);
  ASSERT_EQ(got.size(), 1u);  // retries disabled
  const auto seq = tlink::decode_link_header(got[0]).value().seq;
  peer.reply(std::vector<std::uint8_t>{});                    // 0 bytes: ignored silently
  peer.reply(std::vector<std::uint8_t>(10, 0x57));            // too short
  std::vector<std::uint8_t> body{0, 0, 1, 0, 0, 42};
  std::vector<std::uint8_t> out(1500);
  out.resize(tlink::write_link_frame(make_header(tlink::msg::GET_RESP, 1, seq + 100), body, out).value());
  peer.reply(out);                                            // no such request
  out.assign(1500, 0);
  out.resize(tlink::write_link_frame(make_header(tlink::msg::GET_RESP, 1, seq), body, out).value());
  peer.reply(out);
  auto r = pending.join_blocking();
  ASSERT_TRUE(r.ok() && r->ok());
  EXPECT_EQ(r->value().payload.back(), 42);
  EXPECT_TRUE(logs.contains("Received frame too short: 10 bytes"));
  EXPECT_TRUE(logs.contains(fmt::format("No pending request for seq={}, msg_type=0x21", seq + 100)));
  EXPECT_FALSE(logs.contains("Received frame too short: 0 bytes"));

  // A reply with a broken CRC is dropped as if lost: the intact reply that follows answers.
  auto second = spawn_get(runtime, client, 6);
  auto g2 = peer.collect(300ms);
  ASSERT_EQ(g2.size(), 1u);
  const auto seq2 = tlink::decode_link_header(g2[0]).value().seq;
  out.assign(1500, 0);
  out.resize(tlink::write_link_frame(make_header(tlink::msg::GET_RESP, 1, seq2), body, out).value());
  out.back() ^= 1;
  peer.reply(out);
  out.back() ^= 1;
  peer.reply(out);
  auto r2 = second.join_blocking();
  ASSERT_TRUE(r2.ok());
  ASSERT_TRUE(r2->ok()) << r2->error().to_string();
  EXPECT_EQ(r2->value().payload.back(), 42);
  EXPECT_TRUE(logs.contains(fmt::format("Dropping reply seq={}, msg_type=0x21: Checksum error", seq2)));
}

// A corrupted reply leaves its request tracked: it is retransmitted and the next reply answers it.
TEST(MessageActor, CorruptReplyIsRetransmitted) {
  auto runtime = rt::Runtime::multi_thread("actor-test", 2);
  Peer peer;
  auto cfg = ActorConfig::for_connection(2000, 3);  // 500 ms per attempt
  auto client = runtime.block_on(connect_udp("127.0.0.1:" + std::to_string(peer.port()), std::nullopt, cfg, runtime.handle())).value();
  auto pending = spawn_get(runtime, client, 5);
  auto first = peer.collect(200ms);
  ASSERT_EQ(first.size(), 1u);
  const auto seq = tlink::decode_link_header(first[0]).value().seq;
  std::vector<std::uint8_t> body{0, 0, 1, 0, 0, 42};
  std::vector<std::uint8_t> out(1500);
  out.resize(tlink::write_link_frame(make_header(tlink::msg::GET_RESP, 1, seq), body, out).value());
  out[20] ^= 0x10;  // a payload byte flipped: the CRC no longer holds
  peer.reply(out);
  auto again = peer.collect(700ms);
  ASSERT_GE(again.size(), 1u) << "the request was not retransmitted";
  EXPECT_EQ(again[0][3], 0x01);
  EXPECT_EQ(tlink::decode_link_header(again[0]).value().seq, seq);
  out[20] ^= 0x10;
  peer.reply(out);
  auto r = pending.join_blocking();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok()) << r->error().to_string();
  EXPECT_EQ(r->value().payload.back(), 42);
}

// A plain thread's blocking request reads the socket itself while it waits; its replies are checked
// where every reply is, before they are matched: a corrupted header field or payload byte is dropped
// (and logged) as on the runtime's path, and the intact reply behind it answers with its own bytes.
TEST(MessageActor, ABlockingCallersCorruptReplyIsDroppedBeforeItIsMatched) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  auto runtime = rt::Runtime::multi_thread("actor-test", 2);
  Peer peer;
  auto cfg = ActorConfig::for_connection(3000, 3);
  cfg.retry_enabled = false;
  auto client = runtime.block_on(connect_udp("127.0.0.1:" + std::to_string(peer.port()), std::nullopt, cfg, runtime.handle())).value();
  ASSERT_TRUE(client.direct_socket().has_value());
  const std::size_t flips[] = {8, 20, 23, 25};  // a seq byte, two payload bytes, a checksum byte
  for (const std::size_t at : flips) {
    SCOPED_TRACE(at);
    std::optional<ClientResult<Reply>> got;
    std::thread caller([&] {
      const auto f = build_get_request(1, 0, 5).value();
      got.emplace(send_request(client, f, tlink::msg::GET_RESP, runtime.handle()));
    });
    auto req = peer.collect(300ms);
    ASSERT_EQ(req.size(), 1u);
    const auto seq = tlink::decode_link_header(req[0]).value().seq;
    std::vector<std::uint8_t> body{0, 0, 1, 0, 0, 42};
    std::vector<std::uint8_t> out(1500);
    out.resize(tlink::write_link_frame(make_header(tlink::msg::GET_RESP, 1, seq), body, out).value());
    out[at] ^= 0x04;
    peer.reply(out);
    out[at] ^= 0x04;
    peer.reply(out);
    caller.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->ok()) << got->error().to_string();
    EXPECT_EQ((*got)->header.seq, seq);
    EXPECT_EQ(std::vector<std::uint8_t>((*got)->payload.begin(), (*got)->payload.end()), body);
    EXPECT_TRUE(logs.contains(fmt::format("Dropping reply seq={}, msg_type=0x21: Checksum error", at == 8 ? seq ^ 0x04 : seq)));
  }
  EXPECT_GE(client.counters().replies_read_in_place.load(), 1u);
}

// A link left idle relaxes its tick; a request made then is still retried at its policy's pace,
// not at the idle pace: with 200 ms per attempt the idle tick is no longer than that (nothing needs
// to wake the actor), and with 50 ms, shorter than any idle tick, the request wakes it.
TEST(MessageActor, ARequestAfterAnIdleSpellIsRetriedOnTime) {
  const struct {
    std::uint64_t timeout_ms;
    std::chrono::milliseconds per_attempt;
  } cases[] = {{800, 200ms}, {200, 50ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.per_attempt.count());
    auto runtime = rt::Runtime::multi_thread("actor-test", 2);
    Peer peer;
    auto cfg = ActorConfig::for_connection(c.timeout_ms, 3);
    auto client = runtime.block_on(connect_udp("127.0.0.1:" + std::to_string(peer.port()), std::nullopt, cfg, runtime.handle())).value();
    std::this_thread::sleep_for(1300ms);
    const tovi_testing::ProcessorWait waited;
    const auto asked = std::chrono::steady_clock::now();
    auto pending = spawn_get(runtime, client, 5);
    auto first = next_datagram(peer, 2s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first[3], 0);
    // The first retry comes after its delay, within a retry tick (50 ms) and some room for a
    // loaded machine, short of the idle tick (1 s), and the time a busy machine kept the threads
    // from a processor. Each datagram's time is when this thread saw it, which a busy machine can
    // make late: the retry is not early when counted from the request (the first attempt is sent
    // after it), nor late when counted from the first attempt as seen here.
    auto retry = next_datagram(peer, c.per_attempt + 2s);
    ASSERT_TRUE(retry) << "no retry";
    EXPECT_EQ(retry->first[3], 0x01);
    EXPECT_GE(retry->second - asked, c.per_attempt - 5ms);
    EXPECT_LE(retry->second - first->second, c.per_attempt + 250ms + waited.so_far());
    auto r = pending.join_blocking();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->error().kind(), ClientError::Kind::OperationTimeout);
  }
}

// A flood of malformed frames on one link: a few lines, then a count once a second. A busy
// machine can spread the flood's handling over more than one interval, so the bounds are those
// of the intervals it spanned: at most a few lines and one count line for each.
TEST(MessageActor, RepeatedWarningsAreCountedOncePerSecond) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  auto runtime = rt::Runtime::multi_thread("actor-test", 2);
  Peer peer;
  auto cfg = ActorConfig::for_connection(2000, 3);
  auto client = runtime.block_on(connect_udp("127.0.0.1:" + std::to_string(peer.port()), std::nullopt, cfg, runtime.handle())).value();
  auto pending = spawn_get(runtime, client, 5);
  ASSERT_FALSE(peer.collect(100ms).empty());
  const std::vector<std::uint8_t> junk(10, 0x57);
  const auto flood = std::chrono::steady_clock::now();
  for (int i = 0; i < 3000; ++i) peer.reply(junk);
  const std::string warning = "Received frame too short: 10 bytes";
  const std::string count_line = "more warnings like this suppressed: " + warning;
  // Handled once a count line has come and nothing more for longer than an interval.
  auto last_change = std::chrono::steady_clock::now();
  auto lines = logs.count_containing(warning);
  for (const auto give_up = flood + 30s; std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(100ms);
    const auto now = std::chrono::steady_clock::now();
    if (const auto n = logs.count_containing(warning); n != lines) {
      lines = n;
      last_change = now;
    } else if (logs.count_containing(count_line) > 0 && now - last_change > kWarningInterval + 500ms) {
      break;
    }
  }
  const auto counts = logs.count_containing(count_line);
  const auto intervals = 1 + static_cast<std::size_t>((last_change - flood) / kWarningInterval);
  SCOPED_TRACE(::testing::Message() << "intervals spanned: " << intervals);
  EXPECT_GE(counts, 1u);
  EXPECT_LE(counts, intervals);
  EXPECT_GE(lines - counts, 2u);  // each count line quotes the last line logged
  EXPECT_LE(lines - counts, kWarningsPerInterval * intervals);
  (void)pending.join_blocking();
}

TEST(MessageActor, ShutdownFailsPendingAndLaterRequests) {
  auto runtime = rt::Runtime::multi_thread("actor-test", 2);
  Peer peer;
  auto client = runtime.block_on(connect_udp("127.0.0.1:" + std::to_string(peer.port()), std::nullopt,
                                             ActorConfig::for_connection(3000, 3), runtime.handle())).value();
  auto pending = runtime.spawn([client]() -> rt::Task<ClientResult<Reply>> {
    auto f = build_get_request(1, 0, 5).value();
    co_return co_await raw_link_request(client, f);
  });
  (void)peer.collect(100ms);
  EXPECT_TRUE(runtime.block_on(client.shutdown()).ok());
  auto r = pending.join_blocking();
  EXPECT_EQ(r.value().error().kind(), ClientError::Kind::Disconnected);
  std::this_thread::sleep_for(20ms);
  auto later = runtime.block_on([client]() -> rt::Task<ClientResult<Reply>> {
    auto f = build_get_request(1, 0, 5).value();
    co_return co_await raw_link_request(client, f);
  }());
  EXPECT_EQ(later.error().kind(), ClientError::Kind::Disconnected);
}

// A request waiting on a silent device when the actor's runtime shuts down is answered
// Disconnected at once, not left waiting (it has no timer of its own).
TEST(MessageActor, RuntimeShutdownAnswersWaiters) {
  auto runtime = std::make_unique<rt::Runtime>(rt::Runtime::multi_thread("actor-test", 1));
  Peer peer;
  auto cfg = ActorConfig::for_connection(60000, 0);
  auto client = runtime->block_on(connect_udp("127.0.0.1:" + std::to_string(peer.port()), std::nullopt, cfg, runtime->handle())).value();
  const rt::Handle h = runtime->handle();
  auto done = std::make_shared<std::promise<ClientResult<Reply>>>();
  auto f = done->get_future();
  std::thread caller([done, client, h] {
    done->set_value(send_request(client, build_get_request(1, 0, 5).value(), tlink::msg::GET_RESP, h));
  });
  ASSERT_EQ(peer.collect(300ms).size(), 1u);
  const auto t0 = std::chrono::steady_clock::now();
  runtime.reset();  // shuts the runtime down in the background
  if (f.wait_for(5s) != std::future_status::ready) {
    caller.detach();  // still waiting: the fault under test
    FAIL() << "the waiting request was not answered";
  }
  caller.join();
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Disconnected);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}
