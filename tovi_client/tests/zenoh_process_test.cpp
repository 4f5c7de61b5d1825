// Our session against a second node in another process (tovi_zenoh_peer),
// over loopback TCP and UDP.
// The peer process is driven through pipes (posix_spawn): on Windows this program holds no tests (label posix).
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tovi_client/zenoh/session.hpp"
#include "tovi_testing/thread_stats.hpp"

using namespace tovi_client::zenoh;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The helper is built next to this test executable.
std::string peer_path() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. If it
  // fails, "./x" stands in, and cutting at the last slash then gives "./tovi_zenoh_peer" in the
  // current directory.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("./x");
  return self.substr(0, self.rfind('/')) + "/tovi_zenoh_peer";
}

// Owns one peer process and this side's two pipe ends: to_child_ feeds its stdin, from_child_
// reads its stdout. A pid_ above 0 means a process still has to be reaped, -1 that there is none.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    // Closed on exec: a peer started later holds none of another peer's pipes.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string path = peer_path();
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, so `all` must not change or go away until posix_spawn
    // has returned.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The peer is made without a copy of this process, which has the session's threads.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not inherit close-on-exec, so descriptors 0 and 1 stay open in
    // the peer while the original pipe ends close there.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // posix_spawn returns the error number itself, 0 on success.
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn " + path);
    // The peer's ends must be closed here. If this process kept out[1], read() on from_child_
    // would never report the end of the stream after the peer exits.
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~Child() {
    // Closed before the wait, so that a peer reading its stdin sees end of file and can leave by
    // itself.
    if (to_child_ >= 0) close(to_child_);
    if (pid_ > 0) {
      int st;
      // Up to 300 polls 10 ms apart give the peer about 3 s to exit, after which it is killed.
      for (int i = 0; i < 300; ++i) {
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
    }
    close(from_child_);
  }
  // Reads lines until one starts with `prefix`; returns it.
  std::optional<std::string> expect(const std::string& prefix, std::chrono::milliseconds timeout = 5s) {
    // One deadline covers the whole call, so a stream of lines that do not match cannot prolong
    // it.
    const auto deadline = Clock::now() + timeout;
    while (true) {
      auto nl = buf_.find('\n');
      // Lines left from an earlier read are looked at first. Each line examined is consumed even
      // when it does not match, so calls must ask for lines in the order the peer prints them; a
      // skipped line shows up only in transcript().
      while (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        lines_.push_back(line);
        if (line.rfind(prefix, 0) == 0) return line;
        nl = buf_.find('\n');
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      // A timeout (0) and a poll error (-1) both end the wait with no result.
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char tmp[4096];
      const ssize_t n = read(from_child_, tmp, sizeof tmp);
      // 0 means the peer has closed its output, usually by exiting, so waiting longer would bring
      // nothing.
      if (n <= 0) return std::nullopt;
      // A read may stop in the middle of a line; the unfinished part stays in buf_ for the next
      // round or the next call.
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  void kill9() {
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    // The process is already reaped, so the destructor must neither wait for this pid nor signal
    // it, as the system may reuse the number.
    pid_ = -1;
  }
  // Holds only the complete lines that expect() has gone through, not what is still in buf_ or the
  // pipe.
  std::string transcript() const {
    std::string s;
    for (auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  std::string buf_;
  std::vector<std::string> lines_;
};

// 32-bit FNV-1a: XOR first, then multiply, wrapping modulo 2^32. The peer's SAMPLE line has to
// carry the same value, so both sides must use the same algorithm.
uint32_t checksum(const Bytes& b) {
  uint32_t h = 2166136261u;
  for (uint8_t x : b) h = (h ^ x) * 16777619u;
  return h;
}

class ZenohProcess : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(ZenohProcess, RemoteNodeServesOurClientSession) {
  const std::string proto = GetParam();
  // Port 0 lets the system choose a free port; the READY line tells which one it was.
  Child peer({"--listen", proto + "/127.0.0.1:0", "--lease", "1000", "--sub", "demo/**", "--queryable", "svc/echo",
              "--silent", "svc/silent", "--token", "tovi/S9/@alive"});
  auto ready = peer.expect("READY ");
  ASSERT_TRUE(ready) << peer.transcript();
  // "READY " is 6 characters long; the rest of the line is the endpoint.
  const std::string ep = ready->substr(6);
  ASSERT_EQ(ep.rfind(proto + "/127.0.0.1:", 0), 0u) << ep;

  Config cfg;
  cfg.mode = Mode::Client;
  cfg.connect = {ep};
  cfg.lease = 1000ms;
  auto s = Session::open(cfg);
  ASSERT_TRUE(s) << s.error().message;

  // put -> subscriber in the other process
  ASSERT_TRUE(s->put("demo/x", "hello"));
  ASSERT_TRUE(peer.expect("SAMPLE demo/x PUT 5")) << peer.transcript();

  // get -> queryable -> reply
  auto r = s->get_collect("svc/echo?k=v");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  ASSERT_TRUE((*r)[0].ok());
  EXPECT_EQ((*r)[0].sample().key, "svc/echo");
  EXPECT_EQ((*r)[0].sample().payload_str(), "reply:k=v:0");

  // get on a silent queryable -> "Timeout" within the timeout
  GetOptions o;
  o.timeout = 500ms;
  const tovi_testing::ProcessorWait get_waited;  // how long a busy machine held our threads back
  const auto t0 = Clock::now();
  auto t = s->get_collect("svc/silent", o);
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 1u);
  ASSERT_FALSE((*t)[0].ok());
  EXPECT_EQ((*t)[0].error().payload_str(), "Timeout");
  EXPECT_GE(took, 490ms);
  EXPECT_LT(took, 1500ms + get_waited.so_far());

  // 100 KB survives fragmentation
  Bytes big(100 * 1024);
  // Varying bytes (7, 38, 69, ...) instead of zeros, so that misplaced or damaged data tends to
  // change the checksum.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + 7);
  ASSERT_TRUE(s->put("demo/big", big));
  ASSERT_TRUE(peer.expect(fmt::format("SAMPLE demo/big PUT {} {}", big.size(), checksum(big)))) << peer.transcript();

  // liveliness: history shows the token; killing the process removes it
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Sample> ev;
  // The handler uses mu, cv and ev, which are declared before the subscriber and therefore
  // destroyed after it.
  auto sub = s->declare_liveliness_subscriber("tovi/*/@alive", [&](const Sample& x) {
    std::lock_guard lk(mu);
    ev.push_back(x);
    cv.notify_all();
  }, true);
  ASSERT_TRUE(sub);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 3s, [&] { return !ev.empty(); }));
    EXPECT_EQ(ev[0].key, "tovi/S9/@alive");
    EXPECT_EQ(ev[0].kind, SampleKind::Put);
  }
  auto lg = s->liveliness_get_collect("tovi/*/@alive", 2s);
  ASSERT_TRUE(lg);
  ASSERT_EQ(lg->size(), 1u);
  EXPECT_EQ((*lg)[0].sample().key, "tovi/S9/@alive");

  const tovi_testing::ProcessorWait lease_waited;  // how long a busy machine held our threads back
  const auto k0 = Clock::now();
  // SIGKILL leaves the peer no chance to withdraw its token, so the Delete must come from the loss
  // of the peer being noticed.
  peer.kill9();
  {
    std::unique_lock lk(mu);
    // The wait is longer than the limit checked below, so a late Delete fails as late and not as
    // missing.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return ev.size() >= 2; }));
    EXPECT_EQ(ev[1].kind, SampleKind::Delete);
    EXPECT_EQ(ev[1].key, "tovi/S9/@alive");
  }
  EXPECT_LE(Clock::now() - k0, 1000ms + 1000ms + lease_waited.so_far());  // lease + 1 s
}

TEST_P(ZenohProcess, RemoteClientUsesOurPeerSession) {
  const std::string proto = GetParam();
  Config cfg;
  cfg.listen = {proto + "/127.0.0.1:0"};
  auto s = Session::open(cfg);
  ASSERT_TRUE(s) << s.error().message;
  const std::string ep = s->listen_endpoints().at(0);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Sample> got;
  auto sub = s->declare_subscriber("demo/**", [&](const Sample& x) {
    std::lock_guard lk(mu);
    got.push_back(x);
    cv.notify_all();
  });
  auto q = s->declare_queryable("svc/local", [](const Query& q) { (void)q.reply("svc/local", "here:" + q.parameters()); });
  ASSERT_TRUE(sub && q);

  {
    Child pub({"--mode", "client", "--connect", ep, "--put", "demo/y", "--size", "100000", "--count", "2"});
    ASSERT_TRUE(pub.expect("PUT-DONE")) << pub.transcript();
    // Declared after pub, so the lock is released before pub's destructor waits for the process.
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 15s, [&] { return got.size() >= 2; }));
    EXPECT_EQ(got[0].key, "demo/y");
    EXPECT_EQ(got[0].payload.size(), 100000u);
  }
  {
    Child getter({"--mode", "client", "--connect", ep, "--get", "svc/local?x=1"});
    auto line = getter.expect("REPLY ");
    ASSERT_TRUE(line) << getter.transcript();
    EXPECT_EQ(*line, "REPLY OK svc/local here:x=1");
    ASSERT_TRUE(getter.expect("GET-DONE"));
  }
}

INSTANTIATE_TEST_SUITE_P(Links, ZenohProcess, ::testing::Values("tcp", "udp"));

// Three processes: a router, a peer attached to it serving a queryable, a subscriber and a token,
// and this test's client attached to the router, which reaches the peer through it.
TEST(ZenohProcessRouter, AClientReachesAPeerThroughARouter) {
  Child router({"--mode", "router", "--listen", "tcp/127.0.0.1:0", "--lease", "1000"});
  auto ready = router.expect("READY ");
  ASSERT_TRUE(ready) << router.transcript();
  const std::string ep = ready->substr(6);
  Child peer({"--connect", ep, "--lease", "1000", "--sub", "demo/**", "--queryable", "svc/echo", "--token",
              "tovi/S9/@alive"});
  ASSERT_TRUE(peer.expect("READY ")) << peer.transcript();

  Config cfg;
  cfg.mode = Mode::Client;
  cfg.connect = {ep};
  cfg.lease = 1000ms;
  auto s = Session::open(cfg);
  ASSERT_TRUE(s) << s.error().message;
  GetOptions o;
  o.timeout = 1s;
  std::optional<std::vector<Reply>> r;
  // An empty result is no failure yet: the peer's queryable may not have become known through the
  // router. An error reply does end the loop, and fails the ok() check below.
  for (int i = 0; i < 50; ++i) {
    auto got = s->get_collect("svc/echo?k=v", o);
    ASSERT_TRUE(got);
    if (!got->empty()) {
      r = std::move(*got);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(r) << "no reply through the router";
  ASSERT_EQ(r->size(), 1u);
  ASSERT_TRUE((*r)[0].ok());
  EXPECT_EQ((*r)[0].sample().payload_str(), "reply:k=v:0");
  ASSERT_TRUE(s->put("demo/x", "hello"));
  ASSERT_TRUE(peer.expect("SAMPLE demo/x PUT 5")) << peer.transcript();
  auto lg = s->liveliness_get_collect("tovi/*/@alive", 2s);
  ASSERT_TRUE(lg);
  ASSERT_EQ(lg->size(), 1u);
  EXPECT_EQ((*lg)[0].sample().key, "tovi/S9/@alive");
}

#endif  // _WIN32
