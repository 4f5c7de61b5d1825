#pragma once
// Shared option parsing for the Zenoh examples.
//   -m peer|client   mode (default peer)
//   -e ENDPOINT      connect to ENDPOINT (repeatable), e.g. tcp/127.0.0.1:7447
//   -l ENDPOINT      listen on ENDPOINT (repeatable)
//   -k KEY           key expression / selector
//   -p TEXT          payload
//   -t MS            timeout or duration in milliseconds
//   -d MS            wait this long after opening (lets another node connect first)
//   -s BYTES         payload size (throughput and ping programs)
//   -n COUNT         number of round trips (ping)
//   -w MS            warm-up before the round trips are timed (ping, default 1000)
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tovi_client/zenoh/session.hpp"

namespace example {

struct Args {
  tovi_client::zenoh::Config cfg;
  std::string key;
  std::string payload;
  long ms = -1;
  long delay_ms = 0;
  long size = 64;
  long count = 1000;
  long warmup_ms = 1000;
  bool poll = false;  // -W poll: wait by polling instead of sleeping
};

inline Args parse(int argc, char** argv, const char* default_key, const char* default_payload = "") {
  Args a;
  a.key = default_key;
  a.payload = default_payload;
  for (int i = 1; i < argc; ++i) {
    const std::string o = argv[i];
    if (o == "-h" || o == "--help") {
      std::printf("usage: %s [-m peer|client] [-e ENDPOINT]... [-l ENDPOINT]... [-k KEY] [-p TEXT] [-t MS] [-d MS] [-s BYTES] [-n COUNT] [-w MS] [-W sleep|poll]\n"
                  "  without -e or -l it listens on tcp/127.0.0.1:7447\n",
                  argv[0]);
      std::exit(0);
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "option %s needs a value\n", o.c_str());
      std::exit(2);
    }
    const std::string v = argv[++i];
    if (o == "-m") a.cfg.mode = v == "client" ? tovi_client::zenoh::Mode::Client : tovi_client::zenoh::Mode::Peer;
    else if (o == "-e") a.cfg.connect.push_back(v);
    else if (o == "-l") a.cfg.listen.push_back(v);
    else if (o == "-k") a.key = v;
    else if (o == "-p") a.payload = v;
    else if (o == "-t") a.ms = std::atol(v.c_str());
    else if (o == "-d") a.delay_ms = std::atol(v.c_str());
    else if (o == "-s") a.size = std::atol(v.c_str());
    else if (o == "-n") a.count = std::atol(v.c_str());
    else if (o == "-w") a.warmup_ms = std::atol(v.c_str());
    else if (o == "-W") a.poll = v == "poll";
    else {
      std::fprintf(stderr, "unknown option %s\n", o.c_str());
      std::exit(2);
    }
  }
  // Without any endpoint, listen on loopback so that another node can connect.
  if (a.cfg.connect.empty() && a.cfg.listen.empty()) a.cfg.listen.push_back("tcp/127.0.0.1:7447");
  return a;
}

inline tovi_client::zenoh::Session open_or_exit(const Args& a) {
  auto s = tovi_client::zenoh::Session::open(a.cfg);
  if (!s) {
    std::fprintf(stderr, "open failed: %s\n", s.error().message.c_str());
    std::exit(1);
  }
  std::printf("session %s", s->zid().to_string().c_str());
  for (auto& e : s->listen_endpoints()) std::printf(" listening on %s", e.c_str());
  std::printf("\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
  return std::move(*s);
}

inline volatile std::sig_atomic_t g_stop = 0;
inline void run_until_signal(long ms) {
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  while (!g_stop && (ms < 0 || std::chrono::steady_clock::now() < end))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace example
