#pragma once
// A scripted UDP peer on 127.0.0.1 for tests that need exact datagrams on the wire (Asio, so
// the same code runs on every system).
//
//   tovi_testing::UdpPeer peer;                       // bound to 127.0.0.1:<free port>
//   auto got = peer.recv(500ms);                      // one datagram, none after the time
//   auto all = peer.collect(300ms);                   // every datagram within the time
//   peer.reply(bytes);                                // to the sender of the last one received
//   tovi_testing::UdpPeer v6(asio::ip::address_v6::loopback());  // on [::1]:<free port>
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovi_testing {

class UdpPeer {
 public:
  UdpPeer() : UdpPeer(asio::ip::address_v4::loopback()) {}
  // Bound to `at` on a free port; throws asio::system_error when it cannot be.
  explicit UdpPeer(const asio::ip::address& at) : sock_(io_, asio::ip::udp::endpoint(at, 0)) {}
  std::uint16_t port() const { return sock_.local_endpoint().port(); }
  asio::ip::udp::endpoint endpoint() const { return sock_.local_endpoint(); }
  // The sender of the last datagram received.
  const asio::ip::udp::endpoint& last() const { return last_; }

  // One datagram arriving within `t`.
  std::optional<std::vector<std::uint8_t>> recv(std::chrono::milliseconds t) {
    std::vector<std::uint8_t> b(65536);
    std::optional<std::size_t> got;
    asio::ip::udp::endpoint from;
    sock_.async_receive_from(asio::buffer(b), from, [&](const asio::error_code& ec, std::size_t n) {
      if (!ec) got = n;
    });
    io_.restart();
    io_.run_for(t);
    if (!io_.stopped()) {
      sock_.cancel();
      io_.restart();
      io_.run();
    }
    if (!got) return std::nullopt;
    last_ = from;
    b.resize(*got);
    return b;
  }
  // Every datagram received within `t`.
  std::vector<std::vector<std::uint8_t>> collect(std::chrono::milliseconds t) {
    std::vector<std::vector<std::uint8_t>> out;
    const auto end = std::chrono::steady_clock::now() + t;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto b = recv(left);
      if (!b) break;
      out.push_back(std::move(*b));
    }
    return out;
  }
  void send_to(std::span<const std::uint8_t> b, const asio::ip::udp::endpoint& to) {
    asio::error_code ec;
    sock_.send_to(asio::buffer(b.data(), b.size()), to, 0, ec);
  }
  void reply(std::span<const std::uint8_t> b) { send_to(b, last_); }

 private:
  asio::io_context io_;
  asio::ip::udp::socket sock_;
  asio::ip::udp::endpoint last_;
};

// Why this machine has no IPv6 on loopback (no UDP socket binds [::1]); none when it has.
inline std::optional<std::string> no_ipv6_loopback() {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  asio::error_code ec;
  s.open(asio::ip::udp::v6(), ec);
  if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  if (!ec) return std::nullopt;
  return "no IPv6 on loopback: a UDP socket does not bind [::1] (" + ec.message() + ")";
}

}  // namespace tovi_testing
