// The device object's GET and SET beside the link client's raw requests they wrap, against the
// simulated glove on 127.0.0.1. Each benchmark reports the median round trip (p50_us).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "round_trip.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_sim/manager_glove.hpp"
#include "tovi_sim/sim_device.hpp"

namespace {

// One simulated glove and one connected device, shared by all the benchmarks here through get().
// The simulator is declared before the device because members are destroyed in reverse order: the
// device goes first, while the peer it talks to still exists.
struct Rig {
  std::unique_ptr<tovi_sim::SimDevice> sim;
  std::optional<tovi_sdk::device::ToviDevice> dev;
  Rig() {
    // mkdtemp writes the final name into this array, so it must be writable and not a string
    // literal. HOME changes before the connect below, so a later lookup of it finds the temporary
    // directory; if mkdtemp fails, HOME stays as it was.
    static char home[] = "/tmp/tovi-device-bench-XXXXXX";
    if (::mkdtemp(home)) ::setenv("HOME", home, 1);
    tovi_sim::SimConfig cfg;
    cfg.serial = "BENCHGLOVE0001";
    (void)tovi_sim::apply_manager_glove_profile(cfg);
    sim = std::make_unique<tovi_sim::SimDevice>(cfg);
    sim->start();
    tovi_sdk::manager::SdkConnectOptions o;
    o.auto_time_sync_interval_ms = std::nullopt;
    o.zenoh_sharing = false;
    auto d = tovi_sdk::manager::SdkManager::global().connect(tovi_sdk::manager::ByAddress{sim->udp_address()},
                                                             "bench", o);
    if (!d) throw std::runtime_error(d.error().to_string());
    dev = std::move(d).value();
  }
  static Rig& get() {
    // Built on the first call. The benchmarks call get() before their loops, so connecting is not
    // part of a measured round trip.
    static Rig r;
    return r;
  }
};


// The raw and the device SET send the same two bytes, so the pair differs only in the path taken.
const std::vector<std::uint8_t> kGain{0x90, 0x03};

void BM_ClientGetRaw(benchmark::State& state) {
  auto& r = Rig::get();
  tovi_bench::timed_round_trips(state, [&] { return r.dev->client().get_raw("settings/gain").ok(); });
}
void BM_DeviceGet(benchmark::State& state) {
  auto& r = Rig::get();
  tovi_bench::timed_round_trips(state, [&] { return r.dev->get("settings.gain").ok(); });
}
void BM_ClientSetRaw(benchmark::State& state) {
  auto& r = Rig::get();
  tovi_bench::timed_round_trips(state, [&] { return r.dev->client().set_raw("settings/gain", kGain).ok(); });
}
void BM_DeviceSet(benchmark::State& state) {
  auto& r = Rig::get();
  tovi_bench::timed_round_trips(state, [&] { return r.dev->set("settings.gain", kGain).ok(); });
}

// The two calls alternate in one loop, so the machine's load falls on both alike.
template <class A, class B>
void paired(benchmark::State& state, A&& client_call, B&& device_call) {
  std::vector<double> a, b;
  // Times one call and appends it in microseconds, whether the call succeeded or not; the returned
  // flag lets the loop stop.
  auto one = [](auto& f, std::vector<double>& out) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = f();
    out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    return ok;
  };
  for (auto _ : state) {
    if (!one(client_call, a) || !one(device_call, b)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  if (a.empty()) return;
  auto p50 = [](std::vector<double>& v) {
    // Only the middle element has to be in its sorted place, so a full sort is not needed. With
    // 20,000 samples this is index 10,000, the upper of the two middle values. The vector loses
    // its time order.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double pa = p50(a), pb = p50(b);
  state.counters["client_p50_us"] = pa;
  state.counters["device_p50_us"] = pb;
  // Medians of 50 us for the client and 55 us for the device give 1.1, so the part above 1 is what
  // the device object adds.
  state.counters["ratio"] = pb / pa;
}

void BM_GetPaired(benchmark::State& state) {
  auto& r = Rig::get();
  paired(
      state, [&] { return r.dev->client().get_raw("settings/gain").ok(); },
      [&] { return r.dev->get("settings.gain").ok(); });
}
void BM_SetPaired(benchmark::State& state) {
  auto& r = Rig::get();
  paired(
      state, [&] { return r.dev->client().set_raw("settings/gain", kGain).ok(); },
      [&] { return r.dev->set("settings.gain", kGain).ok(); });
}

}  // namespace

// Real time is used since a round trip is mostly waiting, which the CPU time of the calling thread
// would leave out.
BENCHMARK(BM_GetPaired)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_SetPaired)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_ClientGetRaw)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_DeviceGet)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_ClientSetRaw)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_DeviceSet)->Iterations(20000)->UseRealTime();
