// The Linux side of scripts/bench --windows: the peers both builds of tovi_bench_platform are
// measured against, in one process on 127.0.0.1, so that the Linux program and the Windows one
// under wine meet the same devices. It prints one line per peer and "ready", then serves until
// its standard input closes:
//   link 127.0.0.1:PORT        the simulated link device (GET resource 0x10 on node 0; its
//                              streams at --rate Hz, --payload bytes each)
//   zenoh tcp/127.0.0.1:PORT   a Zenoh session that republishes bench/ping on bench/pong
//   udp_echo 127.0.0.1:PORT    a plain UDP echo
//   tcp_echo 127.0.0.1:PORT    a plain TCP echo (one connection at a time, Nagle off)
#include <asio.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tovi_client/zenoh/session.hpp"
#include "tovi_sim/sim_device.hpp"

namespace {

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
  std::thread ut([&] { udp_echo(us); });
  std::thread tt([&] { tcp_echo(ta); });

  std::printf("link %s\nzenoh %s\nudp_echo 127.0.0.1:%u\ntcp_echo 127.0.0.1:%u\nready\n", sim.udp_address().c_str(),
              zs->listen_endpoints().at(0).c_str(), static_cast<unsigned>(us.local_endpoint().port()),
              static_cast<unsigned>(ta.local_endpoint().port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // The echo threads block in their sockets: the process ends under them.
  sim.stop();
  std::fflush(stdout);
  std::_Exit(0);
}
