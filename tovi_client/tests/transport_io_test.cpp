// UDP and USB transports over real loopback sockets and a pseudo-terminal.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tovi_client/message/wire.hpp"
#include "tovi_client/transport/transport.hpp"
#include "tovi_client/transport/usb.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_testing/pty.hpp"
#include "tovi_testing/udp_peer.hpp"

namespace tlink = tovi_core::link;
namespace rt = tovi_core::rt;
using namespace tovi_client::transport;
using namespace std::chrono_literals;

namespace {

struct UdpPeer : tovi_testing::UdpPeer {
  explicit UdpPeer(const asio::ip::address& at = asio::ip::address_v4::loopback())
      : tovi_testing::UdpPeer(at), at_(at) {}
  void send_to(std::uint16_t p, std::span<const std::uint8_t> b) {
    tovi_testing::UdpPeer::send_to(b, asio::ip::udp::endpoint(at_, p));
  }
  asio::ip::address at_;
};

std::vector<std::uint8_t> frame(std::uint32_t seq, std::size_t len = 8) {
  tlink::LinkFrame<> f;
  f.header = tovi_client::message::make_header(tlink::msg::GET_RESP, 1, seq);
  std::vector<std::uint8_t> p(len, 0xAB);
  EXPECT_TRUE(f.set_payload(p).ok());
  std::vector<std::uint8_t> out(tlink::kMaxFrameLen);
  out.resize(tlink::write_link_frame(f, out).value());
  return out;
}

}  // namespace

TEST(UdpTransport, SendRecvAndForeignSendersIgnored) {
  auto runtime = rt::Runtime::multi_thread("udp-test", 2);
  UdpPeer device, stranger;
  auto t = open_udp_transport("127.0.0.1:" + std::to_string(device.port()), std::nullopt);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  UdpTransport& u = *t.value();
  EXPECT_EQ(u.peer().address, "127.0.0.1:" + std::to_string(device.port()));
  EXPECT_EQ(u.peer().kind, tovi_client::TransportKind::Udp);

  auto f = frame(5);
  ASSERT_TRUE(runtime.block_on(u.send(f)).ok());
  const auto got = device.recv(2s);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), f.size());
  const std::uint16_t client_port = device.last().port();
  EXPECT_EQ(client_port, u.local_port());

  stranger.send_to(client_port, frame(666));
  device.send_to(client_port, frame(7));
  std::vector<std::uint8_t> buf(1500);
  auto r = runtime.block_on(u.recv(buf));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(tlink::decode_link_header(std::span(buf).first(*r)).value().seq, 7u);
}

// "[v6]:port" is reached over IPv6 (a socket of the peer's family): the peer keeps its bracketed
// text, and a datagram from another sender on ::1 is still not taken for the peer's.
TEST(UdpTransport, ABracketedAddressIsReachedOverIpv6) {
  if (auto why = tovi_testing::no_ipv6_loopback()) GTEST_SKIP() << *why;
  auto runtime = rt::Runtime::multi_thread("udp-test", 2);
  UdpPeer device(asio::ip::address_v6::loopback()), stranger(asio::ip::address_v6::loopback());
  const std::string address = "[::1]:" + std::to_string(device.port());
  auto t = open_udp_transport(address, std::nullopt);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  UdpTransport& u = *t.value();
  EXPECT_EQ(u.peer().address, address);

  ASSERT_TRUE(runtime.block_on(u.send(frame(5))).ok());
  ASSERT_TRUE(device.recv(2s));
  EXPECT_TRUE(device.last().address().is_v6());
  EXPECT_EQ(device.last().port(), u.local_port());

  stranger.send_to(u.local_port(), frame(666));
  device.send_to(u.local_port(), frame(7));
  std::vector<std::uint8_t> buf(1500);
  auto r = runtime.block_on(u.recv(buf));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(tlink::decode_link_header(std::span(buf).first(*r)).value().seq, 7u);

  // A local address of the other family cannot send there.
  auto mixed = open_udp_transport(address, std::string("127.0.0.1"));
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().to_string(), "Invalid address: local address \"127.0.0.1\" is of another IP family than the "
                                       "device address \"" + address + "\"");
}

TEST(UdpTransport, AbandonedRecvLosesNothing) {
  auto runtime = rt::Runtime::multi_thread("udp-test", 2);
  UdpPeer device;
  auto t = open_udp_transport("127.0.0.1:" + std::to_string(device.port()), std::nullopt);
  ASSERT_TRUE(t.ok());
  UdpTransport& u = *t.value();
  ASSERT_TRUE(runtime.block_on(u.send(frame(1))).ok());
  ASSERT_TRUE(device.recv(2s));
  std::vector<std::uint8_t> buf(1500);
  // The receive loses the race against a short sleep, then the datagram arrives.
  auto raced = runtime.block_on([&]() -> rt::Task<std::size_t> {
    auto w = co_await rt::select(u.recv(buf), rt::sleep(20ms));
    co_return w.index();
  }());
  EXPECT_EQ(raced, 1u);
  device.send_to(device.last().port(), frame(2));
  std::this_thread::sleep_for(20ms);
  auto r = runtime.block_on(u.recv(buf));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(tlink::decode_link_header(std::span(buf).first(*r)).value().seq, 2u);
}

// A device that went away (its port closed) answers a datagram with a refusal that the next send
// reports: that send ends with the error, every time it happens, and the transport sends on.
TEST(UdpTransport, ASendThePeerRefusedEndsWithItsError) {
  auto runtime = rt::Runtime::multi_thread("udp-test", 2);
  std::uint16_t port = 0;
  {
    UdpPeer gone;
    port = gone.port();
  }
  auto t = open_udp_transport("127.0.0.1:" + std::to_string(port), std::nullopt);
  ASSERT_TRUE(t.ok());
  UdpTransport& u = *t.value();
  int refused = 0, sent = 0;
  for (std::uint32_t i = 0; i < 40 && refused < 5; ++i) {
    // As the message actor sends: from inside a task, awaiting the send.
    const auto f = frame(i);
    auto r = runtime.block_on([&]() -> rt::Task<TResult<void>> {
      auto send = u.send(f);
      co_return co_await std::move(send);
    }());
    if (r.ok()) {
      ++sent;
    } else {
      ++refused;
      EXPECT_EQ(r.error().kind, tovi_client::TransportError::Kind::Io);
      EXPECT_FALSE(r.error().text.empty());
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_GE(refused, 1);
  EXPECT_GE(sent, 1);
}

TEST(UdpTransport, UnresolvableAddresses) {
  auto a = open_udp_transport("no-port-here", std::nullopt);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().to_string(), "IO error: could not resolve to any address");
  EXPECT_FALSE(open_udp_transport("127.0.0.1:9", std::string("not-an-ip")).ok());
}

TEST(UdpTransport, APortIsOneTo65535InDecimalDigitsOnly) {
  struct Case {
    const char* address;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"127.0.0.1:1", 1},        {"127.0.0.1:65535", 65535}, {"127.0.0.1:7447", 7447}, {"[::1]:80", 80},
      {"localhost:080", 80},     {"127.0.0.1:", std::nullopt}, {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:00", std::nullopt}, {"127.0.0.1:65536", std::nullopt}, {"127.0.0.1:99999", std::nullopt},
      {"127.0.0.1:165535", std::nullopt}, {"127.0.0.1:18446744073709551617", std::nullopt},
      {"127.0.0.1:+80", std::nullopt}, {"127.0.0.1:-80", std::nullopt}, {"127.0.0.1:80a", std::nullopt},
      {"127.0.0.1: 80", std::nullopt}, {"127.0.0.1:80 ", std::nullopt}, {"127.0.0.1:0x50", std::nullopt},
      {"no-port-here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(device_port(c.address), c.port) << c.address;
}

// Two addresses name one device when their ports are equal and their hosts are the same IP (in
// any of its texts) or the same name but for case; nothing is resolved.
TEST(UdpTransport, SameDeviceAddressComparesHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"127.0.0.1:7000", "127.0.0.1:7000", true},   {"127.0.0.1:7000", "127.0.0.1:07000", true},
      {"127.0.0.1:7000", "127.0.0.1:7001", false},  {"127.0.0.1:7000", "127.0.0.2:7000", false},
      {"[::1]:7000", "[0:0::1]:7000", true},        {"[::1]:7000", "[::1]:7001", false},
      {"[::1]:7000", "127.0.0.1:7000", false},      {"[::1]:7000", "[::2]:7000", false},
      {"Glove.local:7000", "glove.LOCAL:7000", true}, {"glove.local:7000", "glove2.local:7000", false},
      {"localhost:7000", "127.0.0.1:7000", false},  {"zenoh://SN1", "zenoh://SN1", true},
      {"zenoh://SN1", "zenoh://SN2", false},        {"127.0.0.1:", "127.0.0.1:0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_device_address(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(same_device_address(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

// The system's resolver takes a port modulo 65536: an open to the device's port plus 65536 would
// reach the device. It is refused by name instead.
TEST(UdpTransport, APortOutOfRangeIsRefusedNotWrapped) {
  auto runtime = rt::Runtime::multi_thread("udp-test", 2);
  UdpPeer device;
  const std::string port = std::to_string(device.port());
  ASSERT_TRUE(open_udp_transport("127.0.0.1:" + port, std::nullopt).ok());
  for (const std::string& wrapped : {std::to_string(device.port() + 65536u), std::to_string(device.port() + 131072u),
                                    std::string("0"), std::string("")}) {
    auto t = open_udp_transport("127.0.0.1:" + wrapped, std::nullopt);
    ASSERT_FALSE(t.ok()) << wrapped;
    EXPECT_EQ(t.error().to_string(),
              "Invalid address: port \"" + wrapped + "\" of \"127.0.0.1:" + wrapped + "\" is not a number from 1 to 65535");
  }
}

TEST(UsbTransport, FramesAfterNoiseSplitReadsAndTimeouts) {
  if (!tovi_testing::Pty::available()) GTEST_SKIP() << tovi_testing::Pty::kNone;
  auto runtime = rt::Runtime::multi_thread("usb-test", 2);
  tovi_testing::Pty pty;
  auto t = open_usb_transport(pty.path());
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  UsbTransport& u = *t.value();
  EXPECT_EQ(u.peer().kind, tovi_client::TransportKind::Usb);
  EXPECT_FALSE(u.peer().serial_number.has_value());
  std::vector<std::uint8_t> buf(1500);

  // Noise and a false magic byte before the frame, then two frames in one write.
  std::vector<std::uint8_t> bytes{0x00, 0x00, 0x57, 0x20, 0x11};
  for (auto s : {1u, 2u}) {
    auto f = frame(s);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  pty.write(bytes);
  for (std::uint32_t want : {1u, 2u}) {
    auto r = runtime.block_on(u.recv(buf));
    ASSERT_TRUE(r.ok());
    ASSERT_GT(*r, 0u);
    EXPECT_EQ(tlink::decode_link_header(std::span(buf).first(*r)).value().seq, want);
  }
  // Nothing: 0 after about 100 ms.
  const auto t0 = std::chrono::steady_clock::now();
  auto none = runtime.block_on(u.recv(buf));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);

  // Split 60 ms apart, within the read timeout (a long one here, so that a busy machine's late
  // writer stays inside it): one recv returns it.
  u.set_read_timeout(10s);
  auto f3 = frame(3, 300);
  pty.write(std::span(f3).first(100));
  std::thread w([&] {
    std::this_thread::sleep_for(60ms);
    pty.write(std::span(f3).subspan(100));
  });
  auto r3 = runtime.block_on(u.recv(buf));
  w.join();
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(*r3, f3.size());

  // The second half only after a recv's timeout: that recv gives 0, the next the frame.
  u.set_read_timeout(tovi_client::transport::kUsbReadTimeout);
  auto f4 = frame(4, 300);
  pty.write(std::span(f4).first(100));
  auto first = runtime.block_on(u.recv(buf));
  pty.write(std::span(f4).subspan(100));
  u.set_read_timeout(10s);
  auto second = runtime.block_on(u.recv(buf));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, 0u);
  EXPECT_EQ(*second, f4.size());

  // Sending reaches the other end.
  auto out = frame(9);
  ASSERT_TRUE(runtime.block_on(u.send(out)).ok());
  std::vector<std::uint8_t> got(out.size());
  std::size_t have = 0;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (have < got.size() && std::chrono::steady_clock::now() < give_up) {
    const auto n = pty.read(std::span(got).subspan(have));
    if (n > 0) have += static_cast<std::size_t>(n);
    else std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(got, out);
}

TEST(UsbTransport, OpenIsExclusiveAndFailuresAreIo) {
  if (!tovi_testing::Pty::available()) GTEST_SKIP() << tovi_testing::Pty::kNone;
  tovi_testing::Pty pty;
  auto a = open_usb_transport(pty.path());
  ASSERT_TRUE(a.ok());
  auto b = open_usb_transport(pty.path());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind, tovi_client::TransportError::Kind::Io);
  auto c = open_usb_transport("/dev/does-not-exist-tovi");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().to_string(), "IO error: No such file or directory (os error 2)");
}
