// Zenoh sessions in network namespaces this test creates (root only; skipped otherwise): the
// router role on the default port, another process attaching through that router, the fallback
// when the scouting port is held, that a router's listener and its Hellos give another host no way
// in unless LAN listening is asked for, and that scouting still finds a device on the LAN.
// Network namespaces are Linux's: on Windows this program holds no tests (label netns).
#ifndef _WIN32
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "../src/zenoh_backend/internal.hpp"
#include "tovi_client/zenoh/codec.hpp"
#include "tovi_client/zenoh_backend/connect.hpp"
#include "tovi_client/zenoh_backend/session.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_testing/netns.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_sim/zenoh_sim.hpp"

namespace zb = tovi_client::zenoh_backend;
using namespace std::chrono_literals;

namespace {

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A child role's parameters, in the environment of the new copy of this program that runs it
// (tovi_testing::run_test_in_new_process): its tests DISABLED_* below skip without them.
constexpr const char* kRoleSerial = "TOVI_TEST_ATTACH_SERIAL";
constexpr const char* kRoleHost = "TOVI_TEST_NETNS_HOST";
constexpr const char* kRoleDevice = "TOVI_TEST_NETNS_DEVICE";
constexpr const char* kRoleCase = "TOVI_TEST_LAN_CASE";

// Moves the calling thread (and the threads it starts later) into a named namespace.
bool enter(const std::string& ns) {
  const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

bool root() { return geteuid() == 0; }

// A second namespace joined to this one by a veth pair (10.77.0.1 here, 10.77.0.2 there);
// `probe` runs there, on a thread that entered it, and its result is returned.
int from_second_host(const std::function<int()>& probe) {
  const std::string ns = "tovi-zb-" + std::to_string(getpid());
  if (!sh("ip netns add " + ns)) return 97;
  struct Gone {
    std::string ns;
    ~Gone() { sh("ip netns del " + ns); }
  } gone{ns};
  if (!sh("ip link add zbA type veth peer name zbB netns " + ns) || !sh("ip addr add 10.77.0.1/24 dev zbA") ||
      !sh("ip link set zbA up") || !sh("ip -n " + ns + " link set lo up") ||
      !sh("ip -n " + ns + " addr add 10.77.0.2/24 dev zbB") || !sh("ip -n " + ns + " link set zbB up"))
    return 93;
  return std::async(std::launch::async, [&] { return enter(ns) ? probe() : 95; }).get();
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
  // The veth pair may take a moment to carry traffic after it comes up: a refused or unreachable
  // connect is tried again for a second.
  const int r = from_second_host([port] {
    for (int i = 0; i < 10; ++i) {
      if (tcp_connects("10.77.0.1", port)) return 10;
      std::this_thread::sleep_for(100ms);
    }
    return 20;
  });
  s->first->close();
  return r;
}

}  // namespace

TEST(ZenohNamespaces, RouterRoleOnTheDefaultPort) {
  if (!root()) GTEST_SKIP() << "needs root to create a network namespace";
  const int r = tovi_testing::in_loopback_namespace([] {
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
  EXPECT_EQ(tovi_testing::in_loopback_namespace([] { return router_reachable_from_second_host(false); }), 20);
}

TEST(ZenohNamespaces, LanListeningIsReachableWhenAskedFor) {
  if (!root()) GTEST_SKIP() << "needs root to create network namespaces";
  EXPECT_EQ(tovi_testing::in_loopback_namespace([] { return router_reachable_from_second_host(true); }), 10);
}

namespace {

// What a node on another host learns from answering Hellos: a Scout for routers sent to the
// default group from this namespace, and the locators of every Hello back within a second.
std::vector<std::string> hello_locators_seen() {
  namespace z = tovi_client::zenoh;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 300000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(7446);
  inet_pton(AF_INET, "224.0.0.224", &group.sin_addr);
  z::ScoutMsg scout;
  scout.what = z::what_bit(z::WhatAmI::Router);
  scout.zid = z::ZenohId::random();
  z::Bytes out;
  z::Writer w(out);
  z::encode(w, scout);
  std::vector<std::string> seen;
  bool answered = false;
  for (int i = 0; i < 4 && !answered; ++i) {
    sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    std::uint8_t buf[2048];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
      auto m = z::decode_scouting(z::ByteView(buf, static_cast<std::size_t>(n)), 64, 1024);
      if (auto* h = std::get_if<z::HelloMsg>(&m)) {
        answered = true;
        seen.insert(seen.end(), h->locators.begin(), h->locators.end());
      }
    }
  }
  close(fd);
  if (!answered) seen.push_back("no Hello");
  return seen;
}

// Whether a Zenoh client on this host, finding routers by scouting only, links to one.
bool scouting_client_links() {
  namespace z = tovi_client::zenoh;
  z::Config c;
  c.mode = z::Mode::Client;
  c.multicast_scouting = true;
  c.scouting_timeout = 2000ms;
  auto s = z::Session::open(c);
  const bool linked = s && !s->connected_peers().empty();
  if (s) s->close();
  return linked;
}

bool is_loopback_locator(const std::string& l) { return l.rfind("tcp/127.", 0) == 0; }

// Inside a test's own namespaces scouting takes the system's interface and the default group, as
// on a LAN (test processes otherwise keep it on lo, in a group of their own).
void scout_as_on_a_lan() {
  zb::detail::set_base_config_hook([](tovi_client::zenoh::Config& c) {
    c.multicast_interface = "auto";
    c.multicast_address.reset();
  });
}

struct LanCase {
  const char* name;
  bool lan;                     // TOVI_ZENOH_LISTEN_LAN=1
  const char* listen;           // the router's listen endpoint, as asked for
  bool names_the_lan_address;   // a Hello names tcp/10.78.1.1:<port>
};

// A router of this library in the host namespace answers Scouts from the device namespace, a
// second host on the veth pair 10.78.1.1 - 10.78.1.2.
const LanCase kLanCases[] = {
    {"default", false, "tcp/0.0.0.0:0", false},
    {"explicit LAN endpoint", false, "tcp/10.78.1.1:0", false},
    {"LAN listening", true, "tcp/0.0.0.0:0", true},
};

// In a process of its own (the hook and the variable stay set, and the main thread moves).
int lan_case(const std::string& host, const std::string& dev, const LanCase& c) {
  NS_CHECK(enter(host));
  scout_as_on_a_lan();
  if (c.lan) setenv("TOVI_ZENOH_LISTEN_LAN", "1", 1);
  zb::OpenParams p;
  p.serial = "HELLO1";
  p.attach_mode = zb::AttachMode::NoProbe;
  p.router_endpoints = {"tcp/127.0.0.1:9"};
  p.router_listen_endpoint = c.listen;
  tovi_sim::LogCapture logs;
  auto s = zb::open_zenoh_session(p);
  NS_CHECK(s);
  NS_CHECK(!logs.contains("cross-process device sharing is disabled"));  // scouting is on
  const auto eps = s->first->listen_endpoints();
  NS_CHECK(eps.size() == 1);
  const std::string lan_locator = "tcp/10.78.1.1:" + std::to_string(port_of(eps[0]));
  NS_CHECK(enter(dev));
  const auto seen = hello_locators_seen();
  const bool links = scouting_client_links();
  s->first->close();
  for (const auto& l : seen) std::fprintf(stderr, "%s: Hello names %s\n", c.name, l.c_str());
  NS_CHECK(seen.empty() || seen.front() != "no Hello");
  bool lan_named = false;
  for (const auto& l : seen) {
    lan_named = lan_named || l == lan_locator;
    if (!c.lan) NS_CHECK(is_loopback_locator(l));
  }
  NS_CHECK(lan_named == c.names_the_lan_address);
  NS_CHECK(links == c.names_the_lan_address);
  return 0;
}

tovi_testing::TwoDeviceNetns* veth_pair(tovi_testing::TwoDeviceNetns& net) {
  if (!net.skip_reason().empty()) return nullptr;
  if (!sh("ip -n " + net.host() + " route add 224.0.0.0/4 dev h1") ||
      !sh("ip -n " + net.dev(0) + " route add 224.0.0.0/4 dev d1"))
    return nullptr;
  return &net;
}

}  // namespace

TEST(ZenohNamespaces, HellosGiveAnotherHostNoWayInUnlessLanListeningIsAskedFor) {
  tovi_testing::TwoDeviceNetns net("tovi-hello", 78);
  if (!net.skip_reason().empty()) GTEST_SKIP() << net.skip_reason();
  ASSERT_TRUE(veth_pair(net)) << "cannot route multicast over the veth pair";
  for (std::size_t i = 0; i < std::size(kLanCases); ++i) {
    EXPECT_EQ(tovi_testing::run_test_in_new_process(
                  "ZenohNamespaces.DISABLED_LanCase",
                  {{kRoleHost, net.host()}, {kRoleDevice, net.dev(0)}, {kRoleCase, std::to_string(i)}}),
              0)
        << kLanCases[i].name;
  }
}

// One case of the test above, run only in the process it starts.
TEST(ZenohNamespaces, DISABLED_LanCase) {
  const char* i = std::getenv(kRoleCase);
  if (!i) GTEST_SKIP() << "runs only as a case of HellosGiveAnotherHostNoWayInUnlessLanListeningIsAskedFor";
  EXPECT_EQ(lan_case(std::getenv(kRoleHost), std::getenv(kRoleDevice), kLanCases[std::atoi(i) % std::size(kLanCases)]), 0);
}

// A device on the LAN that answers Scouts: a client-role session of this library finds it and
// connects out to it, with only loopback advertised on its own side.
TEST(ZenohNamespaces, ScoutingStillFindsADeviceOnTheLan) {
  tovi_testing::TwoDeviceNetns net("tovi-scout", 79);
  if (!net.skip_reason().empty()) GTEST_SKIP() << net.skip_reason();
  ASSERT_TRUE(sh("ip -n " + net.host() + " route add 224.0.0.0/4 dev h1") &&
              sh("ip -n " + net.dev(0) + " route add 224.0.0.0/4 dev d1"));
  EXPECT_EQ(tovi_testing::run_test_in_new_process("ZenohNamespaces.DISABLED_LanDevice",
                                                   {{kRoleHost, net.host()}, {kRoleDevice, net.dev(0)}}),
            0);
}

namespace {
// The device and the client of the test above, in a process of their own.
int lan_device_found(const std::string& host, const std::string& dev) {
  NS_CHECK(enter(dev));
  tovi_sim::ZenohSimConfig cfg;
  cfg.serial = "LAN.2";
  cfg.listen = "tcp/10.79.1.2:7447";
  cfg.scouting = true;
  cfg.resources = {{"imu", {9, 1}}};
  tovi_sim::ZenohSim sim(cfg);
  NS_CHECK(enter(host));
  scout_as_on_a_lan();
  zb::OpenParams p;
  p.serial = "LAN_2";
  p.attach_mode = zb::AttachMode::ClientOnly;
  auto s = zb::open_zenoh_session(p);
  NS_CHECK(s);
  NS_CHECK(s->second == zb::ZenohRole::ClientAttach);
  tovi_client::zenoh::GetOptions o;
  o.timeout = 10s;  // a bound for a loaded machine; the reply comes at once
  auto r = s->first->get_collect("tovi/LAN_2/imu", o);
  s->first->close();
  if (!r) std::fprintf(stderr, "get: %s\n", r.error().message.c_str());
  NS_CHECK(r && r->size() == 1 && (*r)[0].ok());
  NS_CHECK((*r)[0].sample().payload == (tovi_client::zenoh::Bytes{9, 1}));
  return 0;
}
}  // namespace

TEST(ZenohNamespaces, DISABLED_LanDevice) {
  if (!std::getenv(kRoleHost)) GTEST_SKIP() << "runs only as the process of ScoutingStillFindsADeviceOnTheLan";
  EXPECT_EQ(lan_device_found(std::getenv(kRoleHost), std::getenv(kRoleDevice)), 0);
}

namespace {

// Process C: attaches to the device through the router of the process that owns it, reads and
// subscribes, and runs no time sync of its own.
int attached_process(const std::string& serial) {
  tovi_sim::LogCapture logs;
  tovi_client::connections::ClientManager reg;
  auto c = zb::zenoh_connect_thread(reg, "c", serial, std::string("127.0.0.1:7447"), zb::AttachMode::AttachFirst,
                                    std::nullopt, true, 10000ms);
  if (!c) std::fprintf(stderr, "C: %s\n", c.error().to_string().c_str());
  NS_CHECK(c);
  NS_CHECK(logs.contains("Device connect: client-attach role"));
  auto v = c->get_raw("imu");
  NS_CHECK(v && *v == (std::vector<std::uint8_t>{4, 2}));
  auto sub = c->subscribe_raw("imu");
  NS_CHECK(sub);
  auto sample = sub->recv_for(3s);
  NS_CHECK(sample && **sample == (std::vector<std::uint8_t>{7, 7}));
  std::this_thread::sleep_for(500ms);
  NS_CHECK(!logs.contains("time-sync"));
  return 0;
}

}  // namespace

// A owns the device at 127.0.0.1:7447 as a router; C, another process, attaches through A's
// router, reads and subscribes there, and only A probes the device's time.
TEST(ZenohNamespaces, AnotherProcessAttachesThroughTheRouterOfTheFirst) {
  if (!root()) GTEST_SKIP() << "needs root to create a network namespace";
  const int r = tovi_testing::in_loopback_namespace([] {
    setenv("TOVI_ZENOH_PROTO", "tcp", 1);
    tovi_sim::ZenohSimConfig cfg;
    cfg.serial = "S.6";
    cfg.listen = "tcp/127.0.0.1:7447";
    cfg.resources = {{"imu", {4, 2}}};
    tovi_sim::ZenohSim sim(cfg);
    tovi_sim::LogCapture logs;
    tovi_client::connections::ClientManager reg;
    auto a = zb::zenoh_connect_thread(reg, "a", "S.6", std::string("127.0.0.1:7447"), zb::AttachMode::AttachFirst,
                                      std::nullopt, true, 10000ms);
    NS_CHECK(a);
    NS_CHECK(logs.contains("Device connect: router role"));
    NS_CHECK(logs.contains("native device S_6: router listening at tcp/127.0.0.1:"));
    NS_CHECK(!logs.contains("cross-process device sharing is disabled"));
    for (int i = 0; i < 150 && !logs.contains("zenoh time-sync (initial): offset="); ++i) std::this_thread::sleep_for(20ms);
    NS_CHECK(logs.contains("zenoh time-sync (initial): offset="));
    const auto probes = sim.queries_on("@time_sync").size();
    NS_CHECK(probes > 0);
    sim.start_stream("imu", 50, {7, 7});
    // C: a new copy of this program, in this namespace.
    const int status = tovi_testing::run_test_in_new_process("ZenohNamespaces.DISABLED_AttachedProcess", {{kRoleSerial, "S.6"}});
    sim.stop_streams();
    NS_CHECK(status == 0);
    NS_CHECK(sim.queries_on("@time_sync").size() == probes);
    return 0;
  });
  EXPECT_EQ(r, 0);
}

// Process C of the test above, run only in the process it starts.
TEST(ZenohNamespaces, DISABLED_AttachedProcess) {
  const char* serial = std::getenv(kRoleSerial);
  if (!serial) GTEST_SKIP() << "runs only as process C of AnotherProcessAttachesThroughTheRouterOfTheFirst";
  EXPECT_EQ(attached_process(serial), 0);
}

// Another program holds the scouting port: the router opens without multicast scouting and says
// so in the sharing line, word for word.
TEST(ZenohNamespaces, HeldScoutingPortOpensWithoutMulticastAndSaysSo) {
  if (!root()) GTEST_SKIP() << "needs root to create a network namespace";
  const int r = tovi_testing::in_loopback_namespace([] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7446);
    NS_CHECK(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);  // no SO_REUSEADDR
    scout_as_on_a_lan();
    tovi_sim::LogCapture logs;
    zb::OpenParams p;
    p.serial = "HELD1";
    p.attach_mode = zb::AttachMode::NoProbe;
    p.router_endpoints = {"tcp/127.0.0.1:9"};
    auto s = zb::open_zenoh_session(p);
    close(fd);
    NS_CHECK(s);
    NS_CHECK(s->second == zb::ZenohRole::Router);
    NS_CHECK(s->first->listen_endpoints().size() == 1);
    const std::string head =
        "WARN tovi_client::zenoh::session: cross-process device sharing is disabled: multicast scouting failed "
        "(Protocol error: Failed to open Zenoh session: ";
    const std::string tail =
        "), continuing without it. Set TOVI_ZENOH_SCOUTING_ADDRESS=<ip:port> to move scouting off the contended port "
        "and restore sharing; the device connection itself and explicitly configured endpoints are unaffected";
    std::size_t matching = 0;
    for (const auto& l : logs.lines()) {
      if (l.find("cross-process") == std::string::npos) continue;
      std::fprintf(stderr, "%s\n", l.c_str());
      NS_CHECK(l.rfind(head, 0) == 0);
      NS_CHECK(l.size() > head.size() + tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0);
      NS_CHECK(l.find("7446") != std::string::npos);
      ++matching;
    }
    NS_CHECK(matching == 1);
    s->first->close();
    return 0;
  });
  EXPECT_EQ(r, 0);
}

#endif  // _WIN32
