// tovi-sim as the device a host meets: one host at a time, and no write to what the device only
// lets be read. Hosts reach the program (a process of its own) through the C interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "c_sim_fixture.hpp"
#include "tovi_client/message/wire.hpp"
#include "tovi_core/link/frame.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_testing/eventually.hpp"
#include "tovi_testing/udp_peer.hpp"

namespace {

using namespace std::chrono_literals;
using c_sim::connect_addr;
using c_sim::last_error;
using c_sim::unique;

constexpr const char* kSecondHost = "TOVI_SIM_PROGRAM_TEST_SECOND_HOST";

struct SimProgram {
  explicit SimProgram(const std::string& serial, std::vector<std::string> extra = {})
      : process(argv(serial, std::move(extra))) {
    if (auto a = process.line_starting("udp ")) address = *a;
  }
  static std::vector<std::string> argv(const std::string& serial, std::vector<std::string> extra) {
    std::vector<std::string> a{TOVI_SIM_EXE, "--glove", "--glove-identity", "--serial", serial, "--rate", "200"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  ~SimProgram() { process.stop(); }
  tovi_testing::ChildProcess process;
  std::string address;
};

void count_data(uint8_t event, const uint8_t*, size_t, uint64_t, uint64_t, void* user) {
  if (event == 0) static_cast<std::atomic<int>*>(user)->fetch_add(1);
}

ToviConnectOptions options() {
  ToviConnectOptions o = c_sim::streaming_options();
  o.max_retries = 2;
  return o;
}

struct Host {
  ToviDevice* dev = nullptr;
  ToviSubscription* sub = nullptr;
  std::atomic<int> samples{0};
  ~Host() {
    tovi_sub_close(sub);
    if (dev != nullptr) (void)tovi_dev_disconnect(dev);
    tovi_dev_release(dev);
  }
};

// The second host: another process, which connects as a host on another machine would, and
// subscribes when it is let in. It prints "second: <status> <last error>" and, let in, the
// samples it got in a second.
TEST(SimProgram, DISABLED_SecondHost) {
  const char* address = std::getenv(kSecondHost);
  ASSERT_NE(address, nullptr);
  const ToviConnectOptions o = options();
  Host h;
  const ToviStatus s = connect_addr(address, "second", &o, &h.dev);
  std::printf("second: %d %s\n", s, s == TOVI_OK ? "" : last_error().c_str());
  if (s == TOVI_OK && tovi_sub_open(h.dev, "glove/imu", count_data, &h.samples, &h.sub) == TOVI_OK) {
    std::this_thread::sleep_for(1s);
    std::printf("second samples: %d\n", h.samples.load());
  }
  std::fflush(stdout);
}

// A second host's connect is refused as a device that serves one session refuses it, and the
// first host's stream goes on; once the first host has disconnected, the next one is let in.
TEST(SimProgram, ASecondHostIsRefusedWhileTheFirstKeepsItsStream) {
  tovi_testing::TempHome home;
  SimProgram sim(unique("SIMSESS"));
  ASSERT_FALSE(sim.address.empty()) << "tovi-sim printed no address";
  const ToviConnectOptions o = options();
  Host first;
  ASSERT_EQ(connect_addr(sim.address, unique("first"), &o, &first.dev), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_sub_open(first.dev, "glove/imu", count_data, &first.samples, &first.sub), TOVI_OK) << last_error();
  ASSERT_TRUE(tovi_testing::eventually([&] { return first.samples.load() >= 20; }, 10s)) << first.samples.load();

  auto second_host = [&] {
    tovi_testing::ChildProcess second({tovi_testing::self_exe(), "--gtest_filter=SimProgram.DISABLED_SecondHost",
                                       "--gtest_also_run_disabled_tests"},
                                      {{kSecondHost, sim.address}});
    std::vector<std::string> lines;
    while (auto l = second.line_starting("second")) lines.push_back(*l);
    EXPECT_EQ(second.wait(), 0);
    return lines;
  };
  const auto refused = second_host();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], ": " + std::to_string(TOVI_ERR_INTERNAL) +
                            " Internal error: Protocol error: Device returned error: Session limit exceeded (0x000B)");

  // The first host's samples still arrive (200 a second), and its session still answers.
  const int before = first.samples.load();
  EXPECT_TRUE(tovi_testing::eventually([&] { return first.samples.load() >= before + 50; }, 10s))
      << before << " then " << first.samples.load();
  uint8_t* buf = nullptr;
  size_t len = 0;
  ASSERT_EQ(tovi_dev_get(first.dev, "serial_number", &buf, &len), TOVI_OK) << last_error();
  tovi_buffer_free(buf, len);

  // Its disconnect frees the device for the next host, which gets its stream.
  tovi_sub_close(first.sub);
  first.sub = nullptr;
  ASSERT_EQ(tovi_dev_disconnect(first.dev), TOVI_OK) << last_error();
  const auto let_in = second_host();
  ASSERT_EQ(let_in.size(), 2u);
  EXPECT_EQ(let_in[0], ": 0 ");
  EXPECT_GE(std::atoi(let_in[1].c_str() + std::strlen(" samples: ")), 20) << let_in[1];
}

// A host that goes without a word after its HELLO (it never sends a heartbeat, nor a
// disconnect) keeps the device only for the session timeout the HELLO reply names (3 heartbeats
// of 1 s) from its last frame: a host that asks before then is refused, the next one after it is
// let in and gets its own stream.
TEST(SimProgram, ASilentHostsSessionGoesToTheNextHost) {
  tovi_testing::TempHome home;
  SimProgram sim(unique("SIMLAPSE"));
  ASSERT_FALSE(sim.address.empty()) << "tovi-sim printed no address";
  const auto port = static_cast<std::uint16_t>(std::stoul(sim.address.substr(sim.address.rfind(':') + 1)));
  tovi_testing::UdpPeer silent;
  auto hello = tovi_client::message::build_hello(1000, 3);
  ASSERT_TRUE(hello.ok());
  std::array<std::uint8_t, tovi_core::link::kMaxFrameLen> frame{};
  const auto n = tovi_core::link::write_link_frame(*hello, frame);
  ASSERT_TRUE(n.ok());
  const auto sent_at = std::chrono::steady_clock::now();
  silent.send_to(std::span<const std::uint8_t>(frame.data(), *n),
                 asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port));
  const auto reply = silent.recv(5s);
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->size(), 20u);
  const auto head = tovi_core::link::decode_link_header(*reply);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->msg_type, tovi_core::link::msg::HELLO_RESP);
  EXPECT_EQ((*reply)[18] | ((*reply)[19] << 8), 0);  // the reply's status: the session is the silent host's

  const ToviConnectOptions o = options();
  Host next;
  ToviStatus s = connect_addr(sim.address, unique("next"), &o, &next.dev);
  // The device heard the silent host no earlier than it sent: an answer before 3 s from then came
  // from inside the session timeout.
  if (std::chrono::steady_clock::now() - sent_at < 3s) {
    EXPECT_EQ(s, TOVI_ERR_INTERNAL) << last_error();
    EXPECT_NE(last_error().find("Session limit exceeded"), std::string::npos) << last_error();
  }
  ASSERT_TRUE(tovi_testing::eventually(
      [&] { return s == TOVI_OK || (s = connect_addr(sim.address, unique("next"), &o, &next.dev)) == TOVI_OK; }, 15s))
      << last_error();
  EXPECT_GE(std::chrono::steady_clock::now() - sent_at, 3s);
  ASSERT_EQ(tovi_sub_open(next.dev, "glove/imu", count_data, &next.samples, &next.sub), TOVI_OK) << last_error();
  EXPECT_TRUE(tovi_testing::eventually([&] { return next.samples.load() >= 50; }, 10s)) << next.samples.load();
}

std::vector<uint8_t> get(const ToviDevice* dev, const std::string& path) {
  uint8_t* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(tovi_dev_get(dev, path.c_str(), &buf, &len), TOVI_OK) << path << ": " << last_error();
  std::vector<uint8_t> out(buf, buf + len);
  tovi_buffer_free(buf, len);
  return out;
}

// Every parameter the device lists with can_set 0 refuses a write as the device does (access
// denied, naming the path) and keeps its value; a writable one takes the bytes.
TEST(SimProgram, AReadOnlyParameterRefusesAWriteAndKeepsItsValue) {
  tovi_testing::TempHome home;
  SimProgram sim(unique("SIMRO"));
  ASSERT_FALSE(sim.address.empty()) << "tovi-sim printed no address";
  const ToviConnectOptions o = options();
  Host h;
  ASSERT_EQ(connect_addr(sim.address, unique("ro"), &o, &h.dev), TOVI_OK) << last_error();
  ToviParamInfo* params = nullptr;
  size_t count = 0;
  ASSERT_EQ(tovi_dev_list_params(h.dev, &params, &count), TOVI_OK) << last_error();
  std::vector<std::string> read_only, writable;
  for (size_t i = 0; i < count; ++i) {
    if (params[i].can_get == 1 && params[i].can_set == 0) read_only.emplace_back(params[i].path);
    if (params[i].can_get == 1 && params[i].can_set == 1) writable.emplace_back(params[i].path);
  }
  tovi_param_array_free(params, count);
  std::sort(read_only.begin(), read_only.end());
  EXPECT_EQ(read_only, (std::vector<std::string>{"firmware_version", "glove/info/serial", "handedness", "hw_version",
                                                 "serial_number"}));

  const std::vector<uint8_t> junk{0x05, 'j', 'u', 'n', 'k', '!'};
  for (const auto& path : read_only) {
    const auto before = get(h.dev, path);
    EXPECT_EQ(tovi_dev_set(h.dev, path.c_str(), junk.data(), junk.size()), TOVI_ERR_UNSUPPORTED) << path;
    EXPECT_EQ(last_error(), "Access denied for '" + path + "': resource does not support SET operation");
    EXPECT_EQ(get(h.dev, path), before) << path;
  }
  // The device's own writable parameters (the list also holds the SDK's, kept on the host).
  for (const std::string path : {"glove/settings/gain", "glove/settings/name"}) {
    EXPECT_NE(std::find(writable.begin(), writable.end(), path), writable.end()) << path;
    const std::vector<uint8_t> value = path == "glove/settings/gain" ? std::vector<uint8_t>{0x2a} : junk;
    ASSERT_EQ(tovi_dev_set(h.dev, path.c_str(), value.data(), value.size()), TOVI_OK) << path << ": " << last_error();
    EXPECT_EQ(get(h.dev, path), value) << path;
  }
}

// tovi-sim bound to the IPv6 loopback address (as "::1" or "[::1]") names itself "[::1]:PORT", and
// a host reaches it there through the C interface: its GET and its stream go over IPv6.
class SimProgramIpv6 : public ::testing::TestWithParam<const char*> {};

TEST_P(SimProgramIpv6, AHostReachesTheDeviceOverIpv6) {
  if (auto why = tovi_testing::no_ipv6_loopback()) GTEST_SKIP() << *why;
  tovi_testing::TempHome home;
  const std::string serial = unique("SIMV6");
  SimProgram sim(serial, {"--bind", GetParam()});
  ASSERT_EQ(sim.address.rfind("[::1]:", 0), 0u) << "tovi-sim printed \"" << sim.address << "\"";
  const ToviConnectOptions o = options();
  Host h;
  ASSERT_EQ(connect_addr(sim.address, unique("v6"), &o, &h.dev), TOVI_OK) << last_error();
  std::vector<uint8_t> expected{static_cast<uint8_t>(serial.size())};
  expected.insert(expected.end(), serial.begin(), serial.end());
  EXPECT_EQ(get(h.dev, "serial_number"), expected);
  ASSERT_EQ(tovi_sub_open(h.dev, "glove/imu", count_data, &h.samples, &h.sub), TOVI_OK) << last_error();
  EXPECT_TRUE(tovi_testing::eventually([&] { return h.samples.load() >= 20; }, 10s)) << h.samples.load();
}

INSTANTIATE_TEST_SUITE_P(BindForms, SimProgramIpv6, ::testing::Values("::1", "[::1]"));

}  // namespace
