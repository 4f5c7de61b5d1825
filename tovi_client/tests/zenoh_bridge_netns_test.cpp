// A bridge serves local processes only: from another network namespace over veth its session
// cannot be reached unless LAN listening was asked for.
// Network namespaces are Linux's: on Windows this program holds no tests (label netns).
#ifndef _WIN32
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "tovi_client/connections/connect.hpp"
#include "tovi_client/zenoh_backend/capability_pages.hpp"
#include "tovi_client/zenoh_backend/session.hpp"
#include "tovi_client/zenoh_bridge/bridge.hpp"
#include "tovi_sim/glove.hpp"
#include "tovi_sim/sim_device.hpp"
#include "tovi_testing/netns.hpp"
#include "zenoh_backend_loopback.hpp"

using namespace tovi_client;
using namespace std::chrono_literals;
namespace rt = tovi_core::rt;

namespace {

// True only when the TCP handshake completes. A refusal, a missing route and a timeout all give
// false, so the caller learns reachability and not the cause. On Linux the send timeout also
// bounds connect, so silently dropped packets cost about one second instead of the kernel's long
// retry time.
bool tcp_connects(const std::string& ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Parses what follows the last colon, so an endpoint ending in ":7447" gives 7447. std::stoi
// throws if no number stands there.
std::uint16_t port_of(const std::string& ep) {
  return static_cast<std::uint16_t>(std::stoi(ep.substr(ep.rfind(':') + 1)));
}

}  // namespace

// Two threads of control meet through two promises: the owner publishes its port once the bridge
// has been tried locally, then holds everything open until the host side has made its attempt.
TEST(ZenohBridgeNetns, BridgeIsUnreachableFromAnotherNamespaceByDefault) {
  tovi_testing::TwoDeviceNetns net("tovi-brg", 83);
  if (!net.skip_reason().empty()) GTEST_SKIP() << "network namespaces: " << net.skip_reason();
  std::promise<std::uint16_t> port_p;
  std::promise<void> checked_p;
  // The returned string is the verdict: "ok", or the reason for stopping. An early return leaves
  // port_p unset, which the test body notices by its timed wait.
  auto owner = tovi_testing::TwoDeviceNetns::in(net.dev(0), [&]() -> std::string {
    tovi_sim::SimConfig cfg;
    cfg.serial = "A.B";
    tovi_sim::apply_glove_profile(cfg);
    tovi_sim::SimDevice sim(cfg);
    sim.start();
    connections::ClientManager registry;
    device::ConnectOptions o;
    o.auto_time_sync_interval = std::nullopt;
    auto client = connections::connect_address("glove", sim.udp_address(), o, registry);
    if (!client) return client.error().to_string();
    zenoh_backend::OpenParams params;
    // The device serial is "A.B", while the session and the query key below use "A_B".
    params.serial = "A_B";
    params.attach_mode = zenoh_backend::AttachMode::NoProbe;
    auto opened = zenoh_backend::open_zenoh_session(params);
    if (!opened) return opened.error().to_string();
    auto session = opened->first;
    const auto eps = session->listen_endpoints();
    if (eps.empty()) return "no listen endpoint";
    for (auto& ep : eps)
      if (ep.find("127.0.0.1") == std::string::npos) return "listens beyond loopback: " + ep;
    auto snapshot = zenoh_backend::capability_summary_json(client->resource_list(), {"glove"}, "1", "A.B", 1);
    auto [tx, rx] = rt::oneshot::channel<tovi_core::Unit>();
    auto runtime = zenoh_backend::bridge_runtime().value();
    auto started = runtime.spawn(zenoh_bridge::start_bridge(snapshot, *client, session, std::move(rx))).join_blocking();
    if (!started || !*started) return "bridge did not start";
    // A local process reaches it.
    zenoh::Config far_cfg;
    far_cfg.connect = eps;
    auto far = zenoh::Session::open(far_cfg);
    if (!far) return far.error().message;
    zenoh::GetOptions g;
    g.timeout = 2s;
    std::string local = "no reply";
    // The first queries may come too early for an answer, so up to 20 are made, 50 ms apart.
    for (int i = 0; i < 20 && local != "ok"; ++i) {
      auto r = far->get_collect("tovi/A_B/@capability?kind=summary", g);
      if (r && !r->empty() && r->front().ok()) local = "ok";
      else std::this_thread::sleep_for(50ms);
    }
    // Published even when no local reply came; the final comparison with "ok" then reports that.
    port_p.set_value(port_of(eps.front()));
    // Keeps bridge and session listening during the host's attempt. Without this wait a failed
    // connect could just mean that the listener had already closed.
    checked_p.get_future().wait();
    (void)(*started)->stop_blocking();
    far->close();
    session->close();
    (void)backend::DeviceClient::disconnect(*client, client->detach());
    return local;
  });
  auto port_f = port_p.get_future();
  if (port_f.wait_for(20s) != std::future_status::ready) {
    // Releases an owner that got past its port just after the deadline; otherwise owner.get()
    // could block forever. Its string then explains the failure.
    checked_p.set_value();
    FAIL() << owner.get();
  }
  const std::uint16_t port = port_f.get();
  auto from_host = tovi_testing::TwoDeviceNetns::in(net.host(), [port] { return tcp_connects("10.83.1.2", port); });
  const bool reached = from_host.get();
  // Must come before owner.get(), since the owner does not return until this is set.
  checked_p.set_value();
  EXPECT_EQ(owner.get(), "ok");
  EXPECT_FALSE(reached);
}

#endif  // _WIN32
