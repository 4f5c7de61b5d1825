// Address text, sockets without waiting, the discovery UDP socket, and serial ports (on a
// pseudo-terminal), through the platform layer. Traffic stays on 127.0.0.1.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <thread>

#include "tovi_core/platform/net.hpp"
#include "tovi_core/platform/serial.hpp"
#include "tovi_testing/pty.hpp"

namespace platform = tovi_core::platform;
using namespace std::chrono_literals;

namespace {

TEST(AddressText, StrictIpv4AndIpv6) {
  struct Case {
    std::string text;
    std::optional<std::string> v4;
  } v4[] = {{"127.0.0.1", "127.0.0.1"}, {"255.255.255.255", "255.255.255.255"}, {"0.0.0.0", "0.0.0.0"},
            {"1.2.3", std::nullopt},    {"256.1.1.1", std::nullopt},           {"1.2.3.4 ", std::nullopt},
            {"", std::nullopt},         {"a.b.c.d", std::nullopt},             {"::1", std::nullopt},
            {std::string("1.2.3.4\0junk", 12), "1.2.3.4"}};
  for (const Case& c : v4) {
    const auto a = platform::parse_ipv4(c.text);
    EXPECT_EQ(a.has_value(), c.v4.has_value()) << c.text;
    if (a && c.v4) {
      EXPECT_EQ(a->to_string(), *c.v4);
    }
  }
  struct Case6 {
    std::string text;
    std::optional<std::string> canonical;
  } v6[] = {{"::1", "::1"},
            {"0:0:0:0:0:0:0:1", "::1"},
            {"FF02::1", "ff02::1"},
            {"fe80::1%lo", std::nullopt},
            {"1.2.3.4", std::nullopt},
            {":::", std::nullopt}};
  for (const Case6& c : v6) {
    const auto a = platform::parse_ipv6(c.text);
    EXPECT_EQ(a.has_value(), c.canonical.has_value()) << c.text;
    if (a && c.canonical) {
      EXPECT_EQ(platform::ipv6_to_string(*a), *c.canonical);
    }
  }
}

// The discovery socket: bound to an ephemeral loopback port, a datagram to itself arrives with
// the sender's endpoint, an empty queue reports would_block, and a wait ends at its timeout.
TEST(UdpSocket, LoopbackRoundTripWaitsAndWouldBlock) {
  const platform::Ipv4Addr lo{{127, 0, 0, 1}};
  auto rx = platform::UdpSocket::bind({lo, 0});
  auto tx = platform::UdpSocket::bind({lo, 0});
  ASSERT_TRUE(rx.ok() && tx.ok());
  ASSERT_TRUE(tx->set_broadcast(true).ok());
  const auto rx_ep = rx->local_endpoint().value();
  const auto tx_ep = tx->local_endpoint().value();
  EXPECT_NE(rx_ep.port, 0);
  EXPECT_EQ(rx_ep.to_string(), "127.0.0.1:" + std::to_string(rx_ep.port));

  std::array<std::byte, 64> buf{};
  EXPECT_TRUE(rx->recv_from_nowait(buf).error().would_block());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rx->wait_readable(50).value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);

  const std::string msg = "DISCOVER";
  ASSERT_EQ(tx->send_to(std::as_bytes(std::span(msg)), rx_ep).value(), msg.size());
  ASSERT_TRUE(rx->wait_readable(2000).value());
  auto got = rx->recv_from_nowait(buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size, msg.size());
  EXPECT_EQ(got->from, tx_ep);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), got->size), msg);
}

// Non-blocking calls on Asio's own sockets, set up for them once: a gather send is one datagram,
// a receive of an empty queue is would_block, a short buffer takes the datagram's head; Asio's own
// blocking receive still waits on such a socket.
TEST(SocketNowait, GatherSendRecvAndWouldBlock) {
  asio::io_context io;
  asio::ip::udp::socket a(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  asio::ip::udp::socket b(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  a.connect(b.local_endpoint());
  b.connect(a.local_endpoint());
  ASSERT_TRUE(platform::set_socket_nonblocking(a.native_handle()).ok());
  ASSERT_TRUE(platform::set_socket_nonblocking(b.native_handle()).ok());
  ASSERT_TRUE(platform::set_receive_buffer(b.native_handle(), 1 << 20).ok());

  std::array<std::byte, 16> buf{};
  EXPECT_TRUE(platform::socket_recv_nowait(b.native_handle(), buf).error().would_block());
  EXPECT_FALSE(platform::socket_wait_readable(b.native_handle(), 20));

  const std::string p1 = "head-", p2 = "tail";
  const std::span<const std::byte> parts[] = {std::as_bytes(std::span(p1)), std::as_bytes(std::span(p2))};
  ASSERT_EQ(platform::socket_send_nowait(a.native_handle(), parts).value(), p1.size() + p2.size());
  ASSERT_TRUE(platform::socket_wait_readable(b.native_handle(), 2000));
  auto n = platform::socket_recv_nowait(b.native_handle(), buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "head-tail");

  const std::string big(40, 'z');
  ASSERT_TRUE(platform::socket_send_nowait(a.native_handle(), std::as_bytes(std::span(big))).ok());
  ASSERT_TRUE(platform::socket_wait_readable(b.native_handle(), 2000));
  EXPECT_EQ(platform::socket_recv_nowait(b.native_handle(), buf).value(), buf.size());
  EXPECT_TRUE(platform::socket_recv_nowait(b.native_handle(), buf).error().would_block());

  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)platform::socket_send_nowait(a.native_handle(), std::as_bytes(std::span(p2)));
  });
  std::array<char, 16> got{};
  EXPECT_EQ(b.receive(asio::buffer(got)), p2.size());
  late.join();
}

// A receive that waits, on an Asio socket set up as the link transport sets up its own: it
// waits for the socket's receive timeout and says would_block, takes a datagram that comes during
// its wait, and leaves the receives that do not wait as they were.
// A connected TCP socket read by receives that wait (a Zenoh link on its own thread): a shutdown
// from another thread ends the wait (at once on POSIX), and a full socket waits to be writable.
TEST(SocketRecvWait, AShutdownEndsAStreamReceiveThatWaits) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  asio::ip::tcp::socket a(io), b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  ASSERT_TRUE(platform::set_socket_nonblocking(a.native_handle()).ok());
  ASSERT_TRUE(platform::prepare_recv_wait(a.native_handle(), 1500).ok());

  // Fill the socket: the peer reads nothing, so a send soon would block and the wait times out.
  std::vector<std::byte> chunk(64 * 1024, std::byte{0x5a});
  bool full = false;
  for (int i = 0; i < 10000 && !full; ++i) {
    auto w = platform::socket_send_nowait(a.native_handle(), std::span<const std::byte>(chunk));
    full = !w && w.error().would_block();
  }
  ASSERT_TRUE(full);
  EXPECT_FALSE(platform::socket_wait_writable(a.native_handle(), 50));

  std::array<std::byte, 16> buf{};
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    platform::socket_shutdown(a.native_handle());
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto n = platform::socket_recv_wait(a.native_handle(), buf);
  const auto waited = std::chrono::steady_clock::now() - t0;
  closer.join();
#ifndef _WIN32
  EXPECT_LT(waited, 1s) << "the shutdown did not end the wait";
#else
  (void)waited;
#endif
  EXPECT_TRUE(!n || *n == 0);
  EXPECT_TRUE(platform::socket_wait_writable(a.native_handle(), 1000)) << "a shut socket reports its error at once";
}

TEST(SocketRecvWait, WaitsUpToTheReceiveTimeoutAndTakesWhatComes) {
  asio::io_context io;
  asio::ip::udp::socket a(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  asio::ip::udp::socket b(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  a.connect(b.local_endpoint());
  b.connect(a.local_endpoint());
  // As the link transport sets up its socket: the calls that must not wait never do (on Windows
  // that is the socket's mode, which an asynchronous wait does not change).
  ASSERT_TRUE(platform::set_socket_nonblocking(b.native_handle()).ok());
  b.async_wait(asio::ip::udp::socket::wait_read, [](const std::error_code&) {});
  ASSERT_TRUE(platform::prepare_recv_wait(b.native_handle(), 60).ok());

  std::array<std::byte, 16> buf{};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::socket_recv_wait(b.native_handle(), buf).error().would_block());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_TRUE(platform::socket_recv_nowait(b.native_handle(), buf).error().would_block());

  ASSERT_TRUE(platform::prepare_recv_wait(b.native_handle(), 2000).ok());
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    const std::string p = "late";
    (void)platform::socket_send_nowait(a.native_handle(), std::as_bytes(std::span(p)));
  });
  auto n = platform::socket_recv_wait(b.native_handle(), buf);
  later.join();
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "late");
  EXPECT_TRUE(platform::socket_recv_nowait(b.native_handle(), buf).error().would_block());
}

// A pseudo-terminal stands in for a USB port: an exclusive open locks out a second one, bytes
// go both ways within their timeouts, and a read with nothing to read gives 0 at its timeout.
TEST(SerialPort, ExclusiveOpenAndTimedIo) {
  if (!tovi_testing::Pty::available()) GTEST_SKIP() << tovi_testing::Pty::kNone;
  tovi_testing::Pty pty;
  const std::string name = pty.path();
  auto first = platform::open_serial_port(name, 115200, true);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  auto second = platform::open_serial_port(name, 115200, true);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().would_block() || second.error().code == EBUSY) << second.error().to_string();
  EXPECT_EQ(platform::open_serial_port(name, 12345, false).error().code, EINVAL);

  const std::string out = "\xA5" "frame";
  ASSERT_TRUE(platform::serial_write_all(*first, std::as_bytes(std::span(out)), 500).ok());
  EXPECT_TRUE(platform::serial_drain(*first).ok());
  std::uint8_t got[16] = {};
  long have = 0;
  for (int i = 0; i < 100 && have == 0; ++i) {
    have = pty.read(got);
    if (have == 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(have, static_cast<long>(out.size()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), out.size()), out);

  std::array<std::byte, 16> buf{};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::serial_read(*first, buf, 50).value(), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);
  ASSERT_TRUE(pty.write(std::span(reinterpret_cast<const std::uint8_t*>("reply"), 5)));
  std::size_t n = 0;
  for (int i = 0; i < 20 && n == 0; ++i) n = platform::serial_read(*first, buf, 50).value();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), n), "reply");

  platform::close_serial_port(*first);
  auto again = platform::open_serial_port(name, 115200, true);
  EXPECT_TRUE(again.ok());
  if (again) platform::close_serial_port(*again);
  EXPECT_FALSE(platform::open_serial_port("/nonexistent/tty", 115200, false).ok());
  EXPECT_TRUE(platform::list_serial_ports().ok());
}

}  // namespace
