#pragma once
// A hand-driven Zenoh node on a TCP socket, for tests that need exact bytes on the wire: it runs
// the Init/Open exchange itself and reads and writes whole batches.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovi_client/zenoh/codec.hpp"

namespace zenoh_test {

using namespace tovi_client::zenoh;
using namespace std::chrono_literals;

inline uint16_t port_of(const std::string& ep) { return static_cast<uint16_t>(std::stoi(ep.substr(ep.rfind(':') + 1))); }

class Raw {
 public:
  explicit Raw(uint16_t port, const char* source = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
      sockaddr_in s{};
      s.sin_family = AF_INET;
      inet_pton(AF_INET, source, &s.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) throw std::runtime_error("bind");
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~Raw() { close(fd_); }
  void send_raw(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  void send_batch(const Bytes& body, size_t claimed_len = SIZE_MAX) {
    const size_t n = claimed_len == SIZE_MAX ? body.size() : claimed_len;
    Bytes b{static_cast<uint8_t>(n & 0xff), static_cast<uint8_t>(n >> 8)};
    b.insert(b.end(), body.begin(), body.end());
    send_raw(b);
  }
  bool read_exact(uint8_t* p, size_t n, std::chrono::milliseconds t) {
    while (n > 0) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, static_cast<int>(t.count())) <= 0) return false;
      const ssize_t r = recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  std::optional<Bytes> recv_batch(std::chrono::milliseconds t = 2s) {
    uint8_t h[2];
    if (!read_exact(h, 2, t)) return std::nullopt;
    Bytes b(h[0] | (h[1] << 8));
    if (!read_exact(b.data(), b.size(), t)) return std::nullopt;
    return b;
  }
  // True when the peer closes the connection within `t` (anything sent before,
  // such as a Close message, is read and ignored).
  bool closed_within(std::chrono::milliseconds t) {
    const auto deadline = std::chrono::steady_clock::now() + t;
    uint8_t buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, 50) <= 0) continue;
      const ssize_t r = recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) return true;
    }
    return false;
  }
  // Every network message that arrives within `t`.
  std::vector<NetworkMessage> network_within(std::chrono::milliseconds t) {
    std::vector<NetworkMessage> out;
    const auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
      auto b = recv_batch(std::chrono::milliseconds(50));
      if (!b) continue;
      for (auto& m : decode_batch(*b))
        for (auto& n : m.messages) out.push_back(std::move(n));
    }
    return out;
  }
  void handshake(uint16_t batch = 1024, uint64_t lease_ms = 10000, WhatAmI whatami = WhatAmI::Client) {
    InitMsg syn;
    syn.whatami = whatami;
    syn.zid = ZenohId::random();
    syn.batch_size = batch;
    Bytes b;
    Writer w(b);
    encode(w, syn);
    send_batch(b);
    auto ack = recv_batch();
    ASSERT_TRUE(ack);
    auto m = decode_batch(*ack);
    ASSERT_EQ(m.size(), 1u);
    auto& ia = std::get<InitMsg>(m[0].msg);
    ASSERT_TRUE(ia.ack);
    EXPECT_EQ(ia.batch_size, batch);
    OpenMsg open;
    open.lease_ms = lease_ms;
    open.initial_sn = 0;
    open.cookie = ia.cookie;
    b.clear();
    encode(w, open);
    send_batch(b);
    auto oack = recv_batch();
    ASSERT_TRUE(oack);
    auto om = decode_batch(*oack);
    ASSERT_TRUE(std::get<OpenMsg>(om.at(0).msg).ack);
  }

 private:
  int fd_;
};

inline Bytes frame_with(uint64_t sn, const NetworkMessage& m) {
  Bytes b;
  Writer w(b);
  encode(w, FrameHeader{true, sn});
  encode(w, m);
  return b;
}

}  // namespace zenoh_test
