// Realtime targets of the first-generation hand through the C interface at 1 kHz, over the
// simulated USB driver installed into the statically linked exports. Each call's latency is
// kept; counters "p50_us" and "p99_us" give its distribution, "late" the periods the loop
// missed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tovi/tovi.h"
#include "tovi_sim/glove_cdc_driver.hpp"
#include "tovi_sim/hand_driver.hpp"
#include "tovi_testing/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void BM_CRealtimeTargetsAt1kHz(benchmark::State& state) {
  tovi_testing::TempHome home;
  tovi_sim::SimHand::Options ho;
  ho.serial = "BENCHRT01";
  auto hand = std::make_shared<tovi_sim::SimHand>(ho);
  tovi_sim::SimHandDriver::install({hand});
  ToviDevice* dev = nullptr;
  ToviRealtimeController* rt = nullptr;
  if (tovi_hand_connect_sn(ho.serial.c_str(), "bench-rt", &dev) != TOVI_OK ||
      tovi_hand_realtime_controller_open(dev, 1000.0, &rt) != TOVI_OK) {
    state.SkipWithError(tovi_last_error());
    tovi_dev_release(dev);
    tovi_sim::SimHandDriver::uninstall();
    return;
  }
  constexpr int kCalls = 5000;  // 5 s at 1 kHz
  std::vector<double> us;
  us.reserve(kCalls);
  std::size_t late = 0;
  float targets[20] = {};
  for (auto _ : state) {
    auto next = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      next += std::chrono::microseconds(1000);
      for (int j = 0; j < 20; ++j) targets[j] = 0.001f * static_cast<float>((i + j) % 100);
      const auto t0 = Clock::now();
      if (tovi_hand_realtime_controller_set_target_position(rt, targets) != TOVI_OK) {
        state.SkipWithError(tovi_last_error());
        break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (Clock::now() > next) ++late;
      std::this_thread::sleep_until(next);
    }
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["max_us"] = us.back();
  }
  state.counters["late"] = static_cast<double>(late);
  tovi_hand_realtime_controller_close(rt);
  tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
  tovi_sim::SimHandDriver::uninstall();
}

}  // namespace

BENCHMARK(BM_CRealtimeTargetsAt1kHz)->Iterations(1)->Unit(benchmark::kMillisecond);
