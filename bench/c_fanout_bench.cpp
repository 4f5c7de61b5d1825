// Fan-out of one 500 Hz glove topic to 1, 10, 100 and 1,000 C subscriptions, each on its own
// callback thread, against the simulated glove on 127.0.0.1. Counters:
//   deliveries_per_s  data callbacks per second, all subscriptions together
//   lost              messages neither delivered nor counted in a LAGGED event (must be 0)
//   lagged            messages counted in LAGGED events
//   spread_p50_us, spread_max_us  for one message, its last callback minus its first
//   cpu_ns_per_delivery  the process's CPU time over the window (simulated glove included)
//                        divided by the deliveries

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proc_cpu.hpp"
#include "tovi/tovi.h"
#include "tovi_sim/manager_glove.hpp"
#include "tovi_sim/sim_device.hpp"
#include "tovi_testing/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kRateHz = 500;
constexpr auto kWarmUp = std::chrono::milliseconds(500);
constexpr auto kWindow = std::chrono::seconds(4);
constexpr std::size_t kSlots = 2500;  // arrival times kept per subscription (5 s at 500 Hz)

std::atomic<std::uint64_t> g_base{UINT64_MAX};  // first sequence number of the window

struct Tally {
  std::uint64_t first = UINT64_MAX, last = 0, data = 0, lagged = 0;
  std::atomic<std::uint64_t> delivered{0};  // read by the measuring thread at the window's ends
  std::vector<std::int64_t> arrival = std::vector<std::int64_t>(kSlots, -1);

  static void on_event(uint8_t event, const uint8_t* data, size_t len, uint64_t, uint64_t lagged, void* user_data) {
    auto* t = static_cast<Tally*>(user_data);
    if (event == TOVI_SUB_EVENT_LAGGED) t->lagged += lagged;
    if (event != TOVI_SUB_EVENT_DATA || len < 8) return;
    std::uint64_t seq = 0;
    std::memcpy(&seq, data, 8);
    if (t->first == UINT64_MAX) t->first = seq;
    t->last = seq;
    ++t->data;
    t->delivered.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t base = g_base.load(std::memory_order_relaxed);
    if (seq >= base && seq - base < kSlots) t->arrival[seq - base] = Clock::now().time_since_epoch().count();
  }
};

void BM_CFanout500Hz(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  tovi_testing::TempHome home;
  tovi_sim::SimConfig cfg;
  cfg.serial = "BENCHFAN" + std::to_string(n);
  tovi_sim::apply_manager_glove_profile(cfg);
  cfg.stream_rate_hz = kRateHz;
  cfg.stream_payload_len = 64;
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  ToviConnectOptions o;
  tovi_connect_options_default(&o);
  o.zenoh_fallback = 0;
  o.auto_time_sync = 0;
  const std::string addr = sim.udp_address();
  ToviConnectTarget target{};
  target.kind = TOVI_TARGET_KIND_ADDR;
  target.value = addr.c_str();
  ToviDevice* dev = nullptr;
  if (tovi_connect(&target, "bench-fanout", &o, &dev) != TOVI_OK) {
    state.SkipWithError(tovi_last_error());
    return;
  }
  for (auto _ : state) {
    g_base = UINT64_MAX;
    std::vector<std::unique_ptr<Tally>> tallies(n);
    std::vector<ToviSubscription*> subs(n, nullptr);
    for (std::size_t i = 0; i < n; ++i) {
      tallies[i] = std::make_unique<Tally>();
      if (tovi_sub_open(dev, "imu", &Tally::on_event, tallies[i].get(), &subs[i]) != TOVI_OK) {
        state.SkipWithError(tovi_last_error());
        break;
      }
    }
    std::this_thread::sleep_for(kWarmUp);
    // The window starts a little after the newest message anyone has seen.
    std::uint64_t newest = 0;
    for (const auto& t : tallies) newest = std::max(newest, t->last);
    g_base = newest + 50;
    auto delivered = [&] {
      std::uint64_t n = 0;
      for (const auto& t : tallies) n += t->delivered.load(std::memory_order_relaxed);
      return n;
    };
    const auto cpu0 = tovi_bench::process_cpu_ns(getpid());
    const auto d0 = delivered();
    std::this_thread::sleep_for(kWindow);
    const auto cpu1 = tovi_bench::process_cpu_ns(getpid());
    const std::uint64_t window_data = delivered() - d0;
    for (auto* s : subs) tovi_sub_close(s);

    std::uint64_t lost = 0, lagged = 0;
    for (const auto& t : tallies) {
      if (t->data > 0) lost += (t->last - t->first + 1) - t->data - std::min(t->lagged, t->last - t->first + 1 - t->data);
      lagged += t->lagged;
    }
    std::vector<double> spread;
    for (std::size_t k = 0; k < kSlots; ++k) {
      std::int64_t lo = INT64_MAX, hi = INT64_MIN;
      for (const auto& t : tallies) {
        const auto a = t->arrival[k];
        if (a < 0) continue;
        lo = std::min(lo, a);
        hi = std::max(hi, a);
      }
      if (lo <= hi) spread.push_back(static_cast<double>(hi - lo) / 1000.0);
    }
    std::sort(spread.begin(), spread.end());
    const double seconds = std::chrono::duration<double>(kWindow).count();
    state.counters["deliveries_per_s"] = static_cast<double>(window_data) / seconds;
    state.counters["expected_per_s"] = static_cast<double>(n) * kRateHz;
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["lagged"] = static_cast<double>(lagged);
    state.counters["spread_p50_us"] = spread.empty() ? 0 : spread[spread.size() / 2];
    state.counters["spread_max_us"] = spread.empty() ? 0 : spread.back();
    state.counters["cpu_ns_per_delivery"] =
        window_data == 0 ? 0 : static_cast<double>(cpu1 - cpu0) / static_cast<double>(window_data);
  }
  tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
}
BENCHMARK(BM_CFanout500Hz)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening and closing one C subscription over and over, with another subscription of the topic
// held open (the hub entry is shared; arg 1) or not (every cycle subscribes and cancels the device
// stream; arg 0). Counters: heap_bytes_per_cycle (allocated and not freed, glibc's count) and
// rss_kb_growth over the measured cycles, after a tenth as many to settle.
std::size_t rss_kb() {
  std::ifstream f("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

void ignore(uint8_t, const uint8_t*, size_t, uint64_t, uint64_t, void*) {}

void BM_CSubscriptionChurn(benchmark::State& state) {
  const bool shared_entry = state.range(0) != 0;
  const int cycles = static_cast<int>(state.range(1));
  tovi_testing::TempHome home;
  tovi_sim::SimConfig cfg;
  cfg.serial = std::string("BENCHCHURN") + (shared_entry ? "S" : "N");
  tovi_sim::apply_manager_glove_profile(cfg);
  cfg.stream_rate_hz = 500;
  cfg.keep_log = false;  // the simulated device's record of what it received is not the library's
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  ToviConnectOptions o;
  tovi_connect_options_default(&o);
  o.zenoh_fallback = 0;
  o.auto_time_sync = 0;
  const std::string addr = sim.udp_address();
  ToviConnectTarget target{};
  target.kind = TOVI_TARGET_KIND_ADDR;
  target.value = addr.c_str();
  ToviDevice* dev = nullptr;
  if (tovi_connect(&target, "bench-churn", &o, &dev) != TOVI_OK) {
    state.SkipWithError(tovi_last_error());
    return;
  }
  ToviSubscription* anchor = nullptr;
  if (shared_entry) tovi_sub_open(dev, "imu", &ignore, nullptr, &anchor);
  auto run = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ToviSubscription* sub = nullptr;
      if (tovi_sub_open(dev, "imu", &ignore, nullptr, &sub) != TOVI_OK) {
        state.SkipWithError(tovi_last_error());
        return;
      }
      tovi_sub_close(sub);
    }
  };
  for (auto _ : state) {
    run(cycles / 10);
    const auto heap0 = mallinfo2().uordblks;
    const auto rss0 = rss_kb();
    run(cycles);
    const auto heap1 = mallinfo2().uordblks;
    const auto rss1 = rss_kb();
    state.counters["heap_bytes_per_cycle"] = (static_cast<double>(heap1) - static_cast<double>(heap0)) / cycles;
    state.counters["rss_kb_growth"] = static_cast<double>(rss1) - static_cast<double>(rss0);
  }
  tovi_sub_close(anchor);
  tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
}
BENCHMARK(BM_CSubscriptionChurn)->Args({1, 100000})->Args({0, 100000})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
