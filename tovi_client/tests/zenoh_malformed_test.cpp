// Hostile bytes on a session's TCP listener: truncated, oversized and
// malformed batches close that link; the session keeps serving others.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tovi_client/zenoh/codec.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_testing/cpu_time.hpp"
#include "tovi_testing/eventually.hpp"
#include "tovi_testing/thread_stats.hpp"
#include "tovi_client/zenoh/session.hpp"
#include "../src/zenoh/limits.hpp"
#include "tovi_core/log.hpp"
#include "zenoh_raw_node.hpp"

using namespace tovi_client::zenoh;
using namespace std::chrono_literals;

using zenoh_test::frame_with;
using zenoh_test::port_of;
using zenoh_test::Raw;

namespace {

NetworkMessage put_msg(const std::string& key, const std::string& payload) {
  PutMsg p;
  p.payload.assign(payload.begin(), payload.end());
  return PushMsg{WireExpr{0, key}, p};
}

struct Served {
  Session s;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Sample> got;
  Subscriber sub;
  uint16_t port = 0;
  explicit Served(size_t max_message = 16u << 20, const std::function<void(Config&)>& edit = {}) {
    Config c;
    c.listen = {"tcp/127.0.0.1:0"};
    c.max_message_size = max_message;
    if (edit) edit(c);
    s = std::move(Session::open(c)).value();
    port = port_of(s.listen_endpoints().at(0));
    sub = std::move(s.declare_subscriber("**", [this](const Sample& x) {
      std::lock_guard lk(mu);
      got.push_back(x);
      cv.notify_all();
    })).value();
  }
  // Each wait ends once its condition holds; a busy machine (sanitizers, parallel tests) may take
  // seconds to get there.
  bool wait_key(const std::string& key, std::chrono::milliseconds t = 30s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] {
      for (auto& x : got)
        if (x.key == key) return true;
      return false;
    });
  }
  bool wait_count(size_t n, std::chrono::milliseconds t = 30s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] { return got.size() >= n; });
  }
};

}  // namespace

TEST(ZenohMalformed, BadBatchesCloseTheLink) {
  Served srv;
  struct Case {
    const char* name;
    bool establish;
    Bytes body;
    size_t claimed;  // length written in the prefix
  };
  const Case cases[] = {
      {"truncated InitSyn", false, {0x01, 0x09, 0xf0}, SIZE_MAX},
      {"unknown message before Init", false, {0x1f, 0x00}, SIZE_MAX},
      {"wrong protocol version", false, {0x01, 0x08, 0x02, 0x11}, SIZE_MAX},
      {"zero-length batch", false, {}, SIZE_MAX},
      {"oversized batch", true, Bytes(1500, 0x04), 1500},
      {"push with a suffix past the end", true, {0x25, 0x00, 0x3d, 0x00, 0xff, 0x01}, SIZE_MAX},
      {"unknown mandatory extension", true, {0x84, 0x3a, 0x05}, SIZE_MAX},
      {"frame truncated inside a put", true, {0x25, 0x00, 0x3d, 0x00, 0x01, 'a', 0x01, 0x05, 'x'}, SIZE_MAX},
      {"InitSyn on an open transport", true, {0x01, 0x09, 0x02, 0x11}, SIZE_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(srv.port);
    if (c.establish) raw.handshake(1024);
    raw.send_batch(c.body, c.claimed);
    EXPECT_TRUE(raw.closed_within(30s));
  }
  // A batch cut short by the peer closing: nothing delivered, nothing leaks.
  {
    Raw raw(srv.port);
    raw.handshake();
    Bytes partial{100, 0, 0x05, 0x20};
    raw.send_raw(partial);
  }
  // The session still serves well-behaved peers.
  Raw good(srv.port);
  good.handshake();
  good.send_batch(frame_with(0, put_msg("ok/key", "fine")));
  ASSERT_TRUE(srv.wait_count(1));
  EXPECT_EQ(srv.got[0].key, "ok/key");
}

// Batches that reach the socket in pieces, with pauses between them so that the session reads each
// piece on its own, its read finding less than it had room for: every batch still arrives, whole
// and in order, once its last piece is there.
TEST(ZenohMalformed, BatchesInPiecesArriveWhole) {
  Served srv;
  Raw raw(srv.port);
  raw.handshake();
  auto prefixed = [](uint64_t sn, const std::string& key) {
    const Bytes body = frame_with(sn, put_msg(key, std::string(40, 'x')));
    Bytes b{static_cast<uint8_t>(body.size() & 0xff), static_cast<uint8_t>(body.size() >> 8)};
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  Bytes stream;
  const std::vector<std::string> keys{"piece/0", "piece/1", "piece/2", "piece/3"};
  for (size_t i = 0; i < keys.size(); ++i) {
    const Bytes b = prefixed(i, keys[i]);
    stream.insert(stream.end(), b.begin(), b.end());
  }
  const size_t one = prefixed(0, keys[0]).size();
  // Cuts: inside the first length prefix, inside the first body, after two whole batches and a
  // half, and the rest.
  const size_t cuts[] = {1, one / 2, 2 * one + one / 2, stream.size()};
  size_t from = 0;
  for (size_t cut : cuts) {
    raw.send_raw(Bytes(stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(cut)));
    from = cut;
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(srv.wait_count(keys.size()));
  std::lock_guard lk(srv.mu);
  ASSERT_EQ(srv.got.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(srv.got[i].key, keys[i]);
    EXPECT_EQ(srv.got[i].payload.size(), 40u);
  }
}

TEST(ZenohMalformed, ReassemblyIsBounded) {
  Served srv(4096);
  Raw raw(srv.port);
  raw.handshake();
  // Fragments adding up to more than the bound: dropped, the link stays.
  uint64_t sn = 0;
  for (int i = 0; i < 10; ++i) {
    Bytes b;
    Writer w(b);
    encode(w, FragmentHeader{true, i < 9, sn++});
    b.insert(b.end(), 1000, 0x00);
    raw.send_batch(b);
  }
  raw.send_batch(frame_with(sn++, put_msg("after/frag", "x")));
  ASSERT_TRUE(srv.wait_count(1));
  EXPECT_EQ(srv.got.size(), 1u);
  EXPECT_EQ(srv.got[0].key, "after/frag");
  // A message split across fragments within the bound is reassembled.
  Bytes whole;
  Writer ww(whole);
  encode(ww, put_msg("frag/ok", std::string(3000, 'z')));
  for (size_t off = 0; off < whole.size(); off += 700) {
    Bytes b;
    Writer w(b);
    const size_t n = std::min<size_t>(700, whole.size() - off);
    encode(w, FragmentHeader{true, off + n < whole.size(), sn++});
    b.insert(b.end(), whole.begin() + static_cast<long>(off), whole.begin() + static_cast<long>(off + n));
    raw.send_batch(b);
  }
  ASSERT_TRUE(srv.wait_count(2));
  EXPECT_EQ(srv.got[1].key, "frag/ok");
  EXPECT_EQ(srv.got[1].payload.size(), 3000u);
}

TEST(ZenohMalformed, HugeLeaseIsAccepted) {
  Served srv;
  Raw raw(srv.port);
  raw.handshake(1024, 18446744073709551000ull);
  raw.send_batch(frame_with(0, put_msg("lease/ok", "y")));
  ASSERT_TRUE(srv.wait_count(1));
  EXPECT_EQ(srv.got[0].key, "lease/ok");
}

TEST(ZenohMalformed, WrongCookieIsRefused) {
  Served srv;
  Raw raw(srv.port);
  InitMsg syn;
  syn.whatami = WhatAmI::Client;
  syn.zid = ZenohId::random();
  Bytes b;
  Writer w(b);
  encode(w, syn);
  raw.send_batch(b);
  ASSERT_TRUE(raw.recv_batch());
  OpenMsg open;
  open.cookie = {1, 2, 3};
  b.clear();
  encode(w, open);
  raw.send_batch(b);
  EXPECT_TRUE(raw.closed_within(30s));
}

namespace {
// How long a test waits for what the session does once it has worked through a flood of
// declarations; each wait ends as soon as its condition holds.
constexpr auto kFloodDeadline = 120s;

NetworkMessage keyexpr_decl(uint64_t id, uint16_t scope, std::string suffix) {
  return DeclareMsg{std::nullopt, Declaration{did::kKeyExpr, id, WireExpr{scope, std::move(suffix), true}}};
}
}  // namespace

TEST(ZenohMalformed, OverlongKeyExpressionsCloseTheLink) {
  Served srv;
  const std::string many_chunks = [] {
    std::string k = "a";
    for (int i = 0; i < 256; ++i) k += "/a";
    return k;
  }();
  struct Case {
    const char* name;
    std::vector<NetworkMessage> msgs;
  } cases[] = {
      {"a key past 4 KiB", {keyexpr_decl(1, 0, std::string(4097, 'k'))}},
      {"a key of 257 chunks", {keyexpr_decl(1, 0, many_chunks)}},
      {"a key grown past 4 KiB on its base",
       {keyexpr_decl(1, 0, std::string(3000, 'k')), keyexpr_decl(2, 1, "/" + std::string(1200, 'k'))}},
      {"a subscriber on a key past 4 KiB",
       {DeclareMsg{std::nullopt, Declaration{did::kSubscriber, 1, WireExpr{0, std::string(5000, 's')}}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(srv.port);
    raw.handshake(16384);
    uint64_t sn = 0;
    for (auto& m : c.msgs) raw.send_batch(frame_with(sn++, m));
    EXPECT_TRUE(raw.closed_within(30s));
  }
  // At the bounds the declarations are kept and used.
  Raw raw(srv.port);
  raw.handshake(16384);
  raw.send_batch(frame_with(0, keyexpr_decl(1, 0, std::string(4000, 'k'))));
  raw.send_batch(frame_with(1, keyexpr_decl(2, 1, "/" + std::string(95, 'k'))));
  raw.send_batch(frame_with(2, PushMsg{WireExpr{2, "", true}, PutMsg{}}));
  ASSERT_TRUE(srv.wait_count(1));
  EXPECT_EQ(srv.got[0].key.size(), 4096u);
}

TEST(ZenohMalformed, DeclarationsPerFaceAreBounded) {
  Served srv;
  Raw raw(srv.port);
  raw.handshake(65535);
  uint64_t sn = 0;
  // 65,536 declarations (expression ids are 16 bits: the rest are subscribers), then one more.
  auto decl = [](uint64_t id) -> NetworkMessage {
    if (id < 40000) return keyexpr_decl(id, 0, "d/" + std::to_string(id));
    return DeclareMsg{std::nullopt, Declaration{did::kSubscriber, id, WireExpr{0, "s/" + std::to_string(id)}}};
  };
  for (uint64_t id = 0; id < 65536;) {
    Bytes b;
    Writer w(b);
    encode(w, FrameHeader{true, sn++});
    for (int k = 0; k < 2000 && id < 65536; ++k, ++id) encode(w, decl(id));
    raw.send_batch(b);
  }
  raw.send_batch(frame_with(sn++, put_msg("still/open", "x")));
  ASSERT_TRUE(srv.wait_count(1, kFloodDeadline));
  EXPECT_FALSE(raw.closed_within(200ms));
  raw.send_batch(frame_with(sn++, decl(70000)));
  EXPECT_TRUE(raw.closed_within(kFloodDeadline));
}

namespace {
// Sends `n` declarations made by `decl(id)` for the ids first .. first + n - 1, as many to a batch
// as fit.
void send_declarations(Raw& raw, uint64_t& sn, uint64_t first, uint64_t n,
                       const std::function<NetworkMessage(uint64_t)>& decl) {
  for (uint64_t id = first; id < first + n;) {
    Bytes b;
    Writer w(b);
    encode(w, FrameHeader{true, sn++});
    while (id < first + n) {
      Bytes one;
      Writer ow(one);
      encode(ow, decl(id));
      if (b.size() + one.size() > 65000) break;
      b.insert(b.end(), one.begin(), one.end());
      ++id;
    }
    raw.send_batch(b);
  }
}

std::string key_of(char who, uint64_t id, size_t len) {
  std::string k = std::string(1, who) + "/" + std::to_string(id) + "/";
  k.resize(len, 'x');
  return k;
}
}  // namespace

// Every linked node's declarations together stay inside the session's budget, in count and in
// bytes, though each node stays inside its own bound: the node whose declaration would pass it
// is disconnected with a warning, the others keep their link, and what it held is given back.
TEST(ZenohMalformed, DeclarationsOfAllFacesTogetherAreBounded) {
  const Config defaults;
  struct Case {
    const char* name;
    size_t max_count, max_bytes, key_len;
  } cases[] = {
      {"the default budget, long keys", defaults.max_remote_declarations, defaults.max_remote_declaration_bytes, 4000},
      {"a count budget", 300, defaults.max_remote_declaration_bytes, 8},
      {"a bytes budget", defaults.max_remote_declarations, 1u << 20, 1000},
  };
  const size_t overhead = tovi_client::zenoh::detail::kDeclarationOverheadBytes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto logs = std::make_shared<zenoh_test::LogLines>();
    tovi_core::log::set_sink(logs);
    tovi_core::log::set_max_level(tovi_core::log::LogLevel::Warn);
    Served srv(16u << 20, [&](Config& cfg) {
      cfg.max_remote_declarations = c.max_count;
      cfg.max_remote_declaration_bytes = c.max_bytes;
    });
    // Node a holds about half the budget in tokens, node b the rest in subscribers (which hold
    // their key twice); each far inside the 65,536 declarations a node may make.
    const size_t token = c.key_len + overhead, sub = 2 * c.key_len + overhead;
    const size_t n_a = std::min(c.max_count / 2, c.max_bytes / 2 / token);
    const size_t n_b = std::min(c.max_count - n_a, (c.max_bytes - n_a * token) / sub);
    ASSERT_LT(n_a + n_b, tovi_client::zenoh::detail::kMaxFaceDeclarations);
    auto token_decl = [&](uint64_t id) -> NetworkMessage {
      return DeclareMsg{std::nullopt, Declaration{did::kToken, id, WireExpr{0, key_of('a', id, c.key_len)}}};
    };
    auto sub_decl = [&](uint64_t id) -> NetworkMessage {
      return DeclareMsg{std::nullopt, Declaration{did::kSubscriber, id, WireExpr{0, key_of('b', id, c.key_len)}}};
    };
    Raw a(srv.port), b(srv.port);
    a.handshake(65535);
    b.handshake(65535);
    uint64_t sn_a = 0, sn_b = 0;
    send_declarations(a, sn_a, 1, n_a, token_decl);
    send_declarations(b, sn_b, 1, n_b, sub_decl);
    b.send_batch(frame_with(sn_b++, put_msg("sync/b", "x")));
    ASSERT_TRUE(srv.wait_key("sync/b", kFloodDeadline));
    EXPECT_FALSE(b.closed_within(100ms));
    // One more from b passes the budget.
    send_declarations(b, sn_b, n_b + 1, 1, sub_decl);
    EXPECT_TRUE(b.closed_within(kFloodDeadline));
    EXPECT_EQ(logs->count_containing({"the declarations of the linked nodes would exceed the session's budget of " +
                                     std::to_string(c.max_count) + " declarations and " + std::to_string(c.max_bytes) +
                                     " bytes"}),
              1u);
    a.send_batch(frame_with(sn_a++, put_msg("sync/a", "x")));
    EXPECT_TRUE(srv.wait_key("sync/a", kFloodDeadline));
    EXPECT_FALSE(a.closed_within(100ms));
    // What b held is free again once its link is gone.
    EXPECT_TRUE(tovi_testing::eventually([&] { return srv.s.connected_peers().size() <= 1; }, kFloodDeadline));
    ASSERT_EQ(srv.s.connected_peers().size(), 1u);
    Raw c2(srv.port);
    c2.handshake(65535);
    uint64_t sn_c = 0;
    send_declarations(c2, sn_c, 1, n_b, sub_decl);
    c2.send_batch(frame_with(sn_c++, put_msg("sync/c", "x")));
    EXPECT_TRUE(srv.wait_key("sync/c", kFloodDeadline));
    EXPECT_FALSE(c2.closed_within(100ms));
    tovi_core::log::set_max_level(tovi_core::log::LogLevel::Off);
  }
}

namespace {
double cpu_seconds() { return tovi_testing::process_cpu_seconds(); }

#ifndef _WIN32
// In a process of its own with few descriptors: a connection waits in the backlog while none are
// free. The listener backs off instead of spinning, and accepts it once descriptors free up.
//
// One connection goes through first while descriptors are plenty: UBSan checks a dynamic type the
// first time it meets it by writing to a pipe, and without descriptors it takes that failure for a
// bad object; with the types of the accept, read and timer paths met once, it no longer needs one.
int accept_without_descriptors() {
  rlimit lim{64, 64};
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 10;
  Served srv;
  {
    Raw warm(srv.port);
    warm.handshake();
    warm.send_batch(frame_with(0, put_msg("before/emfile", "x")));
    if (!srv.wait_count(1)) return 15;
  }
  // Its socket closed on our side too, so that no descriptor frees up once all are held.
  for (int i = 0; i < 3000 && !srv.s.connected_peers().empty(); ++i) std::this_thread::sleep_for(10ms);
  if (!srv.s.connected_peers().empty()) return 16;
  Raw raw{Raw::Deferred{}};  // its event loop's descriptors are made while there are plenty
  struct Held {
    std::vector<int> fds;
    void release() {
      for (int fd : fds) close(fd);
      fds.clear();
    }
    ~Held() { release(); }
  } held;
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) held.fds.push_back(fd);
  if (held.fds.empty()) return 11;
  close(held.fds.back());
  held.fds.pop_back();
  raw.connect(srv.port);  // takes the last free descriptor; the session cannot accept it
  const double before = cpu_seconds();
  std::this_thread::sleep_for(1500ms);
  const double spent = cpu_seconds() - before;
  if (spent > 0.3) {
    fprintf(stderr, "%.2f s of CPU in 1.5 s without descriptors\n", spent);
    return 12;
  }
  held.release();
  raw.handshake();  // within the longest back-off
  raw.send_batch(frame_with(0, put_msg("after/emfile", "x")));
  if (!srv.wait_count(2)) return 13;
  return ::testing::Test::HasFailure() ? 14 : 0;
}

// Names the process that runs accept_without_descriptors.
constexpr const char* kWithoutDescriptorsRole = "TOVI_TEST_WITHOUT_DESCRIPTORS";

// One run of that process: its exit status (-1: it did not end by itself within 120 s) and its
// output, standard error included (through the pipe it already has: it needs no descriptor more).
struct ChildRun {
  int status = -1;
  std::string out;
};
ChildRun run_without_descriptors() {
  tovi_testing::ChildProcess child({tovi_testing::self_exe(), "--gtest_filter=ZenohMalformed.DISABLED_WithoutDescriptors",
                                    "--gtest_also_run_disabled_tests"},
                                   {{kWithoutDescriptorsRole, "1"}}, true);
  auto out = std::async(std::launch::async, [&] { return child.read_all(); });
  const bool ended = out.wait_for(120s) == std::future_status::ready;
  if (!ended) child.signal(SIGKILL);
  ChildRun run{child.wait(), out.get()};
  if (!ended) {
    run.status = -1;
    run.out += "the child did not finish within 120 s\n";
  }
  return run;
}

// UBSan's own failure for want of descriptors, not the session's: on a miss of its small cache
// of checked types it tests whether the object's vtable is readable by writing it into a pipe,
// and without descriptors that pipe fails, so it reports an "invalid vptr" whose memory "cannot
// be printed" (a real bad vptr points at readable memory, which it prints). It comes in a new
// process as in a forked one, about one run in a hundred under load; the run is made again.
bool sanitizer_without_descriptors(const ChildRun& run) {
  return run.out.find("object has invalid vptr") != std::string::npos &&
         run.out.find("<memory cannot be printed>") != std::string::npos;
}
}  // namespace

TEST(ZenohMalformed, AcceptBacksOffWithoutDescriptors) {
  // A new copy of this program, so that the limit and the held descriptors are its own.
  ChildRun run;
  for (int attempt = 0; attempt < 5; ++attempt) {
    run = run_without_descriptors();
    if (!sanitizer_without_descriptors(run)) break;
    fprintf(stderr, "attempt %d: the sanitizer could not check a type without descriptors; again\n", attempt + 1);
  }
  fputs(run.out.c_str(), stdout);
  EXPECT_EQ(run.status, 0);
}

// The process of the test above.
TEST(ZenohMalformed, DISABLED_WithoutDescriptors) {
  if (!std::getenv(kWithoutDescriptorsRole)) GTEST_SKIP() << "runs only in the process AcceptBacksOffWithoutDescriptors starts";
  EXPECT_EQ(accept_without_descriptors(), 0);
}
#else
}  // namespace

// Descriptor limits (setrlimit) are POSIX's.
TEST(ZenohMalformed, AcceptBacksOffWithoutDescriptors) { GTEST_SKIP() << "needs POSIX descriptor limits"; }
#endif

TEST(ZenohMalformed, IdleConnectionsFromOneSourceLockNobodyOut) {
  Served srv;
  const tovi_testing::ProcessorWait waited;  // how long a busy machine held the threads back
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<Raw>(srv.port, "127.0.0.1"));
  // Another address opens at once.
  {
    Raw other(srv.port, "127.0.0.2");
    other.handshake();
    other.send_batch(frame_with(0, put_msg("other/source", "x")));
    ASSERT_TRUE(srv.wait_count(1));
  }
  // Past their source's share each newer one took the place of the one of that source silent
  // longest, which went at once (well before the 3 s accept deadline); the newest wait out that
  // deadline, well short of the 10 s an initiator's open has (room for a busy machine either way).
  EXPECT_TRUE(idle.front()->closed_within(2s));
  EXPECT_TRUE(idle[idle.size() - 9]->closed_within(2s));
  EXPECT_TRUE(idle.back()->closed_within(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 7s + waited.so_far());
  idle.clear();
  Raw again(srv.port, "127.0.0.1");
  again.handshake();
  again.send_batch(frame_with(0, put_msg("same/source", "y")));
  ASSERT_TRUE(srv.wait_count(2));
}

namespace {
// True when a push on `key` arrives within `t` (other messages are read and skipped).
bool push_arrives(Raw& raw, const std::string& key, std::chrono::milliseconds t) {
  const auto deadline = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < deadline) {
    auto b = raw.recv_batch(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()) + 1ms);
    if (!b) return false;
    for (auto& m : decode_batch(*b))
      for (auto& n : m.messages)
        if (auto* p = std::get_if<PushMsg>(&n); p && p->key.suffix == key) return true;
  }
  return false;
}
}  // namespace

TEST(ZenohMalformed, PutStaysCheapAgainstManyRemoteSubscriptions) {
  Served srv;
  Raw raw(srv.port);
  raw.handshake(65535);
  uint64_t sn = 0;
  constexpr uint64_t kSubs = 65536;
  // Keys of the shape that needs the full match, none of them matching "p/key".
  auto sub_key = [](uint64_t id) { return id + 1 == kSubs ? std::string("p/**") : "**/x" + std::to_string(id) + "/**"; };
  for (uint64_t id = 0; id < kSubs;) {
    Bytes b;
    Writer w(b);
    encode(w, FrameHeader{true, sn++});
    for (int k = 0; k < 2000 && id < kSubs; ++k, ++id)
      encode(w, NetworkMessage{DeclareMsg{std::nullopt, Declaration{did::kSubscriber, id, WireExpr{0, sub_key(id)}}}});
    raw.send_batch(b);
  }
  raw.send_batch(frame_with(sn++, put_msg("sync/1", "x")));
  // The session takes the 65536 declarations in seconds on a busy machine (sanitizers, parallel
  // tests): the marker put after them is waited for that long.
  ASSERT_TRUE(srv.wait_key("sync/1", 60s));
  // A put matches on the calling thread: its processor time, which a busy machine's preemptions
  // leave alone (a walk over the 65536 keys costs each put tens of milliseconds).
  const int rounds = 200;
  bool all_put = true;
  const auto per = tovi_testing::thread_cpu_of([&] {
                     for (int i = 0; i < rounds; ++i) all_put = srv.s.put("p/key", "v").ok() && all_put;
                   }) /
                   rounds;
  ASSERT_TRUE(all_put);
  EXPECT_LT(per, 5ms);
  EXPECT_TRUE(push_arrives(raw, "p/key", 10s));
  // A change of the face's subscriptions is seen by the next put.
  raw.send_batch(frame_with(sn++, DeclareMsg{std::nullopt, Declaration{did::kUSubscriber, kSubs - 1, std::nullopt}}));
  raw.send_batch(frame_with(sn++, put_msg("sync/2", "x")));
  ASSERT_TRUE(srv.wait_key("sync/2", 10s));
  while (raw.recv_batch(100ms)) {
  }
  ASSERT_TRUE(srv.s.put("p/key", "v"));
  EXPECT_FALSE(push_arrives(raw, "p/key", 300ms));
  raw.send_batch(frame_with(sn++, DeclareMsg{std::nullopt, Declaration{did::kSubscriber, kSubs - 1, WireExpr{0, "p/*"}}}));
  raw.send_batch(frame_with(sn++, put_msg("sync/3", "x")));
  ASSERT_TRUE(srv.wait_key("sync/3", 10s));
  ASSERT_TRUE(srv.s.put("p/key", "v"));
  EXPECT_TRUE(push_arrives(raw, "p/key", 10s));
}

namespace {
// The ids of the ResponseFinals that arrive within `t`.
std::vector<uint64_t> finals_within(Raw& raw, std::chrono::milliseconds t) {
  std::vector<uint64_t> ids;
  for (auto& n : raw.network_within(t))
    if (auto* f = std::get_if<ResponseFinalMsg>(&n)) ids.push_back(f->rid);
  return ids;
}

// The ids of the ResponseFinals that arrive until there are `n` (or `limit` has passed), and of
// those that follow within `after`.
std::vector<uint64_t> finals_until(Raw& raw, size_t n, std::chrono::milliseconds limit, std::chrono::milliseconds after) {
  std::vector<uint64_t> ids;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (ids.size() < n && std::chrono::steady_clock::now() < give_up) {
    auto b = raw.recv_batch(50ms);
    if (!b) continue;
    for (auto& m : decode_batch(*b))
      for (auto& x : m.messages)
        if (auto* f = std::get_if<ResponseFinalMsg>(&x)) ids.push_back(f->rid);
  }
  for (auto id : finals_within(raw, after)) ids.push_back(id);
  return ids;
}
}  // namespace

// A node that sends requests and never lets them finish: past the bound each further request is
// answered at once with its final alone; the held ones finish as usual, and then requests are
// taken again.
TEST(ZenohMalformed, UnfinishedRequestsPerFaceAreBounded) {
  Served srv;
  std::mutex mu;
  std::vector<Query> held;
  auto silent = srv.s.declare_queryable("svc/silent", [&](const Query& q) {
    std::lock_guard lk(mu);
    held.push_back(q);
  });
  ASSERT_TRUE(silent);
  Raw raw(srv.port);
  raw.handshake();
  constexpr uint64_t kBound = 4096;
  uint64_t sn = 0;
  auto request = [&](uint64_t id) {
    RequestMsg r;
    r.id = id;
    r.key = WireExpr{0, "svc/silent"};
    raw.send_batch(frame_with(sn++, r));
  };
  for (uint64_t id = 0; id <= kBound; ++id) request(id);
  EXPECT_EQ(finals_until(raw, 1, 30s, 300ms), std::vector<uint64_t>{kBound});
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(held.size(), kBound);
    held.clear();
  }
  EXPECT_EQ(finals_until(raw, kBound, 30s, 300ms).size(), kBound);
  request(kBound + 1);
  EXPECT_TRUE(finals_within(raw, 300ms).empty());
  std::lock_guard lk(mu);
  EXPECT_EQ(held.size(), 1u);
  held.clear();
}

// Interests kept open per face are bounded: one past the bound closes the link.
TEST(ZenohMalformed, OpenInterestsPerFaceAreBounded) {
  Served srv;
  Raw raw(srv.port);
  raw.handshake();
  for (uint64_t id = 0; id < 4096; ++id) {
    InterestMsg in;
    in.id = id + 10;
    in.mode = interest_mode::kFuture;
    in.options = interest_opt::kTokens;
    raw.send_batch(frame_with(id, in));
  }
  EXPECT_FALSE(raw.closed_within(500ms));
  InterestMsg in;
  in.id = 5;
  in.mode = interest_mode::kFuture;
  in.options = interest_opt::kTokens;
  raw.send_batch(frame_with(4096, in));
  EXPECT_TRUE(raw.closed_within(30s));
}

namespace {
// Under wine the heap's lock is one for every thread of the process, and a thread waiting for it
// spins in wine's wait-on-address queue: once the threads that allocate outnumber the processors
// the spinning, not the work, is most of the CPU time, and it grows faster than the work. There the
// router has one thread and two clients, the counts are larger (the few are not mostly set-up),
// and each figure is the least of two runs. Even so, beside other test programs, ten times the
// tokens there cost up to 24 times the CPU time, so the bound there is 30 times, about what a walk
// over the tokens costs on Linux (under wine the spinning would come on top of it).
#ifdef _WIN32
constexpr int kTokenChurnClients = 2;
constexpr unsigned kTokenChurnRouterThreads = 1;
constexpr uint64_t kTokenChurnFew = 5000;
constexpr int kTokenChurnRuns = 2;
constexpr double kTokenChurnBound = 30;
#else
constexpr int kTokenChurnClients = 8;
constexpr unsigned kTokenChurnRouterThreads = 0;  // the default
constexpr uint64_t kTokenChurnFew = 2000;
constexpr int kTokenChurnRuns = 1;
constexpr double kTokenChurnBound = 20;
#endif

// The CPU time of a router with `kTokenChurnClients` clients taking `n` tokens of one node, half of
// them undeclared one by one and the rest leaving with the node, until every client has seen each
// token come and go (its liveliness subscriber counts them).
double token_churn_cpu_seconds(uint64_t n) {
  Served srv(16u << 20, [](Config& c) {
    c.mode = Mode::Router;
    if (kTokenChurnRouterThreads > 0) c.threads = kTokenChurnRouterThreads;
  });
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t puts = 0, deletes = 0;
  };
  std::vector<Session> clients;
  std::vector<std::unique_ptr<Seen>> seen;
  std::vector<Subscriber> subs;
  for (int i = 0; i < kTokenChurnClients; ++i) {
    Config c;
    c.mode = Mode::Client;
    c.connect = {"tcp/127.0.0.1:" + std::to_string(srv.port)};
    c.threads = 1;
    clients.push_back(std::move(Session::open(c)).value());
    seen.push_back(std::make_unique<Seen>());
    Seen* mine = seen.back().get();
    subs.push_back(std::move(clients.back().declare_liveliness_subscriber("tok/**", [mine](const Sample& s) {
                               std::lock_guard lk(mine->mu);
                               ++(s.kind == SampleKind::Put ? mine->puts : mine->deletes);
                               mine->cv.notify_all();
                             })).value());
  }
  auto all_saw = [&](uint64_t puts, uint64_t deletes) {
    for (auto& x : seen) {
      std::unique_lock lk(x->mu);
      if (!x->cv.wait_for(lk, 120s, [&] { return x->puts >= puts && x->deletes >= deletes; })) return false;
    }
    return true;
  };
  // The clients' interests are in before the node comes.
  std::this_thread::sleep_for(200ms);
  const double before = cpu_seconds();
  {
    Raw a(srv.port);
    a.handshake(65535);
    uint64_t sn = 0;
    send_declarations(a, sn, 1, n, [](uint64_t id) -> NetworkMessage {
      return DeclareMsg{std::nullopt, Declaration{did::kToken, id, WireExpr{0, "tok/" + std::to_string(id)}}};
    });
    EXPECT_TRUE(all_saw(n, 0));
    send_declarations(a, sn, 1, n / 2, [](uint64_t id) -> NetworkMessage {
      return DeclareMsg{std::nullopt, Declaration{did::kUToken, id, std::nullopt}};
    });
    EXPECT_TRUE(all_saw(n, n / 2));
  }
  EXPECT_TRUE(all_saw(n, n));
  return cpu_seconds() - before;
}

double least_token_churn_cpu_seconds(uint64_t n) {
  double least = token_churn_cpu_seconds(n);
  for (int i = 1; i < kTokenChurnRuns; ++i) least = std::min(least, token_churn_cpu_seconds(n));
  return least;
}
}  // namespace

// Tokens coming and going cost each session that learns of them a lookup, not a walk over every
// token it knows, and what a router passes on leaves in few writes: ten times the tokens cost
// about ten times the CPU time (walks over them cost over thirty times here).
TEST(ZenohMalformed, ManyTokensComeAndGoInLinearTime) {
  const double few = least_token_churn_cpu_seconds(kTokenChurnFew);
  const double many = least_token_churn_cpu_seconds(10 * kTokenChurnFew);
  EXPECT_LT(many, kTokenChurnBound * few)
      << "CPU seconds: " << few << " for " << kTokenChurnFew << " tokens, " << many << " for " << 10 * kTokenChurnFew;
}
