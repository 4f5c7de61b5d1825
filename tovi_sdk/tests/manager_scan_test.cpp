// The manager's aggregate scan and the scan cache. The broadcast scan runs in a network namespace
// this test makes for itself (as root): the test runs itself again inside it, where two simulated
// devices answer on the namespace's own loopback interface.
#ifndef _WIN32  // network namespaces
#ifndef _WIN32
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdlib>

#include "manager_fixture.hpp"
#include "tovi_sim/zenoh_sim.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_core/platform/system.hpp"

namespace mgr_test {
namespace {

constexpr const char* kChildEnv = "TOVI_MANAGER_SCAN_NETNS_CHILD";
constexpr std::uint16_t kDiscoveryPort = 47811;

struct ScanTest : ::testing::Test {
  tovi_testing::TempHome home;
};

TEST_F(ScanTest, AScanThatFindsNothingEmptiesTheCache) {
  auto& m = SdkManager::global();
  link_discovery_off();
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  auto r = m.scan(tovi_sdk::manager::kAllDeviceTypes);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(m.scan_cache().empty());
  EXPECT_TRUE(logs.contains("INFO tovi_sdk::manager: scan complete: no devices found"));
  EXPECT_TRUE(m.scan_cpp_native()->empty());
}

bool bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

void scan_inside_namespace() {
  ASSERT_TRUE(bring_loopback_up());
  auto on_shared_port = [](tovi_sim::SimConfig& c) {
    c.discover_port = kDiscoveryPort;
    c.discover_bind_ip = "0.0.0.0";
  };
  tovi_sim::ManagerGloveOptions hand;
  hand.device_type = 2;
  GloveSim glove({}, on_shared_port);
  // On the Zenoh port, with old firmware: the scan reports it as a Zenoh device at a plain address.
  GloveSim hand2(hand, [&](tovi_sim::SimConfig& c) {
    on_shared_port(c);
    c.udp_port = 7447;
  });

  auto& m = SdkManager::global();
  tovi_client::discovery::DiscoverySettings s;
  s.usb = false;
  s.broadcast_address = "127.255.255.255";
  s.port = kDiscoveryPort;
  s.udp_window = std::chrono::milliseconds(300);
  s.list_interfaces = [] {
    std::vector<tovi_client::discovery::LocalInterface> lo{tovi_client::discovery::LocalInterface{"lo", "127.0.0.1"}};
    return std::optional(std::move(lo));
  };
  m.set_discovery_settings(s);

  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  auto all = m.scan(tovi_sdk::manager::kAllDeviceTypes);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE(logs.contains("INFO tovi_sdk::manager: scan complete: 2 device(s) total (Udp: 2)"));

  auto hands = m.scan(2);
  ASSERT_TRUE(hands);
  ASSERT_EQ(hands->size(), 1u);
  EXPECT_EQ(hands->front().serial_number, hand2.serial);
  EXPECT_EQ(hands->front().kind, tovi_client::TransportKind::Zenoh);
  EXPECT_EQ(m.scan_cache().size(), 2u);

  // The Zenoh address is in the cache: no further scan, and the client's Zenoh connect reaches the
  // device, which also speaks Zenoh on TCP port 7447. (Were nothing to answer there, the connect
  // would retry the capability summary for its whole 15 s budget.)
  tovi_core::platform::set_env_var("TOVI_ZENOH_PROTO", "tcp");
  tovi_sim::ZenohSimConfig zcfg;
  zcfg.serial = hand2.serial;
  zcfg.listen = "tcp/127.0.0.1:7447";
  zcfg.resources = {{"imu", {1, 2}}};
  tovi_sim::ZenohSim zenoh_side(zcfg);
  const auto scans = logs.count_containing("scan complete:");
  auto z = m.connect(tovi_sdk::manager::ByAddress{"127.0.0.1:7447"}, unique("zaddr"), quick_options());
  ASSERT_TRUE(z) << z.error().to_string();
  EXPECT_TRUE(logs.contains("INFO tovi_client::manager: Device connect: router role"));
  EXPECT_FALSE(zenoh_side.queries_on("@capability").empty());
  EXPECT_EQ(logs.count_containing("scan complete:"), scans);
  EXPECT_TRUE(z->disconnect());

  // A serial number the scan found is connected from the cache.
  auto dev = m.connect(tovi_sdk::manager::BySerial{glove.serial}, unique("bysn"), quick_options());
  ASSERT_TRUE(dev) << dev.error().to_string();
  EXPECT_EQ(dev->name(), glove.serial);
  EXPECT_TRUE(dev->disconnect());
}

#ifndef _WIN32  // POSIX only
TEST_F(ScanTest, TwoDevicesAnswerABroadcastInATestNamespace) {
  if (std::getenv(kChildEnv)) {
    scan_inside_namespace();
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "creating a network namespace needs root; the broadcast scan is not run";
  // The copy of this test program runs in the namespace from its start (unshare -n). The exit
  // status of `command` there; its output in `out`.
  const auto in_namespace = [](std::vector<std::string> command, std::string& out) {
    command.insert(command.begin(), {"/bin/sh", "-c", "exec unshare -n \"$@\"", "sh"});
    tovi_testing::ChildProcess p(std::move(command), {{kChildEnv, "1"}}, true);
    out = p.read_all();
    return p.wait();
  };
  std::string out;
  if (in_namespace({"true"}, out) != 0) GTEST_SKIP() << "no network namespace could be created here: " << out;
  const std::string filter = "--gtest_filter=ScanTest.TwoDevicesAnswerABroadcastInATestNamespace";
  EXPECT_EQ(in_namespace({tovi_testing::self_exe(), filter}, out), 0) << "the scan inside the namespace failed:\n" << out;
}
#endif

}  // namespace
}  // namespace mgr_test
#endif
