// Two sessions in one process, linked over loopback TCP or UDP.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <mutex>
#include <thread>

#include "tovi_client/zenoh/executor.hpp"
#include "tovi_client/zenoh/session.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_testing/thread_stats.hpp"
#include "zenoh_inbox.hpp"

using namespace tovi_client::zenoh;
using namespace std::chrono_literals;
using zenoh_test::Inbox;

namespace {


struct Pair {
  Session a, b;
};

Pair make_pair(const std::string& proto, Mode b_mode = Mode::Peer) {
  Config ca;
  ca.listen = {proto + "/127.0.0.1:0"};
  ca.lease = 2000ms;
  auto a = Session::open(ca);
  if (!a) throw std::runtime_error(a.error().message);
  Config cb;
  cb.mode = b_mode;
  cb.connect = a->listen_endpoints();
  cb.lease = 2000ms;
  auto b = Session::open(cb);
  if (!b) throw std::runtime_error(b.error().message);
  return Pair{std::move(*a), std::move(*b)};
}

class ZenohSession : public ::testing::TestWithParam<std::string> {};

// Holds a subscriber's handler until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
};

}  // namespace

TEST_P(ZenohSession, PutReachesSubscriber) {
  auto p = make_pair(GetParam(), Mode::Client);
  Inbox<Sample> got;
  auto sub = p.a.declare_subscriber("demo/**", [&](const Sample& s) { got.push(s); });
  ASSERT_TRUE(sub);
  // The declaration travels to b; retry the put until it lands.
  for (int i = 0; i < 100 && got.items().empty(); ++i) {
    ASSERT_TRUE(p.b.put("demo/x", "hello"));
    got.wait_for_count(1, 50ms);
  }
  ASSERT_FALSE(got.items().empty());
  EXPECT_EQ(got.items()[0].key, "demo/x");
  EXPECT_EQ(got.items()[0].payload_str(), "hello");
  EXPECT_EQ(p.b.connected_peers().size(), 1u);
  EXPECT_EQ(p.b.connected_peers()[0], p.a.zid());
}

TEST_P(ZenohSession, PutReachesSubscriberOnSubChunkWildcard) {
  auto p = make_pair(GetParam());
  Inbox<Sample> got;
  auto sub = p.a.declare_subscriber("demo/w/1$*/x", [&](const Sample& s) { got.push(s); });
  ASSERT_TRUE(sub);
  for (int i = 0; i < 100 && got.items().empty(); ++i) {
    ASSERT_TRUE(p.b.put("demo/w/2abc/x", "no"));
    ASSERT_TRUE(p.b.put("demo/w/1abc/x", "yes"));
    got.wait_for_count(1, 50ms);
  }
  ASSERT_FALSE(got.items().empty());
  for (auto& s : got.items()) {
    EXPECT_EQ(s.key, "demo/w/1abc/x");
    EXPECT_EQ(s.payload_str(), "yes");
  }
}

TEST_P(ZenohSession, GetQueryableReplyAndTimeout) {
  auto p = make_pair(GetParam());
  auto q = p.a.declare_queryable("svc/echo", [](const Query& q) {
    std::string body(q.payload().begin(), q.payload().end());
    (void)q.reply(q.key(), "params=" + q.parameters() + " body=" + body);
  });
  ASSERT_TRUE(q);
  // A silent queryable keeps its queries and never answers them.
  std::mutex held_mu;
  std::vector<Query> held;
  auto silent = p.a.declare_queryable("svc/silent", [&](const Query& q) {
    std::lock_guard lk(held_mu);
    held.push_back(q);
  });
  ASSERT_TRUE(silent);
  auto err = p.a.declare_queryable("svc/err", [](const Query& q) { (void)q.reply_err("nope"); });
  std::this_thread::sleep_for(200ms);

  GetOptions o;
  o.payload = Bytes{'x'};
  auto r = p.b.get_collect("svc/echo?a=1", o);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  ASSERT_TRUE((*r)[0].ok());
  EXPECT_EQ((*r)[0].sample().payload_str(), "params=a=1 body=x");
  EXPECT_EQ((*r)[0].replier, p.a.zid());

  auto e = p.b.get_collect("svc/err");
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 1u);
  ASSERT_FALSE((*e)[0].ok());
  EXPECT_EQ((*e)[0].error().payload_str(), "nope");

  GetOptions t;
  t.timeout = 300ms;
  const tovi_testing::ProcessorWait waited;  // how long a busy machine held the threads back
  const auto start = std::chrono::steady_clock::now();
  auto s = p.b.get_collect("svc/silent", t);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 1u);
  ASSERT_FALSE((*s)[0].ok());
  EXPECT_EQ((*s)[0].error().payload_str(), "Timeout");
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1500ms + waited.so_far());
  std::lock_guard lk(held_mu);
  held.clear();
}

TEST_P(ZenohSession, LargePayloadIsFragmented) {
  auto p = make_pair(GetParam());
  Inbox<Sample> got;
  auto sub = p.a.declare_subscriber("big", [&](const Sample& s) { got.push(s); });
  std::this_thread::sleep_for(200ms);
  Bytes big(100 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(p.b.put("big", big));
  ASSERT_TRUE(got.wait_for_count(1));
  EXPECT_EQ(got.items()[0].payload, big);
}

TEST_P(ZenohSession, LivelinessHistoryAndLoss) {
  auto p = make_pair(GetParam());
  auto tok = p.a.declare_liveliness_token("tovi/S1/@alive");
  ASSERT_TRUE(tok);
  std::this_thread::sleep_for(200ms);
  Inbox<Sample> ev;
  auto sub = p.b.declare_liveliness_subscriber("tovi/*/@alive", [&](const Sample& s) { ev.push(s); }, true);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(ev.wait_for_count(1));
  EXPECT_EQ(ev.items()[0].key, "tovi/S1/@alive");
  EXPECT_EQ(ev.items()[0].kind, SampleKind::Put);

  auto lg = p.b.liveliness_get_collect("tovi/*/@alive", 2s);
  ASSERT_TRUE(lg);
  ASSERT_EQ(lg->size(), 1u);
  EXPECT_EQ((*lg)[0].sample().key, "tovi/S1/@alive");

  tok->undeclare();
  ASSERT_TRUE(ev.wait_for_count(2));
  EXPECT_EQ(ev.items()[1].kind, SampleKind::Delete);
}

// A key is down only when no token of it is left: the other session's token going (undeclared, or
// with its whole session) while this one holds its own is no Delete, and a query answers once per
// token.
TEST_P(ZenohSession, KeyStaysAliveWhileAnyTokenOfItRemains) {
  for (const bool close_session : {false, true}) {
    SCOPED_TRACE(close_session ? "the other session closes" : "the other token is undeclared");
    auto p = make_pair(GetParam());
    auto theirs = p.a.declare_liveliness_token("tovi/S2/@alive");
    auto ours = p.b.declare_liveliness_token("tovi/S2/@alive");
    ASSERT_TRUE(theirs && ours);
    std::this_thread::sleep_for(200ms);
    Inbox<Sample> ev;
    auto sub = p.b.declare_liveliness_subscriber("tovi/*/@alive", [&](const Sample& s) { ev.push(s); }, true);
    ASSERT_TRUE(sub);
    ASSERT_TRUE(ev.wait_for_count(1));
    auto lg = p.b.liveliness_get_collect("tovi/S2/@alive", 2s);
    ASSERT_TRUE(lg);
    EXPECT_EQ(lg->size(), 2u);

    if (close_session) p.a.close();
    else theirs->undeclare();
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(ev.items().size(), 1u);
    EXPECT_EQ(ev.items()[0].kind, SampleKind::Put);

    ours->undeclare();
    ASSERT_TRUE(ev.wait_for_count(2));
    EXPECT_EQ(ev.items()[1].kind, SampleKind::Delete);
    EXPECT_EQ(ev.items()[1].key, "tovi/S2/@alive");
  }
}

INSTANTIATE_TEST_SUITE_P(Links, ZenohSession, ::testing::Values("tcp", "udp"));

TEST(ZenohSessionOpen, ClientWithoutRouterFails) {
  Config c;
  c.mode = Mode::Client;
  c.connect = {"tcp/127.0.0.1:1"};
  auto s = Session::open(c);
  ASSERT_FALSE(s);
  Config bad;
  bad.listen = {"ws/127.0.0.1:0"};
  EXPECT_FALSE(Session::open(bad));
}

TEST(ZenohSessionLease, KeepAlivesHoldAnIdleLink) {
  Config ca;
  ca.listen = {"tcp/127.0.0.1:0"};
  ca.lease = 400ms;
  auto a = Session::open(ca);
  ASSERT_TRUE(a);
  Config cb;
  cb.connect = a->listen_endpoints();
  cb.lease = 400ms;
  auto b = Session::open(cb);
  ASSERT_TRUE(b);
  std::this_thread::sleep_for(1500ms);  // nearly four leases without traffic
  EXPECT_EQ(a->connected_peers().size(), 1u);
  EXPECT_EQ(b->connected_peers().size(), 1u);
}

TEST(ZenohSessionLocal, QueriesAndSamplesStayInProcess) {
  Config c;
  auto s = Session::open(c);
  ASSERT_TRUE(s);
  Inbox<Sample> got;
  auto sub = s->declare_subscriber("local/*", [&](const Sample& x) { got.push(x); });
  auto q = s->declare_queryable("local/q", [](const Query& q) { (void)q.reply("local/q", "mine"); });
  ASSERT_TRUE(s->put("local/a", "1"));
  ASSERT_TRUE(s->del("local/a"));
  ASSERT_TRUE(got.wait_for_count(2));
  EXPECT_EQ(got.items()[1].kind, SampleKind::Delete);
  auto r = s->get_collect("local/q");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].sample().payload_str(), "mine");
  // A reply on a key the query does not match is refused.
  auto bad = s->declare_queryable("local/z", [](const Query& q) { EXPECT_FALSE(q.reply("other/key", "x")); });
  auto r2 = s->get_collect("local/z");
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->empty());
  EXPECT_FALSE(s->put("bad//key", "x"));
  EXPECT_FALSE(s->declare_subscriber("a/b*", [](const Sample&) {}));
}

TEST(ZenohSessionExecutor, RunsOnACallerOwnedExecutor) {
  asio::io_context ioc(1);
  auto guard = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  std::thread::id handler_thread;
  {
    Config ca;
    ca.listen = {"tcp/127.0.0.1:0"};
    auto a = open_session(ca, ioc.get_executor());
    ASSERT_TRUE(a);
    Config cb;
    cb.mode = Mode::Client;
    cb.connect = a->listen_endpoints();
    auto b = open_session(cb, ioc.get_executor());
    ASSERT_TRUE(b) << b.error().message;
    Inbox<Sample> got;
    auto sub = a->declare_subscriber("exec/*", [&](const Sample& s) {
      handler_thread = std::this_thread::get_id();
      got.push(s);
    });
    for (int i = 0; i < 100 && got.items().empty(); ++i) {
      ASSERT_TRUE(b->put("exec/x", "on our executor"));
      got.wait_for_count(1, 50ms);
    }
    ASSERT_FALSE(got.items().empty());
  }
  EXPECT_EQ(handler_thread, runner.get_id());
  guard.reset();
  runner.join();
}

TEST(ZenohSessionClose, FromInsideACallback) {
  auto p = make_pair("tcp");
  std::atomic<bool> closed{false};
  auto* a = &p.a;
  auto sub = p.a.declare_subscriber("close/me", [&](const Sample&) {
    if (!closed.exchange(true)) a->close();  // must neither deadlock nor crash
  });
  for (int i = 0; i < 100 && !closed; ++i) {
    (void)p.b.put("close/me", "x");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_FALSE(p.a.is_open());
}

TEST(ZenohSessionClose, AnIdleSessionClosesCleanlyOnce) {
  auto p = make_pair("tcp");
  auto r = p.a.close_checked();
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_FALSE(p.a.is_open());
  EXPECT_TRUE(p.a.close_checked());  // nothing left to close
}

// A handler that does not return keeps the links busy: the close stops them after its 1.5 s
// and says so.
TEST(ZenohSessionClose, AHandlerStillRunningFailsTheCheckedClose) {
  auto p = make_pair("tcp");
  // Shared with the handler, which may still run after the test body has returned.
  auto gate = std::make_shared<Gate>();
  auto sub = p.a.declare_subscriber("close/busy", [gate](const Sample&) {
    std::unique_lock lk(gate->mu);
    if (gate->entered) return;
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lk, [&] { return gate->release; });
  });
  ASSERT_TRUE(sub);
  for (int i = 0; i < 100; ++i) {
    (void)p.b.put("close/busy", "x");
    std::unique_lock lk(gate->mu);
    if (gate->cv.wait_for(lk, 50ms, [&] { return gate->entered; })) break;
  }
  {
    std::lock_guard lk(gate->mu);
    ASSERT_TRUE(gate->entered);
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto r = p.a.close_checked();
  const auto took = std::chrono::steady_clock::now() - t0;
  {
    std::lock_guard lk(gate->mu);
    gate->release = true;
  }
  gate->cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "links still busy after 1500ms, stopped with their work in flight");
  EXPECT_GE(took, 1400ms);
  EXPECT_FALSE(p.a.is_open());
}

TEST(ZenohSessionClose, FromACallbackWhileAnotherThreadUsesTheSession) {
  auto p = make_pair("tcp");
  auto* a = &p.a;
  std::mutex mu;
  std::condition_variable cv;
  bool user_running = false, closed = false;
  auto sub = p.a.declare_subscriber("close/race", [&](const Sample&) {
    {
      std::unique_lock lk(mu);
      if (closed) return;
      cv.wait(lk, [&] { return user_running; });
    }
    a->close();
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
  });
  // Another thread keeps using the session until it sees it closed.
  std::thread user([&] {
    {
      std::lock_guard lk(mu);
      user_running = true;
      cv.notify_all();
    }
    while (a->is_open()) {
      (void)a->put("close/other", "y");
      auto s = a->declare_subscriber("close/other", [](const Sample&) {});
      auto t = a->declare_liveliness_token("close/token");
    }
    EXPECT_FALSE(a->put("close/other", "y"));
    EXPECT_FALSE(a->declare_subscriber("close/other", [](const Sample&) {}));
  });
  {
    std::unique_lock lk(mu);
    for (int i = 0; i < 100 && !closed; ++i) {
      lk.unlock();
      (void)p.b.put("close/race", "x");
      lk.lock();
      cv.wait_for(lk, 50ms, [&] { return closed; });
    }
    EXPECT_TRUE(closed);
  }
  user.join();
  EXPECT_FALSE(p.a.is_open());
}

TEST(ZenohSessionRuntime, HandlersRunOnTheSessionWorkersWhichMayNotBlockOnIt) {
  auto p = make_pair("tcp");
  struct Seen {
    std::string thread;
    bool worker = false;
    std::string collect_error;
    std::string block_on_error;
  };
  Inbox<Seen> got;
  auto* a = &p.a;
  auto sub = p.a.declare_subscriber("rt/where", [&](const Sample&) {
    Seen s;
    s.thread = tovi_core::rt::current_thread_name();
    s.worker = tovi_core::rt::on_worker_thread();
    auto r = a->get_collect("rt/nothing");
    if (!r) s.collect_error = r.error().message;
    try {
      tovi_core::rt::block_on([]() -> tovi_core::rt::Task<void> { co_return; }());
    } catch (const tovi_core::rt::BlockOnWorkerError& e) {
      s.block_on_error = e.what();
    }
    got.push(s);
  });
  for (int i = 0; i < 100 && got.items().empty(); ++i) {
    ASSERT_TRUE(p.b.put("rt/where", "x"));
    got.wait_for_count(1, 50ms);
  }
  ASSERT_FALSE(got.items().empty());
  const Seen s = got.items().front();
  EXPECT_EQ(s.thread, "tovi-zenoh");
  EXPECT_TRUE(s.worker);
  EXPECT_EQ(s.collect_error, "blocking query from a session callback would deadlock");
  EXPECT_NE(s.block_on_error.find("zenoh_session_test.cpp:"), std::string::npos) << s.block_on_error;
  EXPECT_NE(s.block_on_error.find("runtime \"tovi-zenoh\""), std::string::npos) << s.block_on_error;
}

// A burst from one publisher reaches a subscriber in the other session whole and in order, while
// the writer batches behind a write in flight and the reader drains the socket in rounds.
TEST(ZenohSessionOrder, ABurstArrivesWholeAndInOrder) {
  auto p = make_pair("tcp");
  constexpr std::uint64_t kCount = 20000;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint64_t> seen;
  bool warm = false;
  auto sub = p.a.declare_subscriber("order/x", [&](const Sample& s) {
    std::lock_guard lk(mu);
    if (s.payload.size() == sizeof(std::uint64_t)) {
      std::uint64_t v = 0;
      std::memcpy(&v, s.payload.data(), sizeof v);
      seen.push_back(v);
    } else {
      warm = true;
    }
    cv.notify_all();
  });
  ASSERT_TRUE(sub);
  auto pub = p.b.declare_publisher("order/x");
  ASSERT_TRUE(pub);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(pub->put("warm"));
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, 50ms, [&] { return warm; })) break;
  }
  Bytes payload(sizeof(std::uint64_t));
  for (std::uint64_t i = 0; i < kCount; ++i) {
    std::memcpy(payload.data(), &i, sizeof i);
    ASSERT_TRUE(pub->put(payload));
  }
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return seen.size() >= kCount; })) << seen.size() << " of " << kCount;
  for (std::uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], i) << "at " << i;
}

// A handler may use its own session: put to the other session and to a subscriber of its own,
// declare and undeclare, and undeclare the very subscriber it runs for, without a deadlock.
TEST(ZenohSessionReentry, AHandlerPutsDeclaresAndUndeclaresItself) {
  auto p = make_pair("tcp");
  Inbox<std::string> local, remote, done;
  auto own = p.a.declare_subscriber("re/local", [&](const Sample& s) { local.push(std::string(s.payload_str())); });
  auto other = p.b.declare_subscriber("re/out", [&](const Sample& s) { remote.push(std::string(s.payload_str())); });
  ASSERT_TRUE(own && other);
  std::optional<Subscriber> self;
  std::atomic<bool> once{false};
  auto* a = &p.a;
  auto sub = a->declare_subscriber("re/in", [&](const Sample&) {
    if (once.exchange(true)) return;
    (void)a->put("re/local", "mine");
    auto extra = a->declare_subscriber("re/extra", [](const Sample&) {});
    if (extra) extra->undeclare();
    // The other session declared its subscriber before it put on re/in, on the same link.
    (void)a->put("re/out", "theirs");
    self->undeclare();
    done.push("returned");
  });
  ASSERT_TRUE(sub);
  self = std::move(*sub);
  for (int i = 0; i < 100 && done.items().empty(); ++i) {
    ASSERT_TRUE(p.b.put("re/in", "go"));
    done.wait_for_count(1, 50ms);
  }
  ASSERT_TRUE(done.wait_for_count(1)) << "the handler did not return";
  ASSERT_TRUE(local.wait_for_count(1));
  EXPECT_EQ(local.items()[0], "mine");
  ASSERT_TRUE(remote.wait_for_count(1));
  EXPECT_EQ(remote.items()[0], "theirs");
}

// A TCP port one session listens on is not taken over by a second listener (on Windows a socket
// option meant for a quick rebind let two listen at once); once the first has closed, with a
// connection it had accepted still closing, the port can be listened on again at once.
TEST(ZenohSessionListen, APortInUseIsRefusedAndFreeAgainOnceClosed) {
  Config ca;
  ca.mode = Mode::Router;
  ca.listen = {"tcp/127.0.0.1:0"};
  auto a = Session::open(ca);
  ASSERT_TRUE(a) << a.error().message;
  const std::string endpoint = a->listen_endpoints().at(0);

  Config again = ca;
  again.listen = {endpoint};
  auto second = Session::open(again);
  ASSERT_FALSE(second) << "two sessions listen on " << endpoint;
  EXPECT_NE(second.error().message.find("cannot listen on " + endpoint), std::string::npos) << second.error().message;

  // A client links to it, so the router's side of that link is closing when the router goes.
  Config cc;
  cc.mode = Mode::Client;
  cc.connect = {endpoint};
  auto client = Session::open(cc);
  ASSERT_TRUE(client) << client.error().message;
  for (int i = 0; i < 200 && a->connected_peers().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(a->connected_peers().size(), 1u);
  a->close();
  client->close();
  auto reopened = Session::open(again);
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(reopened->listen_endpoints(), std::vector<std::string>{endpoint});
}

// ---- A session left to the process's exit

namespace {

constexpr const char* kExitCaseEnv = "TOVI_TEST_SESSION_EXIT_CASE";

// Made before main, so destroyed by the exit after it has stopped the sessions' runtimes (which
// start later): the peer first, then the listener.
std::optional<Session> g_exit_listener;
std::optional<Session> g_exit_peer;

struct ExitCase {
  const char* name;
  bool close_first;                    // closed before the exit: the reference
  bool with_peer;                      // a second session linked to the first, also left to the exit
  std::chrono::milliseconds handler;  // a subscriber's handler of the first runs this long at the exit
  bool clean;                          // what the first's close at the exit answers: success
};
constexpr ExitCase kExitCases[] = {
    {"closed before the exit", true, false, 0ms, true},
    {"left to the exit", false, false, 0ms, true},
    {"left to the exit, linked to a peer", false, true, 0ms, true},
    {"left to the exit with a handler running", false, true, 800ms, true},
    {"left to the exit with a handler running past the close's wait", false, true, 4000ms, false},
};

// Destroyed before the sessions (made after them): closes them as their destructors would, and
// prints what the listener's close answered.
struct ExitCloseReport {
  ~ExitCloseReport() {
    if (!g_exit_listener) return;
    if (g_exit_peer) g_exit_peer->close();
    const auto r = g_exit_listener->close_checked();
    std::printf("close: %s\n", r ? "ok" : r.error().message.c_str());
    std::fflush(stdout);
  }
} g_exit_close_report;

[[noreturn]] void exit_child_fails(const std::string& why) {
  std::printf("failed: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

// The child: sets up its case, prints "exiting" and exits (as a return from main would).
[[noreturn]] void run_exit_child(const ExitCase& c) {
  Config ca;
  ca.listen = {"tcp/127.0.0.1:0"};
  auto a = Session::open(ca);
  if (!a) exit_child_fails(a.error().message);
  g_exit_listener = std::move(*a);
  auto started = std::make_shared<std::atomic<bool>>(false);
  std::optional<Subscriber> sub;
  if (c.with_peer) {
    if (c.handler > 0ms) {
      auto s = g_exit_listener->declare_subscriber("exit/**", [started, d = c.handler](const Sample&) {
        if (started->exchange(true)) return;
        std::printf("handler started\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(d);
        std::printf("handler done\n");
        std::fflush(stdout);
      });
      if (!s) exit_child_fails(s.error().message);
      sub = std::move(*s);
    }
    Config cb;
    cb.connect = g_exit_listener->listen_endpoints();
    auto b = Session::open(cb);
    if (!b) exit_child_fails(b.error().message);
    g_exit_peer = std::move(*b);
    for (int i = 0; i < 1000 && (g_exit_listener->connected_peers().empty() || g_exit_peer->connected_peers().empty()); ++i)
      std::this_thread::sleep_for(10ms);
    if (g_exit_listener->connected_peers().empty() || g_exit_peer->connected_peers().empty())
      exit_child_fails("the sessions did not link");
    if (c.handler > 0ms) {
      // The declaration travels to the peer: put until the handler runs.
      for (int i = 0; i < 500 && !started->load(); ++i) {
        (void)g_exit_peer->put("exit/x", "x");
        std::this_thread::sleep_for(10ms);
      }
      if (!started->load()) exit_child_fails("the handler never ran");
    }
  }
  if (c.close_first) g_exit_listener->close();
  std::printf("exiting\n");
  std::fflush(stdout);
  std::exit(0);
}

}  // namespace

TEST(ZenohSessionExit, DISABLED_Child) {
  const char* v = std::getenv(kExitCaseEnv);
  if (!v) GTEST_SKIP() << "run by ASessionLeftToTheExitEndsAsSoonAsNothingRuns";
  run_exit_child(kExitCases[std::stoul(v)]);
}

// A session left to a static's destructor used to hold the exit for its whole close bound (1.5 s),
// also with nothing to do: the exit had parked its workers, which the close waited for. It now
// ends as soon as nothing runs (a handler still running is waited for, as before).
TEST(ZenohSessionExit, ASessionLeftToTheExitEndsAsSoonAsNothingRuns) {
  // ThreadSanitizer's runtime waits a second at every exit (for reports of threads still running).
  const char* tsan = std::getenv("TSAN_OPTIONS");
  const std::string tsan_options = std::string(tsan ? tsan : "") + ":atexit_sleep_ms=0";
  for (std::size_t i = 0; i < std::size(kExitCases); ++i) {
    const ExitCase& c = kExitCases[i];
    SCOPED_TRACE(c.name);
    tovi_testing::ChildProcess child(
        {tovi_testing::self_exe(), "--gtest_filter=ZenohSessionExit.DISABLED_Child", "--gtest_also_run_disabled_tests"},
        {{kExitCaseEnv, std::to_string(i)}, {"TSAN_OPTIONS", tsan_options}});
    std::optional<std::chrono::steady_clock::time_point> last_line;
    std::vector<std::string> after;
    while (auto l = child.line()) {
      if (l->rfind("failed: ", 0) == 0) ADD_FAILURE() << *l;
      if (*l == "exiting") last_line = std::chrono::steady_clock::now();
      else if (last_line) after.push_back(*l);
    }
    const int status = child.wait();
    const auto took = std::chrono::steady_clock::now() - (last_line ? *last_line : std::chrono::steady_clock::now());
    ASSERT_TRUE(last_line) << "the child never got to its exit";
    EXPECT_EQ(status, 0);
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    std::printf("%s: the process ended %.1f ms after its last line\n", c.name, ms);
    // Success when nothing was left in flight; it answered the exit's error whatever happened.
    const std::string close_line = c.clean ? "close: ok" : "close: closed at the process's exit: its threads are stopped, what was in flight is dropped";
    EXPECT_NE(std::find(after.begin(), after.end(), close_line), after.end()) << ::testing::PrintToString(after);
    if (c.handler > 1500ms) {
      // The close waits its bound for the handler (1.5 s), then the process ends without it.
      EXPECT_EQ(std::find(after.begin(), after.end(), "handler done"), after.end());
      EXPECT_LT(took, c.handler);
    } else if (c.handler > 0ms) {
      // The handler's end is waited for, within the close's bound.
      EXPECT_NE(std::find(after.begin(), after.end(), "handler done"), after.end());
      EXPECT_LT(took, c.handler + 1500ms);
    } else {
      // About 10 ms here on a quiet machine; it was 1.5 s. Bounded for a loaded one.
      EXPECT_LT(took, 1000ms);
    }
  }
}
