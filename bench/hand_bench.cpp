// The first-generation hand's hot paths against the simulated hand and glove, each beside a peer
// measured in the same run:
// - the joint/states cycle (feedback copy, postcard encode, broadcast send) beside a memcpy of its
//   160 bytes and a plain mutex-guarded queue push; plus the real 1 kHz stream thread's CPU share
//   and the p99 of its frame intervals at an idle receiver (counters cpu_pct, p99_interval_us);
// - a 20-object batch and a glove request beside a two-thread mutex + condition-variable ping-pong.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_sdk/devices/tovi_hand/composite.hpp"
#include "tovi_sim/glove_cdc_driver.hpp"
#include "tovi_sim/hand_driver.hpp"
#include "tovi_testing/thread_stats.hpp"

namespace th = tovi_sdk::devices::tovi_hand;
using namespace std::chrono_literals;

namespace {

struct Rig {
  Rig() {
    tovi_sim::SimHand::Options o;
    o.latency = 0ms;
    hand = std::make_shared<tovi_sim::SimHand>(o);
    tovi_sim::SimHandDriver::install({hand});
    glove = std::make_shared<tovi_sim::SimGlove>();
    tovi_sim::SimGloveDriver::install({glove});
    auto s = th::open_hand_driver(std::nullopt).value();
    auto g = th::open_tactile_driver(th::list_tactile_gloves().value().at(0)).value();
    composite = th::HandComposite::create(th::tovi_hand_capability(), "BENCH", std::move(s), std::move(g));
    composite->set_arc_self(composite);
  }
  ~Rig() {
    composite->disconnect();
    composite.reset();
    tovi_sim::SimHandDriver::uninstall();
    tovi_sim::SimGloveDriver::uninstall();
  }
  std::shared_ptr<tovi_sim::SimHand> hand;
  std::shared_ptr<tovi_sim::SimGlove> glove;
  std::shared_ptr<th::HandComposite> composite;
};

void BM_JointStatesCycle(benchmark::State& state) {
  auto bus = std::make_shared<th::HandBus>(nullptr);
  th::RealtimeController c(bus, true);
  auto [tx, rx] = tovi_core::rt::broadcast::channel<tovi_client::RawSample>(64);
  std::uint32_t seq = 0;
  for (auto _ : state) {
    const auto pos = c.get_actual_position();
    th::HandJointStates m;
    m.header.seq = seq++;
    m.header.timestamp_us = 1;
    if (pos) m.position.assign(pos->begin(), pos->end());
    auto r = tx.send(std::make_shared<const std::vector<std::uint8_t>>(tovi_core::codec::to_postcard(m)));
    benchmark::DoNotOptimize(r);
    while (rx.try_recv()) {
    }
  }
}
BENCHMARK(BM_JointStatesCycle);

void BM_Memcpy160AndQueuePush(benchmark::State& state) {
  std::array<double, 20> src{};
  std::mutex mu;
  std::deque<std::array<std::uint8_t, 160>> q;
  for (auto _ : state) {
    std::array<std::uint8_t, 160> buf;
    std::memcpy(buf.data(), src.data(), 160);
    {
      std::lock_guard lk(mu);
      q.push_back(buf);
      if (q.size() > 64) q.pop_front();
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memcpy160AndQueuePush);

// CPU time of this process's threads whose name starts with `prefix`.
long long thread_cpu_ns(const std::string& prefix) { return tovi_testing::named_thread_totals(prefix).cpu_ns; }

// The real stream thread at 1 kHz, one receiver: its CPU share and the receiver's frame intervals.
void BM_JointStatesStream1kHz(benchmark::State& state) {
  Rig rig;
  auto sub = rig.composite->subscribe("joint/states").value();
  (void)sub.receiver.blocking_recv();
  std::vector<double> intervals;
  double cpu_pct = 0;
  for (auto _ : state) {
    const auto cpu0 = thread_cpu_ns("tovi_hand_state");
    const auto t0 = std::chrono::steady_clock::now();
    auto last = t0;
    while (std::chrono::steady_clock::now() - t0 < 1s) {
      auto m = sub.receiver.blocking_recv();
      const auto now = std::chrono::steady_clock::now();
      if (m) intervals.push_back(std::chrono::duration<double, std::micro>(now - last).count());
      last = now;
    }
    const double wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    cpu_pct = 100.0 * static_cast<double>(thread_cpu_ns("tovi_hand_state") - cpu0) / wall;
  }
  std::sort(intervals.begin(), intervals.end());
  state.counters["cpu_pct"] = cpu_pct;
  state.counters["p99_interval_us"] = intervals.empty() ? 0 : intervals[intervals.size() * 99 / 100];
  state.counters["frames"] = static_cast<double>(intervals.size()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_JointStatesStream1kHz)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SdoBatch20(benchmark::State& state) {
  Rig rig;
  // A joint-state read is one batch of the 20 position objects through the composite's session.
  for (auto _ : state) {
    auto r = rig.composite->hand_read_joint_state();
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SdoBatch20)->UseRealTime();

void BM_GloveRequest(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    auto r = rig.composite->get("tactile/handedness");
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GloveRequest)->UseRealTime();

// Two threads hand one token back and forth under a mutex and two condition variables.
void BM_MutexCvPingPong(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable to_b, to_a;
  int turn = 0;  // 0: a's turn, 1: b's
  bool stop = false;
  std::thread b([&] {
    std::unique_lock lk(mu);
    for (;;) {
      to_b.wait(lk, [&] { return turn == 1 || stop; });
      if (stop) return;
      turn = 0;
      to_a.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock lk(mu);
    turn = 1;
    to_b.notify_one();
    to_a.wait(lk, [&] { return turn == 0; });
  }
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  to_b.notify_one();
  b.join();
}
BENCHMARK(BM_MutexCvPingPong)->UseRealTime();

}  // namespace
