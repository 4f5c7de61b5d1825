#pragma once
// Round trips against a simulated device.
//   timed_round_trips: each iteration's wall time, reported as the median (counter p50_us); a
//   failed call ends the benchmark with an error.
//   ChildPeer, sim_child, echo_child: a peer (the simulated device, or a plain UDP echo) in a
//   new copy of this program (child_role.hpp), so that the benchmark's own CPU figures are the
//   client's alone.
//   RoundTripPass, alternate_passes: our side and its peer in turns within one benchmark (see
//   alternating.hpp), each pass reporting its wall time, CPU time and wake-ups per call.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "alternating.hpp"
#include "child_role.hpp"
#include "proc_cpu.hpp"

namespace tovi_bench {

template <class F>
void timed_round_trips(benchmark::State& state, F&& call) {
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!call()) {
      state.SkipWithError("request failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (us.empty()) return;
  std::nth_element(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(us.size() / 2), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
}

// A peer in a new copy of this program, started as role `role` (child_role.hpp): it prints
// "port N" once it serves UDP on 127.0.0.1:N, and it is killed with its ChildPeer.
class ChildPeer {
 public:
  explicit ChildPeer(const std::string& role, std::vector<std::pair<std::string, std::string>> env = {})
      : process_(start_role(role, std::move(env))) {
    const auto port = process_->line_starting("port ");
    if (!port) {
      std::fprintf(stderr, "ChildPeer: role %s ended before it served\n", role.c_str());
      std::abort();
    }
    port_ = static_cast<std::uint16_t>(std::stoul(*port));
  }
  std::uint16_t port() const { return port_; }
  // The peer dies at once (its sockets close with the process).
  void kill() const { process_->signal(SIGKILL); }

 private:
  std::unique_ptr<tovi_testing::ChildProcess> process_;
  std::uint16_t port_ = 0;
};

inline constexpr const char* kSimConfigVar = "TOVI_BENCH_SIM";
inline constexpr const char* kSimArgVar = "TOVI_BENCH_SIM_ARG";

// The simulated device in a new process: the program's role `sim` builds the configuration
// named `config` (with `arg`, a benchmark's argument) from sim_config_name() and sim_arg().
inline ChildPeer sim_child(const std::string& config, double arg = 0) {
  return ChildPeer("sim", {{kSimConfigVar, config}, {kSimArgVar, std::to_string(arg)}});
}
inline std::string sim_config_name() {
  const char* name = std::getenv(kSimConfigVar);
  return name ? name : "";
}
inline double sim_arg() {
  const char* arg = std::getenv(kSimArgVar);
  return arg ? std::atof(arg) : 0;
}

// A role's body: serves the simulated device built from `cfg` until the process is killed.
template <class Sim, class Config>
int serve_sim(const Config& cfg) {
  Sim sim(cfg);
  sim.start();
  std::printf("port %u\n", static_cast<unsigned>(sim.udp_port()));
  std::fflush(stdout);
  for (;;) ::pause();
}

// A plain UDP echo on 127.0.0.1: one blocking receive and one send per datagram.
inline ChildPeer echo_child() { return ChildPeer("udp_echo"); }

}  // namespace tovi_bench

TOVI_BENCH_ROLE(udp_echo) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  std::printf("port %u\n", static_cast<unsigned>(ntohs(a.sin_port)));
  std::fflush(stdout);
  std::vector<std::uint8_t> b(2048);
  for (;;) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const auto n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    ::sendto(fd, b.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
}

namespace tovi_bench {

// A plain blocking UDP socket connected to 127.0.0.1:port; one round trip sends `msg` and waits
// for one datagram.
class RawUdpClient {
 public:
  explicit RawUdpClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    back_.resize(2048);
  }
  RawUdpClient(const RawUdpClient&) = delete;
  RawUdpClient& operator=(const RawUdpClient&) = delete;
  ~RawUdpClient() { ::close(fd_); }
  int fd() const { return fd_; }
  bool round_trip(const std::vector<std::uint8_t>& msg) {
    ::send(fd_, msg.data(), msg.size(), 0);
    return ::recv(fd_, back_.data(), back_.size(), 0) > 0;
  }

 private:
  int fd_;
  std::vector<std::uint8_t> back_;
};

// One pass of `reps` calls: wall and CPU microseconds per call (the CPU of this whole process,
// every thread of the library included) and how often this process's threads were put on a CPU
// per call (wake-ups and preemptions). A failed call ends the pass: ok = false.
struct RoundTripPass {
  double us = 0, cpu_us = 0, runs = 0;
  bool ok = true;
};

template <class F>
RoundTripPass timed_pass(F&& call, std::size_t reps) {
  const pid_t self = ::getpid();
  const auto s0 = process_sched(self);
  const std::uint64_t c0 = process_cpu_ns(self);
  const auto t0 = std::chrono::steady_clock::now();
  RoundTripPass p;
  for (std::size_t i = 0; i < reps && p.ok; ++i) p.ok = call();
  const auto t1 = std::chrono::steady_clock::now();
  const std::uint64_t c1 = process_cpu_ns(self);
  const auto s1 = process_sched(self);
  const double n = static_cast<double>(reps);
  p.us = std::chrono::duration<double, std::micro>(t1 - t0).count() / n;
  p.cpu_us = static_cast<double>(c1 - c0) / 1e3 / n;
  p.runs = static_cast<double>(s1.runs - s0.runs) / n;
  return p;
}

// Rounds of one pass each (the peer first in every other round): the wall-time counters of
// report_alternation, and per side the median CPU per call (ours_cpu_us, peer_cpu_us, their ratio
// cpu_ratio_median) and thread runs per call (ours_runs, peer_runs).
template <class Ours, class Peer>
void alternate_passes(benchmark::State& state, std::size_t reps, Ours&& ours, Peer&& peer) {
  std::vector<double> a, b, a_cpu, b_cpu, a_runs, b_runs;
  std::size_t round = 0;
  for (auto _ : state) {
    RoundTripPass pa, pb;
    if (round % 2 == 0) {
      pa = timed_pass(ours, reps);
      pb = timed_pass(peer, reps);
    } else {
      pb = timed_pass(peer, reps);
      pa = timed_pass(ours, reps);
    }
    if (!pa.ok || !pb.ok) {
      state.SkipWithError("a round trip failed");
      return;
    }
    a.push_back(pa.us);
    b.push_back(pb.us);
    a_cpu.push_back(pa.cpu_us);
    b_cpu.push_back(pb.cpu_us);
    a_runs.push_back(pa.runs);
    b_runs.push_back(pb.runs);
    ++round;
  }
  report_alternation(state, a, b);
  if (a.empty()) return;
  state.counters["ours_cpu_us"] = median_of(a_cpu);
  state.counters["peer_cpu_us"] = median_of(b_cpu);
  state.counters["cpu_ratio_median"] = median_of(a_cpu) / median_of(b_cpu);
  state.counters["ours_runs"] = median_of(a_runs);
  state.counters["peer_runs"] = median_of(b_runs);
}

}  // namespace tovi_bench
