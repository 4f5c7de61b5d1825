// Multicast scouting, each case in a network namespace of its own with only loopback up (never
// on the machine's real interfaces); skipped when the system allows no such namespace.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "tovi_client/zenoh/session.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_testing/thread_stats.hpp"

using namespace tovi_client::zenoh;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Each case runs again as a program of its own (this test binary, filtered to the case) under
// `unshare -rn`: a new user and network namespace where only lo is brought up and carries the
// multicast range. A fresh program, so that no thread of this one (nor of a sanitizer's runtime)
// stands in the way of making the namespace.
constexpr const char* kInside = "TOVI_ZENOH_IN_NETNS";

struct Outcome {
  bool skipped = false;
  std::string text;
};

// The exit status and output of a shell command.
std::pair<int, std::string> run(const std::string& command) {
  tovi_testing::ChildProcess p({"/bin/sh", "-c", command}, {}, true);
  std::string out = p.read_all();
  return {p.wait(), out};
}

Outcome in_namespace() {
#ifdef _WIN32
  return {true, "network namespaces are Linux's"};
#endif
  if (run("unshare -rn true").first != 0) return {true, "cannot make a network namespace (unshare -rn)"};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  auto [status, out] = run(fmt::format("{}=1 unshare -rn '{}' --gtest_filter='{}'", kInside, tovi_testing::self_exe(), filter));
  if (status == 0) return {false, ""};
  return {false, fmt::format("the case in its namespace ended with status {}:\n{}", status, out)};
}

#define RUN_IN_NAMESPACE(body)                                                                          \
  do {                                                                                                  \
    if (std::getenv(kInside)) {                                                                         \
      ASSERT_EQ(std::system("ip link set lo up && ip route add 224.0.0.0/4 dev lo"), 0)                 \
          << "cannot bring lo up with a multicast route";                                               \
      const std::string failure = (body)();                                                             \
      EXPECT_EQ(failure, "");                                                                           \
      break;                                                                                            \
    }                                                                                                   \
    auto outcome = in_namespace();                                                                      \
    if (outcome.skipped) GTEST_SKIP() << outcome.text;                                                  \
    EXPECT_EQ(outcome.text, "");                                                                        \
  } while (0)

Config scouting(Mode mode) {
  Config c;
  c.mode = mode;
  c.multicast_scouting = true;
  c.lease = 2000ms;
  if (mode != Mode::Client) c.listen = {"tcp/127.0.0.1:0"};
  return c;
}

std::string check(bool ok, const std::string& what) { return ok ? "" : what; }

// Answers Scouts on the default group as anyone in it may, until `stop`: `answer` gets the group
// socket and each Scout's sender.
void answer_scouts(const std::atomic<bool>& stop,
                   const std::function<void(asio::ip::udp::socket&, const asio::ip::udp::endpoint&)>& answer) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  s.set_option(asio::socket_base::reuse_address(true));
  s.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4("224.0.0.224"), 7446));
  s.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("224.0.0.224")));
  s.non_blocking(true);
  while (!stop) {
    uint8_t buf[1500];
    asio::ip::udp::endpoint from;
    std::error_code ec;
    s.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    answer(s, from);
  }
}

}  // namespace

// A client with no endpoints finds the router that answers its Scouts, in well under the default
// 3 s (and the time a busy machine kept the threads from a processor), and queries it.
TEST(ZenohScouting, AClientWithoutEndpointsFindsARouter) {
  RUN_IN_NAMESPACE([]() -> std::string {
    auto router = Session::open(scouting(Mode::Router));
    if (!router) return "router: " + router.error().message;
    auto q = router->declare_queryable("svc/who", [](const Query& q) { (void)q.reply("svc/who", "router"); });
    const tovi_testing::ProcessorWait waited;
    const auto start = Clock::now();
    auto client = Session::open(scouting(Mode::Client));
    const auto took = Clock::now() - start;
    if (!client) return "client: " + client.error().message;
    if (const auto held_back = waited.so_far(); took > 3s + held_back)
      return fmt::format("found the router after {} ms ({} ms held back)", took / 1ms, held_back / 1ms);
    auto peers = client->connected_peers();
    if (peers.size() != 1 || !(peers[0] == router->zid())) return "the client is not linked to the router";
    GetOptions o;
    o.timeout = 2s;
    auto r = client->get_collect("svc/who", o);
    if (!r || r->size() != 1 || !(*r)[0].ok()) return "no reply through the scouted link";
    return check((*r)[0].sample().payload_str() == "router", "wrong reply");
  });
}

// Peers find each other by default; a client only looks for routers and finds no peer.
TEST(ZenohScouting, PeersFindPeersAndAClientFindsNoPeer) {
  RUN_IN_NAMESPACE([]() -> std::string {
    auto a = Session::open(scouting(Mode::Peer));
    auto b = Session::open(scouting(Mode::Peer));
    if (!a || !b) return "peers did not open";
    const auto end = Clock::now() + 3s;
    while (Clock::now() < end && (a->connected_peers().empty() || b->connected_peers().empty()))
      std::this_thread::sleep_for(20ms);
    if (a->connected_peers().size() != 1 || b->connected_peers().size() != 1)
      return fmt::format("peers linked {} and {}", a->connected_peers().size(), b->connected_peers().size());
    Config c = scouting(Mode::Client);
    c.scouting_timeout = 600ms;
    const tovi_testing::ProcessorWait waited;
    const auto start = Clock::now();
    auto client = Session::open(c);
    const auto took = Clock::now() - start;
    if (client) return "a client opened without any router";
    if (client.error().message != "no Zenoh router found by multicast scouting within 600ms")
      return "wrong error: " + client.error().message;
    const auto held_back = waited.so_far();
    return check(took >= 550ms && took < 2s + held_back,
                 fmt::format("gave up after {} ms ({} ms held back)", took / 1ms, held_back / 1ms));
  });
}

// A scouting port held by a socket that does not share it fails the open, so the caller can fall
// back to a session without scouting; so does an unknown interface.
TEST(ZenohScouting, AnUnbindableScoutingSocketFailsTheOpen) {
  RUN_IN_NAMESPACE([]() -> std::string {
    asio::io_context io;
    asio::ip::udp::socket holder(io, asio::ip::udp::v4());
    holder.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4("224.0.0.224"), 7446));
    auto r = Session::open(scouting(Mode::Router));
    if (r) return "the router opened on a held scouting port";
    if (r.error().message.find("cannot open the scouting socket on 224.0.0.224:7446") == std::string::npos)
      return "wrong error: " + r.error().message;
    Config c = scouting(Mode::Router);
    c.multicast_scouting = false;
    if (!Session::open(c)) return "no open without scouting";
    c = scouting(Mode::Peer);
    c.multicast_interface = "no-such-if0";
    auto bad = Session::open(c);
    if (bad) return "opened on an unknown interface";
    return check(bad.error().message == "unknown scouting interface 'no-such-if0'", "wrong error: " + bad.error().message);
  });
}

// Anyone in the group can answer a Scout: a Hello naming too many locators, or garbage, is ignored,
// and the next good Hello still links the client.
TEST(ZenohScouting, HostileHellosAreIgnored) {
  RUN_IN_NAMESPACE([]() -> std::string {
    Config rc;
    rc.listen = {"tcp/127.0.0.1:0"};
    rc.mode = Mode::Router;
    auto router = Session::open(rc);  // does not scout: the fake answers for it
    if (!router) return router.error().message;
    const std::string where = router->listen_endpoints()[0];
    // The Hello past the bound names a decoy: linking to it would show the bound was not kept.
    auto decoy = Session::open(rc);
    if (!decoy) return decoy.error().message;
    std::atomic<bool> stop{false};
    int scouts = 0;
    std::thread fake([&] {
      answer_scouts(stop, [&](asio::ip::udp::socket& s, const asio::ip::udp::endpoint& from) {
        HelloMsg h;
        h.whatami = WhatAmI::Router;
        h.zid = router->zid();
        Bytes out;
        Writer w(out);
        if (scouts == 0) {
          HelloMsg big = h;
          big.zid = decoy->zid();
          for (int i = 0; i < 33; ++i) big.locators.push_back(decoy->listen_endpoints()[0]);  // one past the bound
          encode(w, big);
        } else if (scouts == 1) {
          out = {0x02, kProtoVersion, 0xf0};  // a Hello cut short
        } else {
          h.locators = {"quic/127.0.0.1:1", where};  // the first one we do not speak
          encode(w, h);
        }
        ++scouts;
        std::error_code ec;
        s.send_to(asio::buffer(out), from, 0, ec);
      });
    });
    auto client = Session::open(scouting(Mode::Client));
    stop = true;
    fake.join();
    if (!client) return "client: " + client.error().message;
    auto peers = client->connected_peers();
    return check(peers.size() == 1 && peers[0] == router->zid(), "the client is not linked to the router");
  });
}

// Anyone in the group can answer with Hellos naming ever new nodes: a session tries a bounded
// number of them at a time, however many arrive.
TEST(ZenohScouting, HellosNamingEverNewNodesAreBounded) {
  RUN_IN_NAMESPACE([]() -> std::string {
    asio::io_context io;
    // Where every made-up node points: a listener that accepts and never speaks, so that each
    // attempt stays open until its open timeout, which is far past the end of the test: no
    // attempt ends and makes room for another while the test counts, however slowly it runs, so
    // the connections accepted are the attempts made at one time.
    asio::ip::tcp::acceptor sink(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    sink.non_blocking(true);
    const std::string fake_at = fmt::format("tcp/127.0.0.1:{}", sink.local_endpoint().port());
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::atomic<int> hellos{0};
    std::thread accepter([&] {
      std::vector<asio::ip::tcp::socket> held;
      while (!stop) {
        std::error_code ec;
        asio::ip::tcp::socket s(io);
        sink.accept(s, ec);
        if (ec) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        ++accepted;
        held.push_back(std::move(s));
      }
    });
    std::thread fake([&] {
      answer_scouts(stop, [&](asio::ip::udp::socket& s, const asio::ip::udp::endpoint& from) {
        for (int i = 0; i < 500; ++i) {
          HelloMsg h;
          h.whatami = WhatAmI::Router;
          h.zid = ZenohId::random();
          h.locators = {fake_at};
          Bytes out;
          Writer w(out);
          encode(w, h);
          std::error_code ec;
          s.send_to(asio::buffer(out), from, 0, ec);
          ++hellos;
        }
      });
    });
    Config c = scouting(Mode::Peer);
    c.open_timeout = 120s;
    auto peer = Session::open(c);
    // At least two answered Scouts (1000 made-up nodes), then time for the session to try more.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (hellos < 1000 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1500ms);
    stop = true;
    fake.join();
    accepter.join();
    if (!peer) return "peer: " + peer.error().message;
    if (hellos < 1000) return fmt::format("only {} Hellos went out", hellos.load());
    return check(accepted > 0 && accepted <= 64, fmt::format("{} nodes tried for {} Hellos", accepted.load(), hellos.load()));
  });
}
