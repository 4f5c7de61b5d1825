// The receive threads of a session with a runtime of its own: which links read on a thread of
// their own, how many, that every handler still runs one at a time and in each link's order, and
// that nothing of them is left once the session is gone.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <set>
#include <thread>
#include <vector>

#include "tovi_client/zenoh/executor.hpp"
#include "tovi_client/zenoh/session.hpp"
#include "tovi_core/platform/net.hpp"
#include "tovi_testing/eventually.hpp"
#include "tovi_testing/thread_stats.hpp"

using namespace tovi_client::zenoh;
using namespace std::chrono_literals;

namespace {

constexpr int kClients = 6;      // more than a session gives threads to
constexpr int kOwnThreads = 4;   // the links of one session that read on a thread of their own
constexpr uint32_t kSamples = 300;

int session_threads() { return tovi_testing::threads_named("tovi-zenoh"); }

Bytes numbered(uint32_t client, uint32_t seq) {
  Bytes b(8);
  std::memcpy(b.data(), &client, 4);
  std::memcpy(b.data() + 4, &seq, 4);
  return b;
}
constexpr uint32_t kWarmUp = 0xffffffffu;

// What one side saw from each sender: the numbered samples in the order they came.
struct Seen {
  std::mutex mu;
  std::map<uint32_t, std::vector<uint32_t>> seq;
  std::set<uint32_t> warm;
  void add(const Sample& s) {
    if (s.payload.size() != 8) return;
    uint32_t client = 0, n = 0;
    std::memcpy(&client, s.payload.data(), 4);
    std::memcpy(&n, s.payload.data() + 4, 4);
    std::lock_guard lk(mu);
    if (n == kWarmUp) warm.insert(client);
    else seq[client].push_back(n);
  }
  bool warmed(uint32_t client) {
    std::lock_guard lk(mu);
    return warm.count(client) != 0;
  }
  size_t count(uint32_t client) {
    std::lock_guard lk(mu);
    return seq[client].size();
  }
  std::vector<uint32_t> of(uint32_t client) {
    std::lock_guard lk(mu);
    return seq[client];
  }
};

// The session under test: listening, with one worker.
Session listening_session() {
  Config c;
  c.listen = {"tcp/127.0.0.1:0"};
  c.multicast_scouting = false;
  c.threads = 1;
  auto s = Session::open(c);
  if (!s) throw std::runtime_error(s.error().message);
  return std::move(*s);
}

// A client on an executor of the test's own, so that every "tovi-zenoh" thread is the listener's.
Session client_of(const Session& listener, asio::io_context& io) {
  Config c;
  c.mode = Mode::Client;
  c.connect = listener.listen_endpoints();
  c.multicast_scouting = false;
  auto s = open_session(c, io.get_executor());
  if (!s) throw std::runtime_error(s.error().message);
  return std::move(*s);
}

// The clients' executor: a context of the test's own, run by one plain thread until destroyed.
struct ClientLoop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  ~ClientLoop() {
    work.reset();
    io.stop();
    runner.join();
  }
};

// Closes the listener and lets it go: none of its threads may be left.
void close_and_expect_no_thread(std::optional<Session>& a) {
  a->close();
  a.reset();
  EXPECT_TRUE(tovi_testing::eventually([] { return session_threads() == 0; }, 3s))
      << session_threads() << " threads of the closed session";
}

std::vector<uint32_t> in_order() {
  std::vector<uint32_t> v(kSamples);
  for (uint32_t i = 0; i < kSamples; ++i) v[i] = i;
  return v;
}

}  // namespace

// A session listening with one worker: a connection that never opens a transport costs it no
// thread; of six clients that do, four get a receive thread and two stay on the loop. Samples
// both ways arrive whole and in order on every link, the subscriber's handler never runs twice
// at once although the links deliver from five threads, and once the session is gone so are its
// threads.
TEST(ZenohReceiveThreads, EstablishedLinksReadOnThreadsOfTheirOwnUpToTheCapAndHandlersTakeTurns) {
  if (!tovi_core::platform::stream_receive_thread_pays()) GTEST_SKIP() << "this system's links read on the loop";
  ASSERT_EQ(session_threads(), 0);
  std::optional<Session> a(listening_session());
  ASSERT_TRUE(tovi_testing::eventually([] { return session_threads() == 1; }, 2s)) << session_threads();

  // Connected, silent: no handshake, so no thread.
  const std::string ep = a->listen_endpoints().at(0);
  const auto port = static_cast<uint16_t>(std::stoi(ep.substr(ep.rfind(':') + 1)));
  ClientLoop loop;
  asio::ip::tcp::socket silent(loop.io);
  silent.connect({asio::ip::make_address("127.0.0.1"), port});

  std::vector<Session> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(client_of(*a, loop.io));
  EXPECT_TRUE(tovi_testing::eventually([] { return session_threads() == 1 + kOwnThreads; }, 3s)) << session_threads();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(session_threads(), 1 + kOwnThreads) << "no thread beyond the cap, none for the silent connection";

  Seen up;
  std::atomic<int> in_handler{0};
  std::atomic<bool> overlapped{false};
  std::mutex threads_mu;
  std::set<std::thread::id> handler_threads;
  auto sub = a->declare_subscriber("rt/up/*", [&](const Sample& s) {
    if (in_handler.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lk(threads_mu);
      handler_threads.insert(std::this_thread::get_id());
    }
    up.add(s);
    std::this_thread::sleep_for(20us);  // room for another link's handler to run into this one
    in_handler.fetch_sub(1);
  });
  ASSERT_TRUE(sub);

  Seen down;
  std::vector<Subscriber> client_subs;
  for (int i = 0; i < kClients; ++i) {
    auto s = clients[i].declare_subscriber("rt/down/" + std::to_string(i), [&](const Sample& x) { down.add(x); });
    ASSERT_TRUE(s);
    client_subs.push_back(std::move(*s));
  }
  // Until every declaration is known on the other side.
  for (int i = 0; i < kClients; ++i) {
    const auto u = static_cast<uint32_t>(i);
    ASSERT_TRUE(tovi_testing::eventually(
        [&] {
          (void)clients[i].put("rt/up/" + std::to_string(i), numbered(u, kWarmUp));
          (void)a->put("rt/down/" + std::to_string(i), numbered(u, kWarmUp));
          return up.warmed(u) && down.warmed(u);
        },
        5s))
        << "client " << i;
  }

  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i) {
    senders.emplace_back([&, i] {
      const auto u = static_cast<uint32_t>(i);
      for (uint32_t n = 0; n < kSamples; ++n) (void)clients[i].put("rt/up/" + std::to_string(i), numbered(u, n));
    });
  }
  senders.emplace_back([&] {
    for (uint32_t n = 0; n < kSamples; ++n)
      for (int i = 0; i < kClients; ++i)
        (void)a->put("rt/down/" + std::to_string(i), numbered(static_cast<uint32_t>(i), n));
  });
  for (auto& t : senders) t.join();
  for (int i = 0; i < kClients; ++i) {
    const auto u = static_cast<uint32_t>(i);
    EXPECT_TRUE(tovi_testing::eventually([&] { return up.count(u) >= kSamples && down.count(u) >= kSamples; }, 10s))
        << "client " << i << ": " << up.count(u) << " up, " << down.count(u) << " down";
    EXPECT_EQ(up.of(u), in_order()) << "client " << i << " to a";
    EXPECT_EQ(down.of(u), in_order()) << "a to client " << i;
  }
  EXPECT_FALSE(overlapped.load()) << "two of a's handlers ran at once";
  {
    std::lock_guard lk(threads_mu);
    EXPECT_EQ(handler_threads.size(), static_cast<size_t>(1 + kOwnThreads))
        << "the four receive threads and the loop's worker";
  }

  sub->undeclare();
  client_subs.clear();
  for (auto& c : clients) c.close();
  clients.clear();
  close_and_expect_no_thread(a);
}

// A link that closes gives its place back: each round's four clients again reach the listener's
// handler on four receive threads of their own, which come from the pool threads the earlier
// rounds left (the session's threads do not grow), and with the session all of them go.
TEST(ZenohReceiveThreads, AClosedLinkGivesItsPlaceBack) {
  if (!tovi_core::platform::stream_receive_thread_pays()) GTEST_SKIP() << "this system's links read on the loop";
  std::optional<Session> a(listening_session());
  std::mutex mu;
  std::map<uint32_t, std::thread::id> handled_on;  // sender -> the thread its sample came on
  auto sub = a->declare_subscriber("rt/round/*", [&](const Sample& s) {
    if (s.payload.size() != 8) return;
    uint32_t client = 0;
    std::memcpy(&client, s.payload.data(), 4);
    std::lock_guard lk(mu);
    handled_on[client] = std::this_thread::get_id();
  });
  ASSERT_TRUE(sub);
  ClientLoop loop;
  for (uint32_t round = 0; round < 3; ++round) {
    std::vector<Session> clients;
    for (int i = 0; i < kOwnThreads; ++i) clients.push_back(client_of(*a, loop.io));
    for (uint32_t i = 0; i < static_cast<uint32_t>(kOwnThreads); ++i) {
      const uint32_t id = round * 100 + i;
      EXPECT_TRUE(tovi_testing::eventually(
          [&] {
            (void)clients[i].put("rt/round/" + std::to_string(id), numbered(id, 0));
            std::lock_guard lk(mu);
            return handled_on.count(id) != 0;
          },
          5s))
          << "round " << round << ", client " << i;
    }
    {
      std::lock_guard lk(mu);
      std::set<std::thread::id> threads;
      for (uint32_t i = 0; i < static_cast<uint32_t>(kOwnThreads); ++i) threads.insert(handled_on[round * 100 + i]);
      EXPECT_EQ(threads.size(), static_cast<size_t>(kOwnThreads)) << "round " << round;
    }
    EXPECT_LE(session_threads(), 1 + kOwnThreads) << "round " << round;
    for (auto& c : clients) c.close();
  }
  sub->undeclare();
  close_and_expect_no_thread(a);
}
