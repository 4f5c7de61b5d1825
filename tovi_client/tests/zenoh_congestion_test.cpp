// Peers that hold a session's resources without using them: subscribers that stop reading their
// socket while their keep-alives still come, and connections that open and then say nothing.
// The session closes the first within their lease and keeps what it queues for all of them within
// its bound; the second give way to a peer that opens at once. Well-behaved peers beside them get
// every sample, in order.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tovi_client/zenoh/codec.hpp"
#include "tovi_client/zenoh/session.hpp"
#include "tovi_core/log.hpp"
#include "tovi_testing/eventually.hpp"
#include "tovi_testing/thread_stats.hpp"
#include "zenoh_raw_node.hpp"

using namespace tovi_client::zenoh;
using namespace std::chrono_literals;

using zenoh_test::frame_with;
using zenoh_test::open_or_throw;
using zenoh_test::port_of;
using zenoh_test::Raw;

namespace {

Config listening() {
  Config c;
  c.listen = {"tcp/127.0.0.1:0"};
  return c;
}

Config linked_to(const Session& listener, Mode mode) {
  Config c;
  c.mode = mode;
  c.connect = listener.listen_endpoints();
  return c;
}

bool linked(const Session& s, const ZenohId& peer) {
  const auto peers = s.connected_peers();
  return std::find(peers.begin(), peers.end(), peer) != peers.end();
}

// The numbers of the samples a subscriber got, in the order they came (a sample without one, such
// as a warm-up, is only marked).
struct Numbers {
  std::mutex mu;
  std::vector<uint32_t> seen;
  bool warm = false;
  void add(const Sample& s) {
    std::lock_guard lk(mu);
    if (s.payload.size() < 4) {
      warm = true;
      return;
    }
    uint32_t n = 0;
    std::memcpy(&n, s.payload.data(), 4);
    seen.push_back(n);
  }
  size_t count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
  bool warmed() {
    std::lock_guard lk(mu);
    return warm;
  }
};

// Raw subscribers on `big/**` that complete their handshake (with the given lease) and then never
// read their socket, whose receive buffer is as small as the system allows, so that what it holds
// for them fills at once; once `keep_alive` starts, a thread sends their keep-alives every 200 ms
// (well within the lease) until they are stopped.
struct StalledSubscribers {
  std::vector<std::unique_ptr<Raw>> peers;
  std::atomic<bool> stop{false};
  std::thread thread;

  // Connects `n` of them to the listener's port, each linked before it returns.
  void open(const Session& listener, uint16_t port, int n, uint64_t lease_ms) {
    for (int i = 0; i < n; ++i) {
      auto r = std::make_unique<Raw>(Raw::Deferred{});
      r->connect(port, nullptr, 4096);
      r->handshake(65535, lease_ms);
      r->send_batch(frame_with(0, DeclareMsg{std::nullopt, Declaration{did::kSubscriber, 1, WireExpr{0, "big/**"}}}));
      peers.push_back(std::move(r));
    }
    for (auto& r : peers) ASSERT_TRUE(tovi_testing::eventually([&] { return linked(listener, r->zid()); }, 30s));
  }
  void keep_alive() {
    thread = std::thread([this] {
      Bytes ka;
      Writer w(ka);
      encode(w, KeepAliveMsg{});
      while (!stop.load()) {
        for (auto& r : peers) (void)r->try_send_batch(ka);  // false once the session closed it
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  void end_keep_alive() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  ~StalledSubscribers() { end_keep_alive(); }
  bool any_linked(const Session& listener) const {
    return std::any_of(peers.begin(), peers.end(), [&](auto& r) { return linked(listener, r->zid()); });
  }
};

}  // namespace

// Subscribers on `big/**` that completed their handshake and keep sending keep-alives, but never
// read their socket again, while the session publishes 8 KiB samples: each is closed once it has
// taken nothing for its lease (3 s), with a warning naming it; meanwhile what the session queues
// for all links together stays within its bound (8 MiB here, less than the six links would queue
// before each counts as congested, 4 MiB), and a subscriber that reads gets every sample, in
// order.
TEST(ZenohCongestion, StalledSubscribersAreClosedAndTheirQueuesBounded) {
  constexpr int kStalled = 6;
  constexpr uint64_t kLeaseMs = 3000;
  constexpr size_t kSessionBound = 8u << 20;
  constexpr size_t kSampleBytes = 8192;
  auto logs = std::make_shared<zenoh_test::LogLines>();
  tovi_core::log::ScopedSink scoped(logs, tovi_core::log::LogLevel::Warn);

  Config lc = listening();
  lc.max_session_queued_bytes = kSessionBound;
  Session listener = open_or_throw(lc);
  const uint16_t port = port_of(listener.listen_endpoints().at(0));

  Session good = open_or_throw(linked_to(listener, Mode::Client));
  Numbers got;
  auto sub = good.declare_subscriber("big/**", [&](const Sample& s) { got.add(s); });
  ASSERT_TRUE(sub);
  ASSERT_TRUE(tovi_testing::eventually(
      [&] {
        (void)listener.put("big/warm", "w");
        return got.warmed();
      },
      30s));

  // Their keep-alives go on (well within the lease), their sockets are never read.
  StalledSubscribers stalled;
  stalled.open(listener, port, kStalled, kLeaseMs);
  if (::testing::Test::HasFatalFailure()) return;
  stalled.keep_alive();
  auto any_stalled_linked = [&] { return stalled.any_linked(listener); };
  Bytes payload(kSampleBytes, 0x5a);
  uint32_t sent = 0;
  size_t most_queued = 0;
  auto publish = [&] {
    std::memcpy(payload.data(), &sent, 4);
    ASSERT_TRUE(listener.put("big/data", payload));
    ++sent;
    most_queued = std::max(most_queued, listener.queued_bytes());
    std::this_thread::sleep_for(2ms);
  };
  const auto t0 = std::chrono::steady_clock::now();
  while (any_stalled_linked() && std::chrono::steady_clock::now() - t0 < 60s) publish();
  const auto took = std::chrono::steady_clock::now() - t0;
  // Samples after they went still reach the one that reads.
  for (int i = 0; i < 100; ++i) publish();
  stalled.end_keep_alive();

  EXPECT_FALSE(any_stalled_linked());
  // None went before its lease had passed since the publishing began; all within it and the time
  // the system's buffers take to fill and a busy machine to notice (the publishing slows there).
  EXPECT_GE(took, std::chrono::milliseconds(kLeaseMs));
  EXPECT_LT(took, std::chrono::milliseconds(kLeaseMs) + 30s);
  for (auto& r : stalled.peers)
    EXPECT_GE(logs->count_containing({r->zid().to_string(), "has taken nothing of what was sent"}), 1u) << r->zid().to_string();
  EXPECT_LE(most_queued, kSessionBound);
  EXPECT_GE(most_queued, kSessionBound / 2) << "the stalled links never held what they were sent";

  EXPECT_TRUE(linked(listener, good.zid()));
  ASSERT_TRUE(tovi_testing::eventually([&] { return got.count() >= sent; }, 30s)) << got.count() << " of " << sent;
  std::lock_guard lk(got.mu);
  ASSERT_EQ(got.seen.size(), sent);
  for (uint32_t i = 0; i < sent; ++i) ASSERT_EQ(got.seen[i], i) << "at " << i;
}

namespace {

// Connections from many loopback addresses that open and say nothing, each opened again as soon
// as the session drops it, from a thread of their own.
class SilentCrowd {
 public:
  // From 127.0.0.<first_host> on, `per_source` from each.
  SilentCrowd(uint16_t port, int sources, int per_source, int first_host = 2) : port_(port) {
    for (int s = 0; s < sources; ++s)
      for (int i = 0; i < per_source; ++i)
        slots_.push_back(
            {asio::ip::tcp::socket(io_), asio::ip::make_address_v4("127.0.0." + std::to_string(first_host + s))});
    runner_ = std::thread([this] { run(); });
  }
  ~SilentCrowd() {
    stop_ = true;
    runner_.join();
  }
  size_t opened() const { return opened_.load(); }
  size_t dropped() const { return dropped_.load(); }

 private:
  struct Slot {
    asio::ip::tcp::socket sock;
    asio::ip::address_v4 from;
  };
  void run() {
    while (!stop_.load()) {
      for (auto& s : slots_) {
        asio::error_code ec;
        if (!s.sock.is_open()) {
          s.sock.open(asio::ip::tcp::v4(), ec);
          if (!ec) s.sock.bind({s.from, 0}, ec);
          if (!ec) s.sock.connect({asio::ip::address_v4::loopback(), port_}, ec);
          if (!ec) s.sock.non_blocking(true, ec);
          if (ec) s.sock.close(ec);
          else ++opened_;
          continue;
        }
        uint8_t b[64];
        (void)s.sock.read_some(asio::buffer(b), ec);
        if (ec && ec != asio::error::would_block) {  // closed by the session (what it sent first is read)
          s.sock.close(ec);
          ++dropped_;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  const uint16_t port_;
  asio::io_context io_;
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> opened_{0}, dropped_{0};
  std::thread runner_;
};

}  // namespace

// 80 silent connections, 8 from each of 127.0.0.2 to 127.0.0.11, more than the places of links
// still opening, are reopened as soon as the session drops them: a peer that opens at once from
// 127.0.0.1 links within 2 s all the same (and the time a busy machine kept the threads from a
// processor), and its samples go both ways.
TEST(ZenohCongestion, APeerLinksWhileSilentConnectionsKeepEveryPlace) {
  Session listener = open_or_throw(listening());
  Numbers at_listener;
  auto lsub = listener.declare_subscriber("crowd/**", [&](const Sample& s) { at_listener.add(s); });
  ASSERT_TRUE(lsub);
  SilentCrowd crowd(port_of(listener.listen_endpoints().at(0)), 10, 8);
  // Every place is taken, and the crowd refills those the session gives back.
  ASSERT_TRUE(tovi_testing::eventually([&] { return crowd.opened() >= 80 && crowd.dropped() >= 40; }, 60s))
      << crowd.opened() << " opened, " << crowd.dropped() << " dropped";

  const size_t dropped_before = crowd.dropped();
  const tovi_testing::ProcessorWait waited;
  const auto t0 = std::chrono::steady_clock::now();
  Session good = open_or_throw(linked_to(listener, Mode::Peer));
  ASSERT_TRUE(tovi_testing::eventually([&] { return linked(listener, good.zid()); }, 30s));
  const auto took = std::chrono::steady_clock::now() - t0;
  const auto held_back = waited.so_far();
  EXPECT_LT(took, 2s + held_back) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(held_back).count()
                                  << " ms held back";
  // The crowd still comes (the peer may link before the crowd's next round of reopening).
  EXPECT_TRUE(tovi_testing::eventually([&] { return crowd.dropped() > dropped_before; }, 30s))
      << "the crowd stopped coming";

  Numbers at_good;
  auto gsub = good.declare_subscriber("crowd/**", [&](const Sample& s) { at_good.add(s); });
  ASSERT_TRUE(gsub);
  EXPECT_TRUE(tovi_testing::eventually(
      [&] {
        (void)listener.put("crowd/down", "w");
        (void)good.put("crowd/up", "w");
        return at_good.warmed() && at_listener.warmed();
      },
      30s));
}

// 8 silent connections from 127.0.0.1, its whole share of the places, reopened as soon as the
// session drops them: fresh peers from that same address (as every program of a machine reaches a
// local node) link one after another, each within a second (and the time a busy machine kept the
// threads from a processor), and none of them gives way later.
TEST(ZenohCongestion, PeersLinkWhileSilentConnectionsFromTheirOwnAddressHoldItsShare) {
  Session listener = open_or_throw(listening());
  SilentCrowd crowd(port_of(listener.listen_endpoints().at(0)), 1, 8, 1);
  // The share is taken, and refilled once the session dropped them at their deadline.
  ASSERT_TRUE(tovi_testing::eventually([&] { return crowd.opened() >= 16 && crowd.dropped() >= 8; }, 60s))
      << crowd.opened() << " opened, " << crowd.dropped() << " dropped";

  const size_t dropped_before = crowd.dropped();
  std::vector<Session> peers;
  for (int i = 0; i < 10; ++i) {
    const tovi_testing::ProcessorWait waited;
    const auto t0 = std::chrono::steady_clock::now();
    peers.push_back(open_or_throw(linked_to(listener, Mode::Peer)));
    const ZenohId zid = peers.back().zid();
    ASSERT_TRUE(tovi_testing::eventually([&] { return linked(listener, zid); }, 30s)) << "peer " << i;
    const auto took = std::chrono::steady_clock::now() - t0;
    const auto held_back = waited.so_far();
    EXPECT_LT(took, 1s + held_back) << "peer " << i << ": "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(held_back).count()
                                    << " ms held back";
  }
  EXPECT_TRUE(tovi_testing::eventually([&] { return crowd.dropped() > dropped_before; }, 30s))
      << "the crowd stopped coming";
  for (size_t i = 0; i < peers.size(); ++i) EXPECT_TRUE(linked(listener, peers[i].zid())) << "peer " << i;
}

namespace {

#ifdef __linux__
// The states (the system's numbers: 1 established, 4 FIN-WAIT-1) of the loopback TCP sockets
// in /proc/net/tcp from local port `from` to remote port `to`.
std::vector<int> tcp_states(uint16_t from, uint16_t to) {
  std::vector<int> out;
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (!f) return out;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    unsigned sl = 0, lip = 0, lport = 0, rip = 0, rport = 0, st = 0;
    if (std::sscanf(line, " %u: %x:%x %x:%x %x", &sl, &lip, &lport, &rip, &rport, &st) != 6) continue;
    if (lport == from && rport == to) out.push_back(static_cast<int>(st));
  }
  std::fclose(f);
  return out;
}
#endif

}  // namespace

// Subscribers that stop reading their socket (while their keep-alives come) are closed once they
// have taken nothing for their lease (1 s here), abortively: each connection is reset at once, so
// that the system lets go of what it held unsent for them and each peer learns of the end without
// being sent the rest (closed in order, each stayed in FIN-WAIT-1 behind megabytes of data, the
// peer's end open, for as long as the system retried). More of them than the session's receive
// threads: links read on a thread of their own and on the loop.
TEST(ZenohCongestion, StalledLinksAreResetAndWhatTheSystemHeldForThemGoes) {
  constexpr int kStalled = 6;
  Session listener = open_or_throw(listening());
  const uint16_t port = port_of(listener.listen_endpoints().at(0));
  StalledSubscribers stalled;
  stalled.open(listener, port, kStalled, 1000);
  if (::testing::Test::HasFatalFailure()) return;
  stalled.keep_alive();
  auto any_linked = [&] { return stalled.any_linked(listener); };
  const Bytes payload(8192, 0x5a);
  const auto t0 = std::chrono::steady_clock::now();
  while (any_linked() && std::chrono::steady_clock::now() - t0 < 60s) {
    ASSERT_TRUE(listener.put("big/data", payload));
    std::this_thread::sleep_for(200us);
  }
  stalled.end_keep_alive();
  ASSERT_FALSE(any_linked());

  for (size_t i = 0; i < stalled.peers.size(); ++i) {
    SCOPED_TRACE("stalled peer " + std::to_string(i));
    // What the peer's own buffer held, then the end (the reset, or the end of the stream once a
    // keep-alive sent after the reset took its error); not the megabytes queued for it.
    const auto [bytes, end] = stalled.peers[i]->read_to_end(5s);
    EXPECT_TRUE(end == asio::error::connection_reset || end == asio::error::eof) << end.message();
    EXPECT_LT(bytes, size_t{1} << 20);
#ifdef __linux__
    // Gone on both sides: neither the session's socket (in FIN-WAIT-1) nor the peer's is left.
    const uint16_t peer_port = stalled.peers[i]->local_port();
    EXPECT_TRUE(tovi_testing::eventually(
        [&] { return tcp_states(port, peer_port).empty() && tcp_states(peer_port, port).empty(); }, 2s))
        << "session's side: " << ::testing::PrintToString(tcp_states(port, peer_port))
        << ", peer's side: " << ::testing::PrintToString(tcp_states(peer_port, port));
#endif
  }
}

namespace {

// A raw node that declares a queryable on `key` and, once started, reads every batch on a thread
// of its own, through a receive buffer of 4 KiB: the session's link to it keeps taking, but it
// mostly has a write under way, and so holds a batch or two.
class ReadingQueryable {
 public:
  ReadingQueryable(uint16_t port, const std::string& key) : raw_(Raw::Deferred{}) {
    raw_.connect(port, nullptr, 4096);
    raw_.handshake(65535);
    raw_.send_batch(frame_with(0, DeclareMsg{std::nullopt, Declaration{did::kQueryable, 1, WireExpr{0, key}}}));
  }
  ~ReadingQueryable() { stop(); }
  const ZenohId& zid() const { return raw_.zid(); }
  void start() {
    reader_ = std::thread([this] {
      while (!stop_.load()) {
        auto b = raw_.recv_batch(100ms);
        if (!b) continue;
        for (auto& tm : decode_batch(*b))
          for (auto& m : tm.messages) {
            const auto* r = std::get_if<RequestMsg>(&m);
            if (!r || r->query.body.size() < 4) continue;
            uint32_t n = 0;
            std::memcpy(&n, r->query.body.data(), 4);
            std::lock_guard lk(mu_);
            asked_.push_back(n);
          }
      }
    });
  }
  void stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  // Whether a request reaches it within `t` (before start()).
  bool request_within(std::chrono::milliseconds t) {
    for (auto& m : raw_.network_within(t))
      if (std::holds_alternative<RequestMsg>(m)) return true;
    return false;
  }
  std::vector<uint32_t> asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  Raw raw_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<uint32_t> asked_;  // the numbers of the queries that reached it, in order
};

}  // namespace

// A queryable that stopped reading its socket holds what the session's queries wait to send it,
// up to the session's bound (1 MiB here), beside one that reads through a small buffer (its link
// mostly has a write under way). A query that must go to both then finds the bound reached: the
// link that holds the most is closed, with a warning naming it, not whichever link wanted to
// queue the query, which may be the reading one with a batch or two; that one gets every query,
// in order, and stays linked.
TEST(ZenohCongestion, AtTheSessionsBoundTheLinkHoldingTheMostIsClosed) {
  constexpr size_t kSessionBound = 1u << 20;
  auto logs = std::make_shared<zenoh_test::LogLines>();
  tovi_core::log::ScopedSink scoped(logs, tovi_core::log::LogLevel::Warn);
  Config lc = listening();
  lc.max_session_queued_bytes = kSessionBound;
  Session listener = open_or_throw(lc);
  const uint16_t port = port_of(listener.listen_endpoints().at(0));

  ReadingQueryable good(port, "q/**");
  ReadingQueryable stalled(port, "q/**");  // never started: it reads nothing more
  ASSERT_TRUE(tovi_testing::eventually([&] { return linked(listener, good.zid()) && linked(listener, stalled.zid()); }, 30s));
  GetOptions go;
  go.target = QueryTarget::All;
  go.timeout = 2s;
  // Both declarations have arrived once a query reaches each.
  bool good_asked = false, stalled_asked = false;
  ASSERT_TRUE(tovi_testing::eventually(
      [&] {
        go.payload = Bytes{1};
        (void)listener.get("q/warm", go, [](const Reply&) {});
        good_asked = good_asked || good.request_within(100ms);
        stalled_asked = stalled_asked || stalled.request_within(100ms);
        return good_asked && stalled_asked;
      },
      30s));
  good.start();

  Bytes payload(8192, 0x5a);
  uint32_t sent = 0;
  auto ask = [&] {
    std::memcpy(payload.data(), &sent, 4);
    go.payload = payload;
    ASSERT_TRUE(listener.get("q/data", go, [](const Reply&) {}));
    ++sent;
  };
  const auto t0 = std::chrono::steady_clock::now();
  while (linked(listener, stalled.zid()) && std::chrono::steady_clock::now() - t0 < 60s) {
    ask();
    std::this_thread::sleep_for(500us);
  }
  for (int i = 0; i < 50; ++i) {
    ask();
    std::this_thread::sleep_for(500us);
  }

  EXPECT_FALSE(linked(listener, stalled.zid()));
  EXPECT_GE(logs->count_containing({stalled.zid().to_string(), "holds", "the most"}), 1u);
  EXPECT_EQ(logs->count_containing({good.zid().to_string()}), 0u);
  EXPECT_TRUE(linked(listener, good.zid()));
  ASSERT_TRUE(tovi_testing::eventually([&] { return good.asked().size() >= sent; }, 30s))
      << good.asked().size() << " of " << sent;
  const auto asked = good.asked();
  ASSERT_EQ(asked.size(), sent);
  for (uint32_t i = 0; i < sent; ++i) ASSERT_EQ(asked[i], i) << "at " << i;
}
