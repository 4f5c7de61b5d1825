// Zenoh session benchmarks between two processes on loopback, beside a raw
// TCP ping-pong in the same run. The second process is a new copy of this program
// (bench/child_role.hpp), started per benchmark and killed at its end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.hpp"
#include "alternating.hpp"
#include "child_role.hpp"
#include "proc_cpu.hpp"
#include "tovi_client/zenoh/session.hpp"

using namespace tovi_client::zenoh;
using Clock = std::chrono::steady_clock;

namespace {

const unsigned kThreads = [] {
  const char* t = std::getenv("TOVI_ZENOH_BENCH_THREADS");
  return t ? static_cast<unsigned>(std::atoi(t)) : 1u;
}();

[[noreturn]] void park_forever() {
  for (;;) pause();
}

void stop_child(pid_t pid) {
  kill(pid, SIGKILL);
  int st;
  waitpid(pid, &st, 0);
}

void report_percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

using tovi_bench::process_cpu_ns;

// CPU both processes spend between construction and report(), per operation.
struct CpuMeter {
  pid_t other;
  std::uint64_t self0 = process_cpu_ns(getpid());
  std::uint64_t other0 = process_cpu_ns(other);
  explicit CpuMeter(pid_t o) : other(o), other0(process_cpu_ns(o)) {}
  void report(benchmark::State& state, std::uint64_t ops) const {
    if (ops == 0) return;
    const double self = static_cast<double>(process_cpu_ns(getpid()) - self0);
    const double peer = static_cast<double>(process_cpu_ns(other) - other0);
    state.counters["cpu_us_per_op"] = (self + peer) / 1000.0 / static_cast<double>(ops);
  }
};

// The other process, started as role `role` before any session exists in this one; it reads the
// endpoint to connect to from its standard input (a pipe) and then runs its role.
struct Child {
  pid_t pid;
  int to_child;
  void send_endpoint(const std::string& ep) {
    const std::string line = ep + "\n";
    if (write(to_child, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    close(to_child);
  }
};

Child spawn(const char* role) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) std::abort();
  auto argv_s = tovi_bench::role_command();
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string role_var = std::string(tovi_bench::kRoleVar) + "=" + role;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(role_var.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[0], 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  close(p[0]);
  return Child{pid, p[1]};
}

// In the other process: the endpoint the benchmark sent.
std::string endpoint_to_connect() {
  std::string ep;
  char c;
  while (read(0, &c, 1) == 1 && c != '\n') ep.push_back(c);
  return ep;
}

// A session listening on an ephemeral loopback port.
Session listening_session(const std::function<void(Config&)>& edit = {}) {
  Config c;
  c.listen = {"tcp/127.0.0.1:0"};
  c.threads = kThreads;
  if (edit) edit(c);
  return std::move(Session::open(c)).value();
}

Session client_of(const std::string& ep) {
  Config c;
  c.mode = Mode::Client;
  c.connect = {ep};
  c.threads = kThreads;
  auto s = Session::open(c);
  if (!s) _exit(3);
  return std::move(*s);
}

// Completion counter the measuring thread polls: the figures then show the
// engine's round trip rather than a futex wake-up of the waiting thread.
struct Signal {
  std::atomic<uint64_t> n{0};
  uint64_t count() const { return n.load(std::memory_order_acquire); }
  void bump() { n.fetch_add(1, std::memory_order_acq_rel); }
  bool wait_above(uint64_t v, std::chrono::milliseconds t) {
    const auto deadline = Clock::now() + t;
    for (unsigned i = 0;; ++i) {
      if (count() > v) return true;
      if ((i & 1023) == 1023) {
        if (Clock::now() > deadline) return false;
        std::this_thread::yield();
      }
    }
  }
};

// ------------------------------------------------------------ raw TCP

// A TCP echo in a forked process: each `size` bytes that come in go back as they are. The child
// makes only system calls (accept, read, write, _exit) on a buffer made before the fork, so no
// lock a thread of this process held at the fork can stop it.
struct RawTcpEcho {
  pid_t pid = -1;
  int fd = -1;
  std::vector<char> buf;
  explicit RawTcpEcho(size_t size) : buf(size, 'x') {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    listen(lfd, 1);
    pid = fork();
    if (pid == 0) {
      int c = accept(lfd, nullptr, nullptr);
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      for (;;) {
        size_t got = 0;
        while (got < size) {
          const ssize_t n = read(c, buf.data() + got, size - got);
          if (n <= 0) _exit(0);
          got += static_cast<size_t>(n);
        }
        if (write(c, buf.data(), size) != static_cast<ssize_t>(size)) _exit(0);
      }
    }
    close(lfd);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  RawTcpEcho(const RawTcpEcho&) = delete;
  RawTcpEcho& operator=(const RawTcpEcho&) = delete;
  ~RawTcpEcho() {
    shutdown(fd, SHUT_RDWR);
    if (reader.joinable()) reader.join();
    close(fd);
    stop_child(pid);
  }
  // From now on a thread of its own reads the echoes (blocking) and counts them; the round trips
  // are then made with polled_round_trip.
  void read_on_a_thread() {
    reader = std::thread([this] {
      std::vector<char> in(buf.size());
      size_t got = 0;
      for (;;) {
        const ssize_t n = read(fd, in.data() + got, in.size() - got);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
        if (got == in.size()) {
          got = 0;
          echoes.bump();
        }
      }
    });
  }
  // One write, then polling for the reading thread to count its echo (the shape of a put whose
  // answer the session's thread receives).
  bool polled_round_trip() {
    const uint64_t before = echoes.count();
    if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) return false;
    return echoes.wait_above(before, std::chrono::seconds(2));
  }
  Signal echoes;
  std::thread reader;
  // One write and the blocking reads of its echo; false when the echo is gone.
  bool round_trip() {
    const size_t size = buf.size();
    if (write(fd, buf.data(), size) != static_cast<ssize_t>(size)) return false;
    size_t got = 0;
    while (got < size) {
      const ssize_t n = read(fd, buf.data() + got, size - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
};

void BM_RawTcpPingPong(benchmark::State& state) {
  RawTcpEcho echo(static_cast<size_t>(state.range(0)));
  std::vector<double> us;
  const CpuMeter cpu(echo.pid);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!echo.round_trip()) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  cpu.report(state, us.size());
  report_percentiles(state, us);
}
BENCHMARK(BM_RawTcpPingPong)->Arg(64)->UseRealTime();

// ------------------------------------------------- put -> subscriber latency

// The other process of the round trips: it republishes each bench/ping sample on bench/pong.
TOVI_BENCH_ROLE(ponger) {
  auto c = client_of(endpoint_to_connect());
  auto pub = c.declare_publisher("bench/pong").value();
  auto sub = c.declare_subscriber("bench/ping", [&pub](const Sample& x) { (void)pub.put(x.payload); }).value();
  park_forever();
}
Child spawn_ponger() { return spawn("ponger"); }

// Round trip: we put on bench/ping, the other process republishes on
// bench/pong. One-way latency is about half of it.
void BM_PutSubRoundTrip(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto child = spawn_ponger();
  const pid_t pid = child.pid;
  auto s = listening_session();
  child.send_endpoint(s.listen_endpoints().at(0));
  Signal pong;
  auto sub = s.declare_subscriber("bench/pong", [&](const Sample&) { pong.bump(); }).value();
  const Bytes payload(size, 0x5a);
  // Wait until the other side's subscriber is known.
  for (int i = 0; i < 200; ++i) {
    (void)s.put("bench/ping", payload);
    if (pong.wait_above(0, std::chrono::milliseconds(20))) break;
  }
  std::vector<double> us;
  for (auto _ : state) {
    const uint64_t before = pong.count();
    const auto t0 = Clock::now();
    (void)s.put("bench/ping", payload);
    if (!pong.wait_above(before, std::chrono::seconds(2))) {
      state.SkipWithError("pong lost");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  stop_child(pid);
  report_percentiles(state, us);
}
BENCHMARK(BM_PutSubRoundTrip)->Arg(64)->Arg(8192)->UseRealTime();

// The put -> subscriber round trip and the raw TCP ping-pong of the same payload in turns
// (tovi_bench::alternate), µs per round trip: each round one pass of each, both other processes
// forked before any session exists and kept for the whole run. Polled: this thread puts each ping
// and polls for its pong, which the session's thread receives; the raw ping-pong blocks in its
// read. Chained: the pong's handler puts the next ping, so that, as in the raw ping-pong, the
// thread that receives the answer is the one that sends the next message; this thread waits for
// the whole pass. Polled both sides: polled, against a raw ping-pong of that same shape (a thread
// of its own reads the echo, this one polls for it).
enum class RoundTripForm { Polled, Chained, PolledBothSides };
void put_sub_vs_raw_tcp(benchmark::State& state, RoundTripForm form) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool chained = form == RoundTripForm::Chained;
  const bool raw_polled = form == RoundTripForm::PolledBothSides;
  constexpr size_t kTrips = 3000;
  auto child = spawn_ponger();
  RawTcpEcho echo(size);
  if (raw_polled) echo.read_on_a_thread();
  auto s = listening_session();
  child.send_endpoint(s.listen_endpoints().at(0));
  auto pub = s.declare_publisher("bench/ping").value();
  const Bytes payload(size, 0x5a);
  Signal pong;
  std::atomic<size_t> left{0};  // chained: pings still to send in this pass
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  auto sub = s.declare_subscriber("bench/pong", [&](const Sample&) {
                 pong.bump();
                 if (!chained || left.load(std::memory_order_acquire) == 0) return;
                 if (left.fetch_sub(1, std::memory_order_acq_rel) > 1) {
                   (void)pub.put(payload);
                   return;
                 }
                 std::lock_guard lk(m);
                 done = true;
                 cv.notify_one();
               }).value();
  for (int i = 0; i < 200; ++i) {
    (void)pub.put(payload);
    if (pong.wait_above(0, std::chrono::milliseconds(20))) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bool lost = false;
  auto polled_pass = [&] {
    return tovi_bench::us_per_call(
        [&] {
          const uint64_t before = pong.count();
          (void)pub.put(payload);
          if (!pong.wait_above(before, std::chrono::seconds(2))) lost = true;
        },
        kTrips);
  };
  auto chained_pass = [&] {
    {
      std::lock_guard lk(m);
      done = false;
    }
    const auto t0 = Clock::now();
    left.store(kTrips, std::memory_order_release);
    (void)pub.put(payload);
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, std::chrono::seconds(20), [&] { return done; })) {
      lost = true;
      left.store(0);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(kTrips);
  };
  std::vector<double> allocs;  // per round trip in this process (its half of the exchange)
  tovi_bench::alternate(
      state,
      [&] {
        const uint64_t a0 = g_allocs.load();
        const double us = chained ? chained_pass() : polled_pass();
        allocs.push_back(static_cast<double>(g_allocs.load() - a0) / static_cast<double>(kTrips));
        return us;
      },
      [&] {
        return tovi_bench::us_per_call(
            [&] {
              if (!(raw_polled ? echo.polled_round_trip() : echo.round_trip())) lost = true;
            },
            kTrips);
      });
  if (!allocs.empty()) state.counters["ours_allocs_per_trip"] = tovi_bench::median_of(allocs);
  stop_child(child.pid);
  if (lost) state.SkipWithError("a round trip was lost");
}
// Each form a benchmark of its own name (the summary table of scripts/bench goes by name).
void BM_PutSubPolledVsRawTcpAlternating(benchmark::State& state) { put_sub_vs_raw_tcp(state, RoundTripForm::Polled); }
void BM_PutSubChainedVsRawTcpAlternating(benchmark::State& state) { put_sub_vs_raw_tcp(state, RoundTripForm::Chained); }
void BM_PutSubPolledVsRawTcpPolledAlternating(benchmark::State& state) {
  put_sub_vs_raw_tcp(state, RoundTripForm::PolledBothSides);
}
BENCHMARK(BM_PutSubPolledVsRawTcpAlternating)->Arg(64)->Iterations(11)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutSubChainedVsRawTcpAlternating)->Arg(64)->Iterations(11)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutSubPolledVsRawTcpPolledAlternating)->Arg(64)->Iterations(11)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same round trip with the pings chained in the handlers: the pong's
// handler sends the next ping, so no thread of ours polls or is woken in
// between (as in the raw ping-pong, where the reader blocks in the kernel).
// The measuring thread sleeps until a batch is done. cpu_us_per_op counts
// every thread of both processes.
void BM_PutSubChained(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  constexpr std::uint64_t kBatch = 1000;
  auto child = spawn_ponger();
  const pid_t pid = child.pid;
  auto s = listening_session();
  child.send_endpoint(s.listen_endpoints().at(0));
  const Bytes payload(size, 0x5a);
  auto pub = s.declare_publisher("bench/ping").value();
  std::atomic<bool> armed{false};
  std::atomic<std::uint64_t> left{0};
  Signal warm;
  Clock::time_point t0{};
  std::vector<double> us;
  us.reserve(1 << 20);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  auto sub = s.declare_subscriber("bench/pong", [&](const Sample&) {
                 const auto now = Clock::now();
                 if (!armed.load(std::memory_order_acquire)) {
                   warm.bump();
                   return;
                 }
                 us.push_back(std::chrono::duration<double, std::micro>(now - t0).count());
                 if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                   armed.store(false, std::memory_order_release);
                   std::lock_guard lk(m);
                   done = true;
                   cv.notify_one();
                   return;
                 }
                 t0 = Clock::now();
                 (void)pub.put(payload);
               }).value();
  for (int i = 0; i < 200; ++i) {
    (void)pub.put(payload);
    if (warm.wait_above(0, std::chrono::milliseconds(20))) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const CpuMeter cpu(pid);
  std::uint64_t trips = 0;
  for (auto _ : state) {
    {
      std::lock_guard lk(m);
      done = false;
    }
    left.store(kBatch, std::memory_order_release);
    t0 = Clock::now();
    armed.store(true, std::memory_order_release);
    (void)pub.put(payload);
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, std::chrono::seconds(20), [&] { return done; })) {
      state.SkipWithError("pong lost");
      break;
    }
    trips += kBatch;
  }
  cpu.report(state, trips);
  state.counters["rt_us"] = benchmark::Counter(static_cast<double>(trips), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  stop_child(pid);
  report_percentiles(state, us);
}
BENCHMARK(BM_PutSubChained)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// The other process of the idle pair: a publisher on bench/idle that sends nothing.
TOVI_BENCH_ROLE(idle_publisher) {
  auto c = client_of(endpoint_to_connect());
  auto pub = c.declare_publisher("bench/idle").value();
  park_forever();
}

// An idle pair: one subscriber here, its publisher in the other process, no
// traffic but the sessions' own (keep-alives, lease checks). Reports the share
// of one core both processes use over 10 s.
void BM_IdleSubscribedSession(benchmark::State& state) {
  auto child = spawn("idle_publisher");
  const pid_t pid = child.pid;
  auto s = listening_session();
  child.send_endpoint(s.listen_endpoints().at(0));
  auto sub = s.declare_subscriber("bench/idle", [](const Sample&) {}).value();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // connection and declarations settle
  for (auto _ : state) {
    const CpuMeter cpu(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    cpu.report(state, 1);
    state.counters["core_pct"] = state.counters["cpu_us_per_op"] / wall_us * 100.0;
  }
  stop_child(pid);
}
BENCHMARK(BM_IdleSubscribedSession)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ------------------------------------------------------ put throughput

// The counts the other process reports on bench/ack: the samples it has seen on bench/thr, how
// many reports came, and how many of them answered the last put of a burst.
struct SeenCounts {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t seen = 0;
  uint64_t reports = 0;
  uint64_t burst_ends = 0;
  void report(const Sample& x) {
    if (x.payload.size() < 16) return;
    uint64_t n = 0, end = 0;
    std::memcpy(&n, x.payload.data(), 8);
    std::memcpy(&end, x.payload.data() + 8, 8);
    {
      std::lock_guard lk(mu);
      seen = std::max(seen, n);
      ++reports;
      burst_ends += end;
    }
    cv.notify_all();
  }
  template <class Pred>
  bool wait(std::chrono::milliseconds t, Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] { return pred(); });
  }
  // A put on bench/count, answered after every sample before it: true once the answer is in.
  bool ask(const Session& s, std::chrono::milliseconds t) {
    uint64_t before;
    {
      std::lock_guard lk(mu);
      before = reports;
    }
    (void)s.put("bench/count", "?");
    return wait(t, [&] { return reports > before; });
  }
};

// The other process of the throughput runs: it counts the bench/thr samples and acknowledges on
// bench/ack.
TOVI_BENCH_ROLE(throughput_counter) {
  auto c = client_of(endpoint_to_connect());
  auto pub = c.declare_publisher("bench/ack").value();
  std::atomic<uint64_t> seen{0};
  auto report = [&pub](uint64_t n, uint64_t end) {
    uint8_t b[16];
    std::memcpy(b, &n, 8);
    std::memcpy(b + 8, &end, 8);
    (void)pub.put(ByteView(b, sizeof b));
  };
  auto sub = c.declare_subscriber("bench/thr", [&](const Sample& x) {
                uint64_t every = 0, end = 0;
                std::memcpy(&every, x.payload.data(), 8);
                std::memcpy(&end, x.payload.data() + 8, 8);
                const uint64_t n = ++seen;
                if (end != 0 || (every != 0 && n % every == 0)) report(n, end != 0 ? 1 : 0);
              }).value();
  // Declared after bench/thr: once a count put is answered, the samples are routed too.
  auto count = c.declare_subscriber("bench/count", [&](const Sample&) { report(seen.load(), 0); }).value();
  park_forever();
}

// A burst of puts to the other process, which counts the samples on bench/thr and reports its
// count on bench/ack after every `window` samples (the window travels in the payload's first 8
// bytes), for the burst's last put (flagged in bytes 8..16) and for each put on bench/count. A put
// that finds the link full (Config::max_queued_bytes waiting to go out, or a sixteenth of it with
// the peer taking nothing for a while, or half of the session's bound) is dropped, as with Zenoh's
// default congestion control for puts, and the engine has no blocking mode: the put loop paces
// itself as that mode would, with at most two windows (16 MiB of 8 KiB samples; a burst of 64-byte
// samples, 10 MB on the wire, is not paced) sent and not yet counted by the other side, the link's
// bound raised to 1 GiB and the session's with it. A put lost even so is a fault: the run reports how many ("lost") and fails. Bytes and items
// are those the other side counted.
void BM_PutThroughput(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const uint64_t burst = size <= 64 ? 100000 : 20000;
  const uint64_t window = std::min<uint64_t>(burst, std::max<uint64_t>(1, (size_t{8} << 20) / size));
  auto child = spawn("throughput_counter");
  const pid_t pid = child.pid;
  auto s = listening_session([](Config& c) { c.max_queued_bytes = c.max_session_queued_bytes = size_t{1} << 30; });
  child.send_endpoint(s.listen_endpoints().at(0));
  SeenCounts acks;
  auto sub = s.declare_subscriber("bench/ack", [&](const Sample& x) { acks.report(x); }).value();
  bool linked = false;
  for (int i = 0; i < 200 && !linked; ++i) linked = acks.ask(s, std::chrono::milliseconds(20));
  if (!linked) {
    state.SkipWithError("the other process never answered");
    stop_child(pid);
    return;
  }
  auto pub = s.declare_publisher("bench/thr").value();
  Bytes payload(std::max<size_t>(size, 16), 0x33);
  std::memcpy(payload.data(), &window, 8);
  const auto flag_end = [&](uint64_t end) { std::memcpy(payload.data() + 8, &end, 8); };
  flag_end(0);
  uint64_t sent = 0, bursts = 0;
  bool complete = true;
  for (auto _ : state) {
    for (uint64_t i = 0; i < burst && complete; ++i) {
      if (i + 1 == burst) flag_end(1);
      (void)pub.put(payload);
      ++sent;
      if (sent % window == 0 && sent >= 2 * window)
        complete = acks.wait(std::chrono::seconds(20), [&] { return acks.seen >= sent - window; });
    }
    flag_end(0);
    ++bursts;
    complete = complete && acks.wait(std::chrono::seconds(20), [&] { return acks.burst_ends >= bursts; }) &&
               acks.wait(std::chrono::milliseconds(0), [&] { return acks.seen >= sent; });
    if (!complete) break;
  }
  // After a loss, what arrived in the end.
  if (!complete) (void)acks.ask(s, std::chrono::seconds(5));
  uint64_t seen;
  {
    std::lock_guard lk(acks.mu);
    seen = std::min(acks.seen, sent);
  }
  state.counters["lost"] = static_cast<double>(sent - seen);
  if (!complete)
    state.SkipWithError((std::to_string(sent - seen) + " of " + std::to_string(sent) + " puts lost").c_str());
  state.SetItemsProcessed(static_cast<int64_t>(seen));
  state.SetBytesProcessed(static_cast<int64_t>(seen * payload.size()));
  stop_child(pid);
}
BENCHMARK(BM_PutThroughput)->Arg(64)->Arg(8192)->UseRealTime()->Unit(benchmark::kMillisecond);

// ------------------------------------------------------ get round trip

// The other process of the get round trips: a queryable on bench/q with a 64-byte reply.
TOVI_BENCH_ROLE(queryable) {
  auto c = client_of(endpoint_to_connect());
  const std::string body(64, 'r');
  auto q = c.declare_queryable("bench/q", [&](const Query& q) { (void)q.reply("bench/q", body); }).value();
  park_forever();
}

void BM_GetRoundTrip(benchmark::State& state) {
  auto child = spawn("queryable");
  const pid_t pid = child.pid;
  auto s = listening_session();
  child.send_endpoint(s.listen_endpoints().at(0));
  Signal done;
  std::atomic<size_t> replies{0};
  auto get_once = [&](std::chrono::milliseconds timeout) {
    const uint64_t before = done.count();
    GetOptions o;
    o.timeout = timeout;
    (void)s.get("bench/q", o, [&](const Reply& r) { replies += r.ok() ? 1 : 0; }, [&] { done.bump(); });
    return done.wait_above(before, timeout + std::chrono::milliseconds(500));
  };
  for (int i = 0; i < 200 && replies.load() == 0; ++i) {
    get_once(std::chrono::milliseconds(50));
    if (replies.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<double> us;
  replies = 0;
  size_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!get_once(std::chrono::seconds(2))) {
      state.SkipWithError("query did not finish");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ++n;
  }
  if (replies.load() != n) state.SkipWithError("missing replies");
  stop_child(pid);
  report_percentiles(state, us);
}
BENCHMARK(BM_GetRoundTrip)->UseRealTime();

}  // namespace

// ------------------------------------------------ put against many subscriptions

namespace {
// A put from `b` while `a`, linked to it, holds `n` subscriptions (as many as a face may declare):
// all but one of the slow shape `**/x<i>/**` that the key does not meet; in one process. Arg 1: the same key every time (what each face wants
// is remembered), 0: a new key every time (every subscription is matched again).
void BM_PutAgainstRemoteSubscriptions(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const bool same_key = state.range(1) != 0;
  Session a = listening_session();
  Config cb;
  cb.connect = a.listen_endpoints();
  Session b = std::move(Session::open(cb)).value();
  std::vector<Subscriber> subs;
  subs.reserve(n + 1);
  for (size_t i = 0; i + 1 < n; ++i)
    subs.push_back(std::move(a.declare_subscriber("**/x" + std::to_string(i) + "/**", [](const Sample&) {})).value());
  // The last declaration made it over once a put on its key arrives.
  Signal seen;
  subs.push_back(std::move(a.declare_subscriber("ready/key", [&](const Sample&) { seen.bump(); })).value());
  for (int i = 0; i < 2000 && seen.count() == 0; ++i) {
    (void)b.put("ready/key", "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (seen.count() == 0) {
    state.SkipWithError("the subscriptions never arrived");
    return;
  }
  uint64_t k = 0;
  for (auto _ : state) {
    const std::string key = same_key ? std::string("bench/put/key") : "bench/put/" + std::to_string(k++);
    (void)b.put(key, "payload");
  }
}
}  // namespace
BENCHMARK(BM_PutAgainstRemoteSubscriptions)
    ->Args({0, 1})
    ->Args({65536, 1})
    ->Args({0, 0})
    ->Args({65536, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
