// Broadcast 1 -> 8 receivers: tovi_core::rt::broadcast (async receivers on a runtime, and blocking
// receiver threads) beside a mutex + condition-variable queue per receiver, in the same run.
// BM_BroadcastBlockingAlternating_{p50,p99,cpu}: the blocking receiver threads and the queues in
// turns (tovi_bench::alternate), one latency pass of each per round: p50 and p99 send-to-receive
// time over all receivers (µs) and the CPU per message as above (µs).
// Throughput: the sender sends bursts of 256 messages and waits until all 8 receivers have them
// (the same protocol for every variant, so nobody lags). Latency: one message at a time; counters
// p50_us / p99_us give send-to-receive time over all receivers. Every mode also counts, per
// message sent, the process's CPU less the sender's polling for the receivers (cpu_us_per_msg)
// and how often its threads were put on a CPU (runs_per_msg: thread wake-ups).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include "alternating.hpp"
#include "proc_cpu.hpp"
#include "tovi_core/platform/thread.hpp"
#include "tovi_core/rt.hpp"

namespace rt = tovi_core::rt;
namespace bc = tovi_core::rt::broadcast;

namespace {

constexpr int kReceivers = 8;
constexpr int kBurst = 256;

struct Payload {
  std::array<std::uint8_t, 64> bytes{};
};
struct Msg {
  std::shared_ptr<const Payload> payload;  // shared, like a raw sample
  std::int64_t sent_ns = 0;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double thread_cpu_ns() { return static_cast<double>(tovi_core::platform::current_thread_cpu_ns()); }

struct alignas(64) Counter {
  std::atomic<std::uint64_t> n{0};
};

struct Sink {
  std::array<Counter, kReceivers> done;
  std::array<std::vector<std::int64_t>, kReceivers> lat;
  std::atomic<bool> record{false};
  void wait_all(std::uint64_t target) {
    for (auto& c : done)
      while (c.n.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }
  void note(int r, const Msg& m) {
    if (record.load(std::memory_order_relaxed)) lat[r].push_back(now_ns() - m.sent_ns);
    benchmark::DoNotOptimize(m.payload->bytes[0]);
    done[r].n.fetch_add(1, std::memory_order_release);
  }
  void report(benchmark::State& state) {
    std::vector<std::int64_t> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    if (all.empty()) return;
    std::sort(all.begin(), all.end());
    state.counters["p50_us"] = static_cast<double>(all[all.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(all[all.size() * 99 / 100]) / 1000.0;
  }
};

// The peer: one mutex + condition-variable queue per receiver.
struct CvQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Msg> q;
  bool closed = false;
  void push(const Msg& m) {
    {
      std::lock_guard lk(mu);
      q.push_back(m);
    }
    cv.notify_one();
  }
  bool pop(Msg& out) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !q.empty() || closed; });
    if (q.empty()) return false;
    out = std::move(q.front());
    q.pop_front();
    return true;
  }
  void close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

enum class Mode { Throughput, Latency };

template <class SendFn>
void drive(benchmark::State& state, Sink& sink, Mode mode, SendFn&& send) {
  auto payload = std::make_shared<const Payload>();
  std::uint64_t sent = 0;
  if (mode == Mode::Latency) sink.record = true;
  const auto before = tovi_bench::process_sched(::getpid());
  double waiting_ns = 0;  // the driver's own polling, left out of the CPU per message
  for (auto _ : state) {
    int n = mode == Mode::Throughput ? kBurst : 1;
    for (int i = 0; i < n; ++i) send(Msg{payload, now_ns()});
    sent += static_cast<std::uint64_t>(n);
    const double w0 = thread_cpu_ns();
    sink.wait_all(sent);
    waiting_ns += thread_cpu_ns() - w0;
  }
  const auto after = tovi_bench::process_sched(::getpid());
  const double msgs = static_cast<double>(std::max<std::uint64_t>(sent, 1));
  state.counters["cpu_us_per_msg"] = (static_cast<double>(after.cpu_ns - before.cpu_ns) - waiting_ns) / 1000.0 / msgs;
  state.counters["runs_per_msg"] = static_cast<double>(after.runs - before.runs) / msgs;
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.counters["deliveries/s"] =
      benchmark::Counter(static_cast<double>(sent) * kReceivers, benchmark::Counter::kIsRate);
  sink.report(state);
}

void BM_RtBroadcastAsync(benchmark::State& state, Mode mode) {
  auto runtime = rt::Runtime::multi_thread("bench-rt", kReceivers);
  Sink sink;
  auto [tx, rx0] = bc::channel<Msg>(1024);
  std::vector<rt::JoinHandle<void>> hs;
  for (int r = 0; r < kReceivers; ++r) {
    hs.push_back(runtime.spawn([rx = tx.subscribe(), &sink, r]() mutable -> rt::Task<void> {
      for (;;) {
        auto m = co_await rx.recv();
        if (!m.ok()) {
          if (m.error().is_closed()) co_return;
          continue;
        }
        sink.note(r, m.value());
      }
    }));
  }
  { auto gone = std::move(rx0); }
  drive(state, sink, mode, [&](Msg m) { (void)tx.send(std::move(m)); });
  { auto gone = std::move(tx); }
  for (auto& h : hs) (void)h.join_blocking();
}

void BM_RtBroadcastBlockingThreads(benchmark::State& state, Mode mode) {
  Sink sink;
  auto [tx, rx0] = bc::channel<Msg>(1024);
  std::vector<std::thread> ts;
  for (int r = 0; r < kReceivers; ++r) {
    ts.emplace_back([rx = tx.subscribe(), &sink, r]() mutable {
      for (;;) {
        auto m = rx.blocking_recv();
        if (!m.ok()) {
          if (m.error().is_closed()) return;
          continue;
        }
        sink.note(r, m.value());
      }
    });
  }
  { auto gone = std::move(rx0); }
  drive(state, sink, mode, [&](Msg m) { (void)tx.send(std::move(m)); });
  { auto gone = std::move(tx); }
  for (auto& t : ts) t.join();
}

void BM_MutexCvQueues(benchmark::State& state, Mode mode) {
  Sink sink;
  std::array<CvQueue, kReceivers> qs;
  std::vector<std::thread> ts;
  for (int r = 0; r < kReceivers; ++r) {
    ts.emplace_back([&, r] {
      Msg m;
      while (qs[r].pop(m)) sink.note(r, m);
    });
  }
  drive(state, sink, mode, [&](const Msg& m) {
    for (auto& q : qs) q.push(m);
  });
  for (auto& q : qs) q.close();
  for (auto& t : ts) t.join();
}


// ---- alternating: both sides kept running, one latency pass of each per round ----
struct PassFigures {
  double p50_us = 0, p99_us = 0, cpu_us = 0;
};

// One message at a time to the receivers of `sink`, `n` of them: the figures of the pass.
template <class SendFn>
PassFigures latency_pass(Sink& sink, std::uint64_t& sent, int n, SendFn&& send) {
  static const auto payload = std::make_shared<const Payload>();
  for (auto& v : sink.lat) {
    v.clear();
    v.reserve(static_cast<std::size_t>(n));
  }
  sink.record = true;
  const auto before = tovi_bench::process_sched(::getpid());
  double waiting_ns = 0;
  for (int i = 0; i < n; ++i) {
    send(Msg{payload, now_ns()});
    ++sent;
    const double w0 = thread_cpu_ns();
    sink.wait_all(sent);
    waiting_ns += thread_cpu_ns() - w0;
  }
  const auto after = tovi_bench::process_sched(::getpid());
  sink.record = false;
  std::vector<std::int64_t> all;
  for (auto& v : sink.lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  PassFigures f;
  f.p50_us = static_cast<double>(all[all.size() / 2]) / 1000.0;
  f.p99_us = static_cast<double>(all[all.size() * 99 / 100]) / 1000.0;
  f.cpu_us = (static_cast<double>(after.cpu_ns - before.cpu_ns) - waiting_ns) / 1000.0 / n;
  return f;
}

struct BlockingBroadcastRig {
  Sink sink;
  std::uint64_t sent = 0;
  std::optional<bc::Sender<Msg>> tx;
  std::vector<std::thread> ts;
  BlockingBroadcastRig() {
    auto [t, rx0] = bc::channel<Msg>(1024);
    for (int r = 0; r < kReceivers; ++r) {
      ts.emplace_back([rx = t.subscribe(), this, r]() mutable {
        for (;;) {
          auto m = rx.blocking_recv();
          if (!m.ok()) {
            if (m.error().is_closed()) return;
            continue;
          }
          sink.note(r, m.value());
        }
      });
    }
    tx.emplace(std::move(t));
  }
  ~BlockingBroadcastRig() {
    tx.reset();
    for (auto& t : ts) t.join();
  }
  PassFigures pass(int n) {
    return latency_pass(sink, sent, n, [&](Msg m) { (void)tx->send(std::move(m)); });
  }
};

struct CvQueuesRig {
  Sink sink;
  std::uint64_t sent = 0;
  std::array<CvQueue, kReceivers> qs;
  std::vector<std::thread> ts;
  CvQueuesRig() {
    for (int r = 0; r < kReceivers; ++r) {
      ts.emplace_back([this, r] {
        Msg m;
        while (qs[r].pop(m)) sink.note(r, m);
      });
    }
  }
  ~CvQueuesRig() {
    for (auto& q : qs) q.close();
    for (auto& t : ts) t.join();
  }
  PassFigures pass(int n) {
    return latency_pass(sink, sent, n, [&](const Msg& m) {
      for (auto& q : qs) q.push(m);
    });
  }
};

void BM_BroadcastBlockingAlternating(benchmark::State& state, double PassFigures::*figure) {
  BlockingBroadcastRig ours;
  CvQueuesRig peer;
  constexpr int kMsgs = 2000;
  (void)ours.pass(200);  // warm-up: threads started, caches filled
  (void)peer.pass(200);
  tovi_bench::alternate(
      state, [&] { return ours.pass(kMsgs).*figure; }, [&] { return peer.pass(kMsgs).*figure; });
}
void BM_BroadcastBlockingAlternating_p50(benchmark::State& s) { BM_BroadcastBlockingAlternating(s, &PassFigures::p50_us); }
void BM_BroadcastBlockingAlternating_p99(benchmark::State& s) { BM_BroadcastBlockingAlternating(s, &PassFigures::p99_us); }
void BM_BroadcastBlockingAlternating_cpu(benchmark::State& s) { BM_BroadcastBlockingAlternating(s, &PassFigures::cpu_us); }

}  // namespace

BENCHMARK(BM_BroadcastBlockingAlternating_p50)->Iterations(9)->UseRealTime();
BENCHMARK(BM_BroadcastBlockingAlternating_p99)->Iterations(9)->UseRealTime();
BENCHMARK(BM_BroadcastBlockingAlternating_cpu)->Iterations(9)->UseRealTime();

namespace {
}  // namespace

// A receive loop that puts a timeout on every receive, where the receive always wins: the cost of
// a timeout given up before its deadline, as process CPU per iteration (every thread counts).
double process_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

void BM_RtTimeoutGivenUp(benchmark::State& state) {
  auto runtime = rt::Runtime::multi_thread("bench-timeout", 2);
  const std::int64_t n = 20000;
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = process_cpu_us();
    runtime.block_on([n]() -> rt::Task<void> {
      for (std::int64_t i = 0; i < n; ++i) {
        auto r = co_await rt::timeout(std::chrono::seconds(2), []() -> rt::Task<int> {
          co_await rt::yield_now();  // the timeout is armed before the operation wins
          co_return 1;
        }());
        benchmark::DoNotOptimize(r);
      }
    }());
    cpu += process_cpu_us() - c0;
  }
  state.counters["cpu_us_per_timeout"] = cpu / (static_cast<double>(n) * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RtTimeoutGivenUp)->UseRealTime()->Iterations(10);

BENCHMARK_CAPTURE(BM_RtBroadcastAsync, throughput, Mode::Throughput)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_RtBroadcastBlockingThreads, throughput, Mode::Throughput)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_MutexCvQueues, throughput, Mode::Throughput)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_RtBroadcastAsync, latency, Mode::Latency)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_RtBroadcastBlockingThreads, latency, Mode::Latency)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_MutexCvQueues, latency, Mode::Latency)->UseRealTime()->MinTime(1.0);
