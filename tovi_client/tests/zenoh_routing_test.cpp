// A router between its faces, the declarations a client is told of as its interests ask, and the
// consolidation of a query's replies; sessions in one process on loopback TCP, and a hand-driven
// node where exact messages matter.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tovi_client/zenoh/session.hpp"
#include "tovi_testing/thread_stats.hpp"
#include "zenoh_inbox.hpp"
#include "zenoh_raw_node.hpp"

using namespace tovi_client::zenoh;
using namespace std::chrono_literals;
using zenoh_test::frame_with;
using zenoh_test::open_or_throw;
using zenoh_test::Inbox;
using zenoh_test::port_of;
using zenoh_test::Raw;

namespace {

Session open_node(Mode mode, std::vector<std::string> connect, bool listen = false) {
  Config c;
  c.mode = mode;
  c.connect = std::move(connect);
  if (listen) c.listen = {"tcp/127.0.0.1:0"};
  c.lease = 2000ms;
  return open_or_throw(c);
}

// Retries `step` until `done` holds or about 5 s pass: declarations travel while the test goes on.
template <class Step, class Done>
bool eventually(Step step, Done done) {
  for (int i = 0; i < 100; ++i) {
    step();
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::vector<std::string> payloads(const std::vector<Reply>& replies) {
  std::vector<std::string> v;
  for (auto& r : replies) v.push_back(r.ok() ? r.sample().key + "=" + std::string(r.sample().payload_str())
                                             : "err:" + std::string(r.error().payload_str()));
  return v;
}

std::vector<std::string> declared_tokens(const std::vector<NetworkMessage>& msgs) {
  std::vector<std::string> keys;
  for (auto& m : msgs)
    if (auto* d = std::get_if<DeclareMsg>(&m); d && d->decl.kind == did::kToken && d->decl.key)
      keys.push_back(d->decl.key->suffix);
  return keys;
}

bool has_final(const std::vector<NetworkMessage>& msgs, uint64_t interest) {
  for (auto& m : msgs)
    if (auto* d = std::get_if<DeclareMsg>(&m); d && d->decl.kind == did::kFinal && d->interest_id == interest)
      return true;
  return false;
}

}  // namespace

// ------------------------------------------------------------------ routing

// A client attached to our router and a peer attached to the same router reach each other: pushes
// both ways, queries and their replies, liveliness queries and tokens that come and go.
TEST(ZenohRouter, ForwardsBetweenAClientAndAPeer) {
  Session router = open_node(Mode::Router, {}, true);
  Session peer = open_node(Mode::Peer, router.listen_endpoints());
  Session client = open_node(Mode::Client, router.listen_endpoints());
  ASSERT_EQ(client.connected_peers().size(), 1u);

  Inbox<Sample> at_peer, at_client;
  auto psub = peer.declare_subscriber("dev/**", [&](const Sample& s) { at_peer.push(s); });
  auto csub = client.declare_subscriber("host/**", [&](const Sample& s) { at_client.push(s); });
  auto qbl = peer.declare_queryable("dev/info", [](const Query& q) {
    (void)q.reply("dev/info", "one:" + q.parameters());
    (void)q.reply("dev/info", "two");
    (void)q.reply_err("three");
  });
  auto token = peer.declare_liveliness_token("dev/alive/A");
  ASSERT_TRUE(psub && csub && qbl && token);

  ASSERT_TRUE(eventually([&] { (void)client.put("dev/x", "to-peer"); }, [&] { return !at_peer.items().empty(); }));
  EXPECT_EQ(at_peer.items()[0].key, "dev/x");
  EXPECT_EQ(at_peer.items()[0].payload_str(), "to-peer");
  ASSERT_TRUE(eventually([&] { (void)peer.put("host/y", "to-client"); }, [&] { return !at_client.items().empty(); }));
  EXPECT_EQ(at_client.items()[0].payload_str(), "to-client");

  GetOptions o;
  o.timeout = 2s;
  o.consolidation = Consolidation::None;
  std::vector<std::string> got;
  ASSERT_TRUE(eventually(
      [&] {
        auto r = client.get_collect("dev/info?p=1", o);
        ASSERT_TRUE(r);
        got = payloads(*r);
      },
      [&] { return !got.empty(); }));
  EXPECT_EQ(got, (std::vector<std::string>{"dev/info=one:p=1", "dev/info=two", "err:three"}));
  // The replier is the peer that answered, not the router in between.
  auto r = client.get_collect("dev/info", o);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->empty());
  EXPECT_EQ((*r)[0].replier, peer.zid());

  auto alive = client.liveliness_get_collect("dev/alive/**", 2s);
  ASSERT_TRUE(alive);
  ASSERT_EQ(alive->size(), 1u);
  EXPECT_EQ((*alive)[0].sample().key, "dev/alive/A");

  Inbox<Sample> liv;
  auto lsub = client.declare_liveliness_subscriber(
      "dev/alive/**", [&](const Sample& s) { liv.push(s); }, true);
  ASSERT_TRUE(lsub);
  ASSERT_TRUE(liv.wait_for_count(1));
  auto token_b = peer.declare_liveliness_token("dev/alive/B");
  ASSERT_TRUE(liv.wait_for_count(2));
  token_b->undeclare();
  ASSERT_TRUE(liv.wait_for_count(3));
  auto seen = liv.items();
  EXPECT_EQ(seen[0].key, "dev/alive/A");
  EXPECT_EQ(seen[1].key, "dev/alive/B");
  EXPECT_EQ(seen[1].kind, SampleKind::Put);
  EXPECT_EQ(seen[2].key, "dev/alive/B");
  EXPECT_EQ(seen[2].kind, SampleKind::Delete);

  // The peer goes: its token goes with it, and a query on its key ends with no reply.
  peer.close();
  ASSERT_TRUE(liv.wait_for_count(4));
  EXPECT_EQ(liv.items()[3].key, "dev/alive/A");
  EXPECT_EQ(liv.items()[3].kind, SampleKind::Delete);
  ASSERT_TRUE(eventually([] {}, [&] {
    auto e = client.get_collect("dev/info", o);
    return e && e->empty();
  }));
}

// A query the router passed on that nobody answers ends for the client when its timeout passes,
// with one "Timeout" from the client's own session.
TEST(ZenohRouter, AQueryPassedOnEndsAtItsTimeout) {
  Session router = open_node(Mode::Router, {}, true);
  Session peer = open_node(Mode::Peer, router.listen_endpoints());
  Session client = open_node(Mode::Client, router.listen_endpoints());
  std::mutex mu;
  std::vector<Query> held;
  auto silent = peer.declare_queryable("dev/silent", [&](const Query& q) {
    std::lock_guard lk(mu);
    held.push_back(q);
  });
  ASSERT_TRUE(silent);
  ASSERT_TRUE(eventually([] {}, [&] {
    std::lock_guard lk(mu);
    if (!held.empty()) return true;
    GetOptions o;
    o.timeout = 100ms;
    (void)client.get_collect("dev/silent", o);
    return false;
  }));
  GetOptions o;
  o.timeout = 500ms;
  const tovi_testing::ProcessorWait waited;  // how long a busy machine held the threads back
  const auto start = std::chrono::steady_clock::now();
  auto r = client.get_collect("dev/silent", o);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(payloads(*r), std::vector<std::string>{"err:Timeout"});
  EXPECT_GE(took, 480ms);
  EXPECT_LT(took, 2s + waited.so_far());
  std::lock_guard lk(mu);
  held.clear();
}

// Two peers linked to each other and to the same router: the router passes nothing between them,
// so a put arrives once, not once directly and once more through the router.
TEST(ZenohRouter, PeersLinkedDirectlyGetEachPutOnce) {
  Session router = open_node(Mode::Router, {}, true);
  Config ca;
  ca.connect = router.listen_endpoints();
  ca.listen = {"tcp/127.0.0.1:0"};
  Inbox<Sample> got;  // outlives the sessions, which wait for their handlers at their close
  Session a = open_or_throw(ca);
  std::vector<std::string> both = router.listen_endpoints();
  both.push_back(a.listen_endpoints()[0]);
  Session b = open_node(Mode::Peer, both);
  ASSERT_TRUE(eventually([] {}, [&] { return b.connected_peers().size() == 2; }));
  auto sub = a.declare_subscriber("mesh/**", [&](const Sample& s) { got.push(s); });
  ASSERT_TRUE(sub);
  ASSERT_TRUE(eventually([&] { (void)b.put("mesh/probe", "p"); }, [&] { return !got.items().empty(); }));
  std::this_thread::sleep_for(200ms);
  const size_t before = got.items().size();
  ASSERT_TRUE(b.put("mesh/once", "x"));
  std::this_thread::sleep_for(300ms);
  size_t once = 0;
  for (auto& s : got.items()) once += s.key == "mesh/once";
  EXPECT_EQ(once, 1u);
  EXPECT_EQ(got.items().size(), before + 1);
}

// A peer routes nothing: what one face declares is not declared to another.
TEST(ZenohRouter, APeerDoesNotPassDeclarationsOn) {
  Session middle = open_node(Mode::Peer, {}, true);
  Session a = open_node(Mode::Peer, middle.listen_endpoints());
  auto qbl = a.declare_queryable("dev/info", [](const Query& q) { (void)q.reply("dev/info", "x"); });
  ASSERT_TRUE(qbl);
  Session c = open_node(Mode::Client, middle.listen_endpoints());
  std::this_thread::sleep_for(300ms);
  GetOptions o;
  o.timeout = 300ms;
  auto r = c.get_collect("dev/info", o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty() || !(*r)[0].ok());
}

// --------------------------------------------------------------- interests

// A client hears of declarations only as its interest asks: current ones with their final, future
// ones as they are made, or both.
TEST(ZenohInterests, AClientIsAnsweredAsItsInterestAsks) {
  Config c;
  c.listen = {"tcp/127.0.0.1:0"};
  Session node = open_or_throw(c);
  auto existing = node.declare_liveliness_token("dev/alive/old");
  ASSERT_TRUE(existing);

  struct Case {
    uint8_t mode;
    std::vector<std::string> before;  // tokens declared to the client before the new one is made
    bool final;
  };
  const Case cases[] = {
      {interest_mode::kFuture, {}, false},
      {interest_mode::kCurrent, {"dev/alive/old"}, true},
      {interest_mode::kCurrentFuture, {"dev/alive/old"}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(int(tc.mode));
    Raw raw(port_of(node.listen_endpoints()[0]));
    raw.handshake();
    auto first = raw.network_within(300ms);
    EXPECT_TRUE(declared_tokens(first).empty()) << "a client is told of nothing before it asks";
    InterestMsg in;
    in.id = 7;
    in.mode = tc.mode;
    in.options = interest_opt::kTokens;
    raw.send_batch(frame_with(0, in));
    auto answer = raw.network_within(300ms);
    EXPECT_EQ(declared_tokens(answer), tc.before);
    EXPECT_EQ(has_final(answer, 7), tc.final);
    auto fresh = node.declare_liveliness_token("dev/alive/new");
    ASSERT_TRUE(fresh);
    auto later = raw.network_within(300ms);
    const bool future = tc.mode != interest_mode::kCurrent;
    EXPECT_EQ(declared_tokens(later), future ? std::vector<std::string>{"dev/alive/new"} : std::vector<std::string>{});
  }
}

// ------------------------------------------------------------- consolidation

TEST(ZenohConsolidation, RepliesAreThinnedAsTheQueryAsks) {
  Config ca;
  ca.listen = {"tcp/127.0.0.1:0"};
  Session a = open_or_throw(ca);
  Session b = open_node(Mode::Client, a.listen_endpoints());
  std::mutex mu;
  std::vector<Consolidation> asked;
  auto qbl = a.declare_queryable("cfg/**", [&](const Query& q) {
    {
      std::lock_guard lk(mu);
      asked.push_back(q.consolidation());
    }
    (void)q.reply("cfg/a", "1");
    (void)q.reply("cfg/a", "2");
    (void)q.reply("cfg/b", "1");
    (void)q.reply_err("e");
    (void)q.reply("cfg/a", "3");
  });
  ASSERT_TRUE(qbl);
  struct Case {
    Consolidation mode;
    const char* params;
    Consolidation on_wire;
    std::vector<std::string> replies;
  };
  const Case cases[] = {
      {Consolidation::None, "", Consolidation::None, {"cfg/a=1", "cfg/a=2", "cfg/b=1", "err:e", "cfg/a=3"}},
      // Untimed replies are never newer than the first of their key.
      {Consolidation::Monotonic, "", Consolidation::Monotonic, {"cfg/a=1", "cfg/b=1", "err:e"}},
      // Errors at once; per key the last of equal timestamps, once the query ends.
      {Consolidation::Latest, "", Consolidation::Latest, {"err:e", "cfg/a=3", "cfg/b=1"}},
      {Consolidation::Auto, "", Consolidation::Latest, {"err:e", "cfg/a=3", "cfg/b=1"}},
      {Consolidation::Auto, "_time=[now(-1h)..]", Consolidation::None,
       {"cfg/a=1", "cfg/a=2", "cfg/b=1", "err:e", "cfg/a=3"}},
  };
  // A direct link and a local query take the same path through consolidation.
  for (Session* s : {&b, &a}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(s == &a ? "local " : "remote ") + std::to_string(int(tc.mode)) + tc.params);
      GetOptions o;
      o.timeout = 2s;
      o.consolidation = tc.mode;
      const std::string sel = std::string("cfg/**") + (*tc.params ? "?" : "") + tc.params;
      std::vector<std::string> got;
      ASSERT_TRUE(eventually(
          [&] {
            auto r = s->get_collect(sel, o);
            ASSERT_TRUE(r);
            got = payloads(*r);
          },
          [&] { return !got.empty(); }));
      EXPECT_EQ(got, tc.replies);
      std::lock_guard lk(mu);
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked.back(), tc.on_wire);
    }
  }
}

// Through a router: every reply of a "none" query reaches the client, in the order sent.
TEST(ZenohConsolidation, NoneKeepsEveryReplyThroughARouter) {
  Session router = open_node(Mode::Router, {}, true);
  Session peer = open_node(Mode::Peer, router.listen_endpoints());
  Session client = open_node(Mode::Client, router.listen_endpoints());
  auto qbl = peer.declare_queryable("dev/pages", [](const Query& q) {
    for (int i = 0; i < 20; ++i) (void)q.reply("dev/pages", std::to_string(i));
  });
  ASSERT_TRUE(qbl);
  GetOptions o;
  o.timeout = 2s;
  o.consolidation = Consolidation::None;
  std::vector<std::string> got, want;
  for (int i = 0; i < 20; ++i) want.push_back("dev/pages=" + std::to_string(i));
  ASSERT_TRUE(eventually(
      [&] {
        auto r = client.get_collect("dev/pages", o);
        ASSERT_TRUE(r);
        got = payloads(*r);
      },
      [&] { return !got.empty(); }));
  EXPECT_EQ(got, want);
}

// ------------------------------------------------------------------- links

// A node set for low latency or QoS offers them in its InitSyn; we answer with neither, so it falls
// back to the standard framing, and the link carries data.
TEST(ZenohLinks, OffersOfLowLatencyAndQosFallBackToTheStandardFraming) {
  Config c;
  c.listen = {"tcp/127.0.0.1:0"};
  Session node = open_or_throw(c);
  Inbox<Sample> got;
  auto sub = node.declare_subscriber("ll/**", [&](const Sample& s) { got.push(s); });
  ASSERT_TRUE(sub);
  Raw raw(port_of(node.listen_endpoints()[0]));
  ZenohId me = ZenohId::random();
  // InitSyn, with the QoS (0x1) and low-latency (0x5) offers before the patch level (0x7).
  Bytes syn{static_cast<uint8_t>(tid::kInit | 0x80), kProtoVersion, static_cast<uint8_t>(((me.size - 1) << 4) | 1)};
  syn.insert(syn.end(), me.view().begin(), me.view().end());
  syn.insert(syn.end(), {0x81, 0x85, 0x27, 0x01});
  raw.send_batch(syn);
  auto ack = raw.recv_batch();
  ASSERT_TRUE(ack);
  auto m = decode_batch(*ack);
  ASSERT_EQ(m.size(), 1u);
  const auto& ia = std::get<InitMsg>(m[0].msg);
  ASSERT_TRUE(ia.ack);
  Bytes plain;
  Writer w(plain);
  encode(w, ia);
  EXPECT_EQ(*ack, plain) << "the InitAck carries an extension beyond the patch level";
  OpenMsg open;
  open.cookie = ia.cookie;
  Bytes ob;
  Writer ow(ob);
  encode(ow, open);
  raw.send_batch(ob);
  ASSERT_TRUE(raw.recv_batch());
  PutMsg p;
  p.payload = {'o', 'k'};
  raw.send_batch(frame_with(0, PushMsg{WireExpr{0, "ll/x"}, p}));
  ASSERT_TRUE(got.wait_for_count(1));
  EXPECT_EQ(got.items()[0].payload_str(), "ok");
}

// Our own session set for low latency without QoS links with one set otherwise, both ways.
TEST(ZenohLinks, LowLatencyWithoutQosLinksWithADefaultPeer) {
  for (bool low_listens : {true, false}) {
    SCOPED_TRACE(low_listens);
    // Before the sessions: a put of the wait below may still be in the handler when `sub` goes,
    // and only the sessions' close waits for their handlers.
    Inbox<Sample> got;
    Config lc, dc;
    ASSERT_TRUE(lc.insert_json5("transport/unicast/lowlatency", "true"));
    ASSERT_TRUE(lc.insert_json5("transport/unicast/qos/enabled", "false"));
    Config& listener = low_listens ? lc : dc;
    listener.listen = {"tcp/127.0.0.1:0"};
    Session a = open_or_throw(listener);
    Config& other = low_listens ? dc : lc;
    other.connect = a.listen_endpoints();
    Session b = open_or_throw(other);
    auto sub = a.declare_subscriber("ll/**", [&](const Sample& s) { got.push(s); });
    ASSERT_TRUE(eventually([&] { (void)b.put("ll/y", "v"); }, [&] { return !got.items().empty(); }));
    EXPECT_EQ(got.items()[0].key, "ll/y");
  }
}
