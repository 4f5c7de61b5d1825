// Zenoh sessions in network namespaces this test creates (root only; skipped otherwise): the
// router role on the default port, and that a router's listener is not reachable from another
// host unless LAN listening is asked for.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "tovi_client/zenoh_backend/connect.hpp"
#include "tovi_client/zenoh_backend/session.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_sim/zenoh_sim.hpp"

namespace zb = tovi_client::zenoh_backend;
using namespace std::chrono_literals;

namespace {

#define NS_CHECK(cond)                                                             \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                                    \
    }                                                                              \
  } while (0)

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Runs `body` in a child process inside a new network namespace with only lo (up); the
// child's exit status is the result.
int in_namespace(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0 || !sh("ip link set lo up")) _exit(99);
    _exit(body());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 98;
}

bool root() { return geteuid() == 0; }

// A second namespace joined to this one by a veth pair (10.77.0.1 here, 10.77.0.2 there);
// `probe` runs there and its exit status is returned.
int from_second_host(const std::function<int()>& probe) {
  if (!sh("ip link add zbA type veth peer name zbB") || !sh("ip addr add 10.77.0.1/24 dev zbA") ||
      !sh("ip link set zbA up"))
    return 97;
  int go[2];
  if (pipe(go) != 0) return 96;
  const pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    if (unshare(CLONE_NEWNET) != 0) _exit(95);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(94);  // wait until zbB is ours
    if (!sh("ip link set lo up") || !sh("ip addr add 10.77.0.2/24 dev zbB") || !sh("ip link set zbB up")) _exit(93);
    _exit(probe());
  }
  close(go[0]);
  // The child has unshared once it is blocked on the pipe; move zbB into its namespace.
  bool moved = false;
  for (int i = 0; i < 100 && !moved; ++i) {
    std::this_thread::sleep_for(20ms);
    moved = sh("ip link set zbB netns " + std::to_string(pid));
  }
  if (write(go[1], "x", 1) != 1) return 92;
  close(go[1]);
  int st = 0;
  waitpid(pid, &st, 0);
  return moved && WIFEXITED(st) ? WEXITSTATUS(st) : 91;
}

bool tcp_connects(const char* ip, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

int port_of(const std::string& endpoint) { return std::atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str()); }

// The router of a connect, listening as the connect asks ("tcp/0.0.0.0:0"), and whether a second
// host reaches it.
int router_reachable_from_second_host(bool lan) {
  if (lan) setenv("TOVI_ZENOH_LISTEN_LAN", "1", 1);
  zb::OpenParams p;
  p.serial = "LAN1";
  p.attach_mode = zb::AttachMode::NoProbe;
  p.router_endpoints = {"tcp/127.0.0.1:9"};  // nothing there; the router role needs an entry
  auto s = zb::open_zenoh_session(p);
  NS_CHECK(s);
  NS_CHECK(s->second == zb::ZenohRole::Router);
  const auto eps = s->first->listen_endpoints();
  NS_CHECK(eps.size() == 1);
  const int port = port_of(eps[0]);
  NS_CHECK(tcp_connects("127.0.0.1", port));
  const int r = from_second_host([port] { return tcp_connects("10.77.0.1", port) ? 10 : 20; });
  s->first->close();
  return r;
}

}  // namespace

TEST(ZenohNamespaces, RouterRoleOnTheDefaultPort) {
  if (!root()) GTEST_SKIP() << "needs root to create a network namespace";
  const int r = in_namespace([] {
    tovi_sim::ZenohSimConfig cfg;
    cfg.serial = "R.1";
    cfg.listen = "tcp/127.0.0.1:7447";
    cfg.resources = {{"imu", {4, 2}}};
    tovi_sim::ZenohSim sim(cfg);
    setenv("TOVI_ZENOH_PROTO", "tcp", 1);
    tovi_sim::LogCapture logs;
    tovi_client::connections::ClientManager reg;
    auto c = zb::zenoh_connect_thread(reg, "r", "R.1", std::string("127.0.0.1:7447"), zb::AttachMode::NoProbe,
                                      std::nullopt, true, 5000ms);
    NS_CHECK(c);
    NS_CHECK(c->direct_router() == 1);
    NS_CHECK(logs.contains("Device connect: router role"));
    NS_CHECK(logs.contains("native device R_1: router listening at tcp/127.0.0.1:"));
    NS_CHECK(!logs.contains("0.0.0.0"));
    auto v = c->get_raw("imu");
    NS_CHECK(v && *v == (std::vector<std::uint8_t>{4, 2}));
    // The router role runs the automatic time sync.
    for (int i = 0; i < 100 && !logs.contains("zenoh time-sync (initial): offset="); ++i) std::this_thread::sleep_for(20ms);
    NS_CHECK(logs.contains("zenoh time-sync (initial): offset="));
    NS_CHECK(!sim.queries_on("@time_sync").empty());
    return 0;
  });
  EXPECT_EQ(r, 0);
}

TEST(ZenohNamespaces, RouterListenerIsNotReachableFromAnotherHostByDefault) {
  if (!root()) GTEST_SKIP() << "needs root to create network namespaces";
  EXPECT_EQ(in_namespace([] { return router_reachable_from_second_host(false); }), 20);
}

TEST(ZenohNamespaces, LanListeningIsReachableWhenAskedFor) {
  if (!root()) GTEST_SKIP() << "needs root to create network namespaces";
  EXPECT_EQ(in_namespace([] { return router_reachable_from_second_host(true); }), 10);
}
