#pragma once
// Round trips against a simulated device.
//   timed_round_trips: each iteration's wall time, reported as the median (counter p50_us); a
//   failed call ends the benchmark with an error.
//   ChildPeer, sim_child, echo_child: a peer (the simulated device, or a plain UDP echo) in a
//   forked child process, so that the benchmark's own CPU figures are the client's alone.
//   Fork them before any runtime of the benchmark exists: a fork while another thread holds a
//   lock copies it held, and the child may wait for it for ever. A ChildPeer checks that this
//   process has no thread but its own at the fork, and ends the run with a message otherwise.
//   RoundTripPass, alternate_passes: our side and its peer in turns within one benchmark (see
//   alternating.hpp), each pass reporting its wall time, CPU time and wake-ups per call.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "alternating.hpp"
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

// This process's threads (the entries of /proc/self/task); 0 when they cannot be read.
inline int thread_count() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  int n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// A peer in a forked child: it reports its UDP port through a pipe and runs until the pipe closes.
class ChildPeer {
 public:
  template <class F>
  explicit ChildPeer(F serve) {
    if (const int threads = thread_count(); threads != 1) {
      std::fprintf(stderr, "ChildPeer: this process has %d threads; a peer is forked only while it has one\n", threads);
      std::abort();
    }
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      serve(up[1], down[0]);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    stop_fd_ = down[1];
    std::uint16_t port = 0;
    if (::read(up[0], &port, sizeof port) != sizeof port) std::abort();
    ::close(up[0]);
    port_ = port;
  }
  ChildPeer(const ChildPeer&) = delete;
  ChildPeer& operator=(const ChildPeer&) = delete;
  ~ChildPeer() {
    ::close(stop_fd_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  std::uint16_t port() const { return port_; }
  // The peer dies at once (its sockets close with the process).
  void kill() const { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_ = -1;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
};

inline void wait_for_close(int fd) {
  char c;
  while (::read(fd, &c, 1) > 0) {
  }
}

// The simulated device in a child, built from `cfg` there (the SimDevice header is the caller's).
template <class Sim, class Config>
ChildPeer sim_child(Config cfg) {
  return ChildPeer([cfg](int up, int down) {
    Sim sim(cfg);
    sim.start();
    const std::uint16_t port = sim.udp_port();
    (void)!::write(up, &port, sizeof port);
    wait_for_close(down);
    sim.stop();
  });
}

// A plain UDP echo on 127.0.0.1: one blocking receive and one send per datagram.
inline ChildPeer echo_child() {
  return ChildPeer([](int up, int down) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    const std::uint16_t port = ntohs(a.sin_port);
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)!::write(up, &port, sizeof port);
    std::thread watcher([&] {
      wait_for_close(down);
      ::shutdown(fd, SHUT_RDWR);
    });
    std::vector<std::uint8_t> b(2048);
    for (;;) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const auto n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      if (n == 0) break;
      ::sendto(fd, b.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
    watcher.join();
    ::close(fd);
  });
}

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
