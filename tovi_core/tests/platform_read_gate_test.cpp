// A receive in place on a socket an I/O context drives (socket_recv_within): what it takes, how
// long it waits, that a datagram coming as its time runs out is neither lost nor taken twice, and
// that the context hears nothing of it (on Windows the socket is tied to the context's completion
// port) and can still receive on the socket afterwards.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tovi_core/platform/net.hpp"
#include "tovi_core/platform/read_gate.hpp"

namespace platform = tovi_core::platform;
using tovi_core::Result;
using namespace std::chrono_literals;

namespace {

// Two connected sockets on 127.0.0.1 of one context; `b` set up as the link transport sets up its
// own (the calls that must not wait never do).
struct Pair {
  asio::io_context io;
  asio::ip::udp::socket a{io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  asio::ip::udp::socket b{io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  Pair() {
    a.connect(b.local_endpoint());
    b.connect(a.local_endpoint());
    EXPECT_TRUE(platform::set_socket_nonblocking(b.native_handle()).ok());
  }
  void send(const std::string& text) {
    ASSERT_TRUE(platform::socket_send_nowait(a.native_handle(), std::as_bytes(std::span(text))).ok());
  }
};

std::string text_of(const std::array<std::byte, 64>& buf, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(buf.data()), n);
}

}  // namespace

TEST(SocketRecvWithin, TakesWhatIsQueuedOrComesAndWaitsItsTimeOtherwise) {
  Pair p;
  std::array<std::byte, 64> buf{};
  const auto t0 = std::chrono::steady_clock::now();
  auto none = platform::socket_recv_within(p.b.native_handle(), buf, 60);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().would_block()) << none.error().to_string();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);

  p.send("queued");
  auto n = platform::socket_recv_within(p.b.native_handle(), buf, 2000);
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  EXPECT_EQ(text_of(buf, *n), "queued");

  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    p.send("late");
  });
  n = platform::socket_recv_within(p.b.native_handle(), buf, 5000);
  later.join();
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  EXPECT_EQ(text_of(buf, *n), "late");

  // A datagram longer than the buffer gives its head, and is gone.
  p.send(std::string(100, 'x'));
  n = platform::socket_recv_within(p.b.native_handle(), buf, 2000);
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  EXPECT_EQ(*n, buf.size());
  EXPECT_EQ(text_of(buf, *n), std::string(buf.size(), 'x'));
  EXPECT_TRUE(platform::socket_recv_nowait(p.b.native_handle(), buf).error().would_block());

  // The context heard of none of these receives, and still receives on the socket itself.
  EXPECT_EQ(p.io.poll(), 0u);
  p.io.restart();
  std::array<char, 64> got{};
  std::size_t got_n = 0;
  std::error_code got_ec = asio::error::would_block;
  p.b.async_receive(asio::buffer(got), [&](const std::error_code& ec, std::size_t k) {
    got_ec = ec;
    got_n = k;
  });
  p.send("context");
  p.io.run_for(5s);
  EXPECT_FALSE(got_ec) << got_ec.message();
  EXPECT_EQ(std::string(got.data(), got_n), "context");
}

// Receives with a timeout of 1 ms while datagrams come at their own pace: many waits run out as
// one arrives, and every datagram is still taken once, in order.
TEST(SocketRecvWithin, DatagramsArrivingAsWaitsRunOutAreTakenOnceInOrder) {
  constexpr int kDatagrams = 300;
  Pair p;
  std::thread sender([&] {
    for (int i = 0; i < kDatagrams; ++i) {
      p.send(std::to_string(i));
      if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(700 + 97 * (i % 7)));
    }
  });
  std::vector<int> seen;
  std::array<std::byte, 64> buf{};
  int timeouts = 0;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (seen.size() < static_cast<std::size_t>(kDatagrams) && std::chrono::steady_clock::now() < end) {
    auto n = platform::socket_recv_within(p.b.native_handle(), buf, 1);
    if (!n.ok()) {
      ASSERT_TRUE(n.error().would_block()) << n.error().to_string();
      ++timeouts;
      continue;
    }
    seen.push_back(std::stoi(text_of(buf, *n)));
  }
  sender.join();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kDatagrams)) << timeouts << " waits ran out";
  for (int i = 0; i < kDatagrams; ++i) ASSERT_EQ(seen[i], i) << "datagram " << i;
  EXPECT_TRUE(platform::socket_recv_nowait(p.b.native_handle(), buf).error().would_block());
  EXPECT_EQ(p.io.poll(), 0u);
}

// A datagram the peer's system refused (nothing listens on its port) is reported as refused by a
// receive in place, as by one that does not wait.
TEST(SocketRecvWithin, RefusalOfAnEarlierDatagramIsConnectionRefused) {
  asio::io_context io;
  asio::ip::udp::socket gone(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const auto port = gone.local_endpoint();
  gone.close();
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  s.connect(port);
  ASSERT_TRUE(platform::set_socket_nonblocking(s.native_handle()).ok());
  std::array<std::byte, 64> buf{};
  const std::string ping = "ping";
  Result<std::size_t, platform::IoError> r = std::size_t{0};
  for (int i = 0; i < 20 && (r.ok() || r.error().would_block()); ++i) {
    (void)platform::socket_send_nowait(s.native_handle(), std::as_bytes(std::span(ping)));
    r = platform::socket_recv_within(s.native_handle(), buf, 200);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ECONNREFUSED) << r.error().to_string();
}
