#pragma once
// A hand-driven Zenoh node on a TCP socket, for tests that need exact bytes on the wire: it runs
// the Init/Open exchange itself and reads and writes whole batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tovi_client/zenoh/codec.hpp"
#include "tovi_client/zenoh/session.hpp"
#include "tovi_core/log.hpp"

namespace zenoh_test {

using namespace tovi_client::zenoh;
using namespace std::chrono_literals;

// The lease a node asks for unless a test gives its own. It sends no keep-alives, and a session
// counts a lease from the last batch of the node it handled: on a busy machine (sanitizers,
// parallel tests) a session that works through thousands of a node's declarations, passing each on
// to its other links, may handle nothing of the node for longer than a usual lease while the rest
// waits in the socket, or after the last, and a 10 s lease would end the link for silence
// (the declarations not yet handled never reach the other links). An hour is past any test's run.
inline constexpr uint64_t kQuietLeaseMs = 3'600'000;

inline uint16_t port_of(const std::string& ep) { return static_cast<uint16_t>(std::stoi(ep.substr(ep.rfind(':') + 1))); }

class Raw {
 public:
  explicit Raw(uint16_t port, const char* source = nullptr) : sock_(io_) { connect(port, source); }
  // Not connected yet: its event loop's descriptors are made now, connect() takes one more.
  struct Deferred {};
  explicit Raw(Deferred) : sock_(io_) {}
  // receive_buffer: the socket's receive buffer (bytes; 0: the system's), set before it connects.
  void connect(uint16_t port, const char* source = nullptr, int receive_buffer = 0) {
    sock_.open(asio::ip::tcp::v4());
    if (receive_buffer > 0) sock_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    if (source) {
      asio::error_code ec;
      sock_.bind({asio::ip::make_address_v4(source), 0}, ec);
      if (ec) throw std::runtime_error("bind");
    }
    asio::error_code ec;
    sock_.connect({asio::ip::address_v4::loopback(), port}, ec);
    if (ec) throw std::runtime_error("connect");
    sock_.non_blocking(true);
  }
  void send_raw(const Bytes& b) {
    asio::error_code ec;
    const size_t sent = write_all(b, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(sent, b.size());
  }
  void send_batch(const Bytes& body, size_t claimed_len = SIZE_MAX) { send_raw(batch_of(body, claimed_len)); }
  // As send_batch, for a peer that may have closed the connection: false then.
  bool try_send_batch(const Bytes& body) {
    asio::error_code ec;
    write_all(batch_of(body), ec);
    return !ec;
  }
  // Up to n bytes arriving within `t`; 0 at the end of the stream or on an error, -1 when
  // nothing arrived in time.
  long read_some(uint8_t* p, size_t n, std::chrono::milliseconds t) {
    const auto deadline = std::chrono::steady_clock::now() + t;
    for (;;) {
      asio::error_code ec;
      const size_t r = sock_.read_some(asio::buffer(p, n), ec);
      if (!ec) return static_cast<long>(r);
      if (ec != asio::error::would_block) return 0;
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(1ms);
    }
  }
  bool read_exact(uint8_t* p, size_t n, std::chrono::milliseconds t) {
    while (n > 0) {
      const long r = read_some(p, n, t);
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
      const long r = read_some(buf, sizeof buf, 50ms);
      if (r == 0) return true;
    }
    return false;
  }
  // Reads whatever arrives until the stream ends, for up to `t`: how many bytes came, and how it
  // ended (asio::error::eof for an orderly end, connection_reset for an abortive one,
  // would_block when it had not ended in time).
  std::pair<size_t, asio::error_code> read_to_end(std::chrono::milliseconds t) {
    const auto deadline = std::chrono::steady_clock::now() + t;
    std::vector<uint8_t> buf(1 << 16);
    size_t total = 0;
    for (;;) {
      asio::error_code ec;
      const size_t r = sock_.read_some(asio::buffer(buf), ec);
      total += r;
      if (ec && ec != asio::error::would_block) return {total, ec};
      if (ec && std::chrono::steady_clock::now() >= deadline) return {total, ec};
      if (ec) std::this_thread::sleep_for(1ms);
    }
  }
  uint16_t local_port() const { return sock_.local_endpoint().port(); }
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
  void handshake(uint16_t batch = 1024, uint64_t lease_ms = kQuietLeaseMs, WhatAmI whatami = WhatAmI::Client) {
    InitMsg syn;
    syn.whatami = whatami;
    syn.zid = zid_ = ZenohId::random();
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
  // The id its handshake gave it.
  const ZenohId& zid() const { return zid_; }

 private:
  static Bytes batch_of(const Bytes& body, size_t claimed_len = SIZE_MAX) {
    const size_t n = claimed_len == SIZE_MAX ? body.size() : claimed_len;
    Bytes b{static_cast<uint8_t>(n & 0xff), static_cast<uint8_t>(n >> 8)};
    b.insert(b.end(), body.begin(), body.end());
    return b;
  }
  size_t write_all(const Bytes& b, asio::error_code& ec) {
    size_t sent = 0;
    while (sent < b.size() && !ec) {
      sent += sock_.write_some(asio::buffer(b.data() + sent, b.size() - sent), ec);
      if (ec == asio::error::would_block) {
        ec.clear();
        std::this_thread::sleep_for(1ms);
      }
    }
    return sent;
  }
  ZenohId zid_;
  asio::io_context io_;
  asio::ip::tcp::socket sock_;
};

inline Bytes frame_with(uint64_t sn, const NetworkMessage& m) {
  Bytes b;
  Writer w(b);
  encode(w, FrameHeader{true, sn});
  encode(w, m);
  return b;
}

// A session opened with `c`, or the test ends with its error.
inline tovi_client::zenoh::Session open_or_throw(const tovi_client::zenoh::Config& c) {
  auto s = tovi_client::zenoh::Session::open(c);
  if (!s) throw std::runtime_error(s.error().message);
  return std::move(*s);
}

// A log sink that keeps every message, for the session's WARN lines.
struct LogLines final : tovi_core::log::Sink {
  bool enabled(const tovi_core::log::Metadata&) const override { return true; }
  void log(const tovi_core::log::Record& r) override {
    std::lock_guard lk(mu);
    lines.emplace_back(r.message);
  }
  // How many messages hold every one of `texts`.
  size_t count_containing(std::initializer_list<std::string> texts) const {
    std::lock_guard lk(mu);
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return l.find(t) != std::string::npos; });
    }));
  }
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace zenoh_test
