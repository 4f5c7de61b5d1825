// The Linux side of scripts/bench --windows: the peers both builds of tovi_bench_platform are
// measured against, in one process on 127.0.0.1, so that the Linux program and the Windows one
// under wine meet the same devices. It prints one line per peer and "ready", then serves until
// its standard input closes:
//   link 127.0.0.1:PORT        the simulated link device (GET resource 0x10 on node 0; its
//                              streams at --rate Hz, --payload bytes each)
//   zenoh tcp/127.0.0.1:PORT   a Zenoh session that republishes bench/ping on bench/pong
//   udp_echo 127.0.0.1:PORT    a plain UDP echo
//   tcp_echo 127.0.0.1:PORT    a plain TCP echo (one connection at a time, Nagle off)
//   udp_stream 127.0.0.1:PORT  the device's stream without the device: a datagram "start" makes
//                              it send the sender the same STREAM_DATA frames as the link device's
//                              stream (--rate, --payload, paced the same way) until "stop"
#include <asio.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tovi_client/message/wire.hpp"
#include "tovi_client/zenoh/session.hpp"
#include "tovi_core/link/frame.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_sim/sim_device.hpp"

namespace {

namespace link = tovi_core::link;
namespace message = tovi_client::message;

void udp_echo(asio::ip::udp::socket& s) {
  std::vector<std::uint8_t> b(2048);
  for (;;) {
    asio::ip::udp::endpoint from;
    asio::error_code ec;
    const std::size_t n = s.receive_from(asio::buffer(b), from, 0, ec);
    if (ec) return;
    s.send_to(asio::buffer(b.data(), n), from, 0, ec);
  }
}

void tcp_echo(asio::ip::tcp::acceptor& a) {
  std::vector<std::uint8_t> b(65536);
  for (;;) {
    asio::error_code ec;
    asio::ip::tcp::socket c(a.get_executor());
    a.accept(c, ec);
    if (ec) return;
    c.set_option(asio::ip::tcp::no_delay(true), ec);
    for (;;) {
      const std::size_t n = c.read_some(asio::buffer(b), ec);
      if (ec) break;
      asio::write(c, asio::buffer(b.data(), n), ec);
      if (ec) break;
    }
  }
}

// The stream frames of the link device (sample n's payload holds byte (i % 8) of n at byte i),
// sent as they fall due at `rate` with bursts to catch up, as the device's loop does, between
// polls for "start" and "stop".
void udp_stream(asio::ip::udp::socket& s, double rate, std::size_t payload) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  std::vector<std::uint8_t> data(payload);
  std::array<std::uint8_t, link::kMaxFrameLen> body{}, frame{};
  std::array<char, 64> ctl{};
  std::optional<asio::ip::udp::endpoint> to;
  Clock::time_point next{};
  std::uint64_t sent = 0;
  for (;;) {
    asio::error_code ec;
    asio::ip::udp::endpoint from;
    s.non_blocking(to.has_value(), ec);
    const std::size_t n = s.receive_from(asio::buffer(ctl), from, 0, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return;
    if (!ec) {
      const std::string_view word(ctl.data(), n);
      if (word == "start") {
        to = from;
        next = Clock::now();
      } else if (word == "stop" && to == from) {
        to.reset();
      }
    }
    if (!to) continue;
    const auto now = Clock::now();
    for (int burst = 0; next <= now && burst < 2000; ++burst) {
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((sent >> (8 * (i % 8))) & 0xFF);
      message::PostcardWriter w(body);
      message::encode(w, message::StreamDataHeader{1, static_cast<std::uint64_t>(now.time_since_epoch().count() / 1000)});
      w.bytes(data);
      auto len = link::write_link_frame(message::make_header(link::msg::STREAM_DATA, 0x5150AA01, 0), w.written(), frame);
      if (len.ok()) s.send_to(asio::buffer(frame.data(), *len), *to, 0, ec);  // a receiver gone: sent on regardless
      ++sent;
      next += period;
    }
    if (next <= now - std::chrono::milliseconds(100)) next = now;  // no endless backlog
    std::this_thread::yield();
  }
}

}  // namespace

int main(int argc, char** argv) {
  double rate = 20000;
  std::size_t payload = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rate") rate = std::atof(argv[i + 1]);
    else if (a == "--payload") payload = static_cast<std::size_t>(std::atoi(argv[i + 1]));
  }
  tovi_sim::SimConfig cfg;
  cfg.resources[{0, 0x10}] = std::vector<std::uint8_t>(16, 0xAB);
  cfg.heartbeat_interval_ms = 60000;
  cfg.stream_rate_hz = rate;
  cfg.stream_payload_len = payload;
  cfg.keep_log = false;
  tovi_sim::SimDevice sim(cfg);
  sim.start();

  using namespace tovi_client::zenoh;
  Config zc;
  zc.listen = {"tcp/127.0.0.1:0"};
  zc.threads = 1;
  auto zs = Session::open(zc);
  if (!zs) {
    std::fprintf(stderr, "platform_peer: the Zenoh session did not open\n");
    return 1;
  }
  auto pong = zs->declare_publisher("bench/pong").value();
  auto ping = zs->declare_subscriber("bench/ping", [&pong](const Sample& x) { (void)pong.put(x.payload); }).value();

  asio::io_context io;
  const auto lo = asio::ip::make_address_v4("127.0.0.1");
  asio::ip::udp::socket us(io, asio::ip::udp::endpoint(lo, 0));
  asio::ip::tcp::acceptor ta(io, asio::ip::tcp::endpoint(lo, 0));
  asio::ip::udp::socket ss(io, asio::ip::udp::endpoint(lo, 0));
  std::thread ut([&] { udp_echo(us); });
  std::thread tt([&] { tcp_echo(ta); });
  std::thread st([&] { udp_stream(ss, rate, payload); });

  std::printf("link %s\nzenoh %s\nudp_echo 127.0.0.1:%u\ntcp_echo 127.0.0.1:%u\nudp_stream 127.0.0.1:%u\nready\n",
              sim.udp_address().c_str(), zs->listen_endpoints().at(0).c_str(),
              static_cast<unsigned>(us.local_endpoint().port()), static_cast<unsigned>(ta.local_endpoint().port()),
              static_cast<unsigned>(ss.local_endpoint().port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // The peers' threads block in their sockets: the process ends under them.
  sim.stop();
  std::fflush(stdout);
  std::_Exit(0);
}
