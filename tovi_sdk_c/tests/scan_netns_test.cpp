// Scanning through the C interface finds each device on each interface once: two simulated
// gloves, each behind its own veth pair in network namespaces this test makes. The scan runs in
// a child process started inside the host namespace, so every thread of the library (and every
// datagram it sends) stays there. Needs root; skipped with a message otherwise.
#ifndef _WIN32  // network namespaces are Linux's
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

#include <array>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "tovi/tovi.h"
#include "tovi_client/discovery/discovery.hpp"
#include "tovi_sim/sim_device.hpp"
#include "tovi_testing/netns.hpp"
#include "tovi_testing/temp_home.hpp"

namespace {

constexpr const char* kChildEnv = "TOVI_SCAN_NETNS_CHILD";

using Netns = tovi_testing::TwoDeviceNetns;

// A simulated glove answering discovery inside namespace `ns` (its sockets are made there).
std::unique_ptr<tovi_sim::SimDevice> sim_in(const std::string& ns, const std::string& serial) {
  return Netns::in(ns, [serial] {
           tovi_sim::SimConfig cfg;
           cfg.bind_ip = "0.0.0.0";
           cfg.udp_port = tovi_client::discovery::kDiscoveryPort;
           cfg.serial = serial;
           cfg.device_type = 1;
           auto s = std::make_unique<tovi_sim::SimDevice>(cfg);
           s->start();
           return s;
         })
      .get();
}

// The child's half: one line per device found, "<serial> <address> <type>".
TEST(ScanNetns, ChildScans) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs only as the scanning child of TwoDevicesEachOnce";
  ToviDiscoveredDevice* found = nullptr;
  size_t n = 0;
  ASSERT_EQ(tovi_scan_devices(nullptr, &found, &n), TOVI_OK) << tovi_last_error();
  for (size_t i = 0; i < n; ++i) {
    std::printf("FOUND %s %s %u\n", found[i].serial_number, found[i].address, found[i].device_type);
  }
  tovi_discovered_device_free(found, n);
}

#ifndef _WIN32  // POSIX only
TEST(ScanNetns, TwoDevicesEachOnce) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP() << "the parent's half";
  Netns net("tovi-cscan", 78);
  if (!net.skip_reason().empty()) GTEST_SKIP() << "network namespaces: " << net.skip_reason();
  tovi_testing::TempHome home;
  auto d1 = sim_in(net.dev(0), "CSCAN00000000001");
  auto d2 = sim_in(net.dev(1), "CSCAN00000000002");
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string cmd = "ip netns exec " + net.host() + " env " + kChildEnv + "=1 " + self +
                          " --gtest_filter=ScanNetns.ChildScans 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  const int rc = ::pclose(p);
  ASSERT_EQ(rc, 0) << out;
  auto count = [&](const std::string& s) {
    std::size_t n = 0;
    for (auto at = out.find(s); at != std::string::npos; at = out.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("FOUND CSCAN00000000001 10.78.1.2:50000 1\n"), 1u) << out;
  EXPECT_EQ(count("FOUND CSCAN00000000002 10.78.2.2:50000 1\n"), 1u) << out;
  EXPECT_EQ(count("FOUND "), 2u) << out;
}
#endif

}  // namespace
#endif
