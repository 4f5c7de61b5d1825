// The C interface's device GET and raw subscription beside the C++ calls they wrap, against a
// simulated glove on 127.0.0.1 in the same process. The C side runs through the shared library
// (its own manager and hub); the C++ side through the static SDK.
//   BM_CGetVsCppGet: the C GET and the C++ GET it wraps in alternating rounds, each against its
//   own simulated glove in a process of its own (so that the CPU figures are the client's), with wall
//   time, process CPU and thread runs per call.
//   BM_CppGet / BM_CGet: one GET round trip each.
//   BM_CppHubSubscriber / BM_CRawSubscription: 256-byte frames at 10 kHz for 2 s; counters
//   "msgs/s" and "cpu_us/msg" (CPU time of the receiving thread per message: the C callback
//   thread from its first message to its Closed event, the C++ subscriber's own thread).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "round_trip.hpp"
#include "tovi/tovi.h"
#include "tovi_sdk/subscription/subscription.hpp"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sim/manager_glove.hpp"
#include "tovi_sim/sim_device.hpp"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<tovi_sim::SimDevice> start_glove(const std::string& serial, double rate_hz, std::size_t payload) {
  tovi_sim::SimConfig cfg;
  cfg.serial = serial;
  tovi_sim::apply_manager_glove_profile(cfg);
  cfg.stream_rate_hz = rate_hz;
  cfg.stream_payload_len = payload;
  auto sim = std::make_unique<tovi_sim::SimDevice>(cfg);
  sim->start();
  return sim;
}

}  // namespace

// A glove of the manager's profile that streams nothing, in a process of its own; the
// configuration's name is its serial number.
TOVI_BENCH_ROLE(sim) {
  tovi_sim::SimConfig cfg;
  cfg.serial = tovi_bench::sim_config_name();
  tovi_sim::apply_manager_glove_profile(cfg);
  cfg.stream_rate_hz = 0;
  return tovi_bench::serve_sim<tovi_sim::SimDevice>(cfg);
}

namespace {

tovi_sdk::manager::SdkConnectOptions cpp_options() {
  tovi_sdk::manager::SdkConnectOptions o;
  o.auto_time_sync_interval_ms = std::nullopt;
  o.zenoh_sharing = false;
  return o;
}

ToviConnectOptions c_options() {
  ToviConnectOptions o;
  tovi_connect_options_default(&o);
  o.auto_time_sync = 0;
  o.zenoh_fallback = 0;
  return o;
}

ToviDevice* c_connect(const std::string& address, const char* alias) {
  ToviConnectTarget t{};
  t.kind = TOVI_TARGET_KIND_ADDR;
  t.value = address.c_str();
  ToviConnectOptions o = c_options();
  ToviDevice* dev = nullptr;
  if (tovi_connect(&t, alias, &o, &dev) != TOVI_OK) return nullptr;
  return dev;
}

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Eleven rounds of 2000 GETs per side. The gloves run in processes of their own, started before
// either side connects.
void BM_CGetVsCppGet(benchmark::State& state) {
  auto glove = [](const char* serial) { return tovi_bench::sim_child(serial); };
  auto c_sim = glove("BENCHALTC0000001");
  auto cpp_sim = glove("BENCHALTCPP00001");
  ToviDevice* c_dev = c_connect("127.0.0.1:" + std::to_string(c_sim.port()), "benchaltc");
  if (c_dev == nullptr) {
    state.SkipWithError(tovi_last_error());
    return;
  }
  auto cpp_dev = tovi_sdk::manager::SdkManager::global().connect(
      tovi_sdk::manager::ByAddress{"127.0.0.1:" + std::to_string(cpp_sim.port())}, "benchaltcpp", cpp_options());
  if (!cpp_dev) {
    state.SkipWithError(cpp_dev.error().to_string().c_str());
    tovi_dev_disconnect(c_dev);
    tovi_dev_release(c_dev);
    return;
  }
  tovi_bench::alternate_passes(
      state, 2000,
      [&] {
        uint8_t* buf = nullptr;
        size_t len = 0;
        const bool ok = tovi_dev_get(c_dev, "settings.gain", &buf, &len) == TOVI_OK;
        tovi_buffer_free(buf, len);
        return ok;
      },
      [&] { return cpp_dev->get("settings.gain").ok(); });
  (void)cpp_dev->disconnect();
  tovi_dev_disconnect(c_dev);
  tovi_dev_release(c_dev);
}
BENCHMARK(BM_CGetVsCppGet)->Iterations(11)->Unit(benchmark::kMillisecond);

void BM_CppGet(benchmark::State& state) {
  auto sim = start_glove("BENCHGETCPP00001", 0, 64);
  auto dev = tovi_sdk::manager::SdkManager::global().connect(tovi_sdk::manager::ByAddress{sim->udp_address()},
                                                             "benchcppget", cpp_options());
  if (!dev) {
    state.SkipWithError(dev.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    auto v = dev->get("settings.gain");
    benchmark::DoNotOptimize(v);
  }
  (void)dev->disconnect();
}

void BM_CGet(benchmark::State& state) {
  auto sim = start_glove("BENCHGETC0000001", 0, 64);
  ToviDevice* dev = c_connect(sim->udp_address(), "benchcget");
  if (dev == nullptr) {
    state.SkipWithError(tovi_last_error());
    return;
  }
  for (auto _ : state) {
    uint8_t* buf = nullptr;
    size_t len = 0;
    if (tovi_dev_get(dev, "settings.gain", &buf, &len) != TOVI_OK) state.SkipWithError(tovi_last_error());
    tovi_buffer_free(buf, len);
  }
  tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
}

constexpr auto kStreamFor = 2s;

void report(benchmark::State& state, std::uint64_t msgs, double secs, double cpu_s) {
  state.counters["msgs/s"] = static_cast<double>(msgs) / secs;
  state.counters["cpu_us/msg"] = msgs > 0 ? cpu_s * 1e6 / static_cast<double>(msgs) : 0.0;
}

void BM_CppHubSubscriber(benchmark::State& state) {
  auto sim = start_glove("BENCHSUBCPP00001", 10000, 256);
  auto dev = tovi_sdk::manager::SdkManager::global().connect(tovi_sdk::manager::ByAddress{sim->udp_address()},
                                                             "benchcppsub", cpp_options());
  if (!dev) {
    state.SkipWithError(dev.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    auto sub = dev->subscribe_untyped("imu");
    if (!sub) {
      state.SkipWithError(sub.error().to_string().c_str());
      break;
    }
    std::atomic<bool> stop{false};
    std::uint64_t msgs = 0, bytes = 0;
    tovi_core::rt::CancellationToken token;
    double cpu_s = 0;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread t([&] {
      const double cpu0 = thread_cpu_s();
      while (!stop.load()) {
        auto m = sub->receiver.blocking_recv(token);
        if (m) {
          ++msgs;
          bytes += (*m)->size();
        } else if (!m.error().is_lagged()) {
          break;
        }
      }
      cpu_s = thread_cpu_s() - cpu0;
    });
    std::this_thread::sleep_for(kStreamFor);
    stop = true;
    token.cancel();
    t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report(state, msgs, secs, cpu_s);
    benchmark::DoNotOptimize(bytes);
    sub->guard->close();  // the hub entry given back once
  }
  (void)dev->disconnect();
}

struct CCount {
  std::atomic<std::uint64_t> msgs{0};
  std::atomic<std::uint64_t> bytes{0};
  double cpu_first = 0, cpu_s = 0;  // on the callback thread only
};

void on_c_sample(uint8_t event, const uint8_t*, size_t len, uint64_t, uint64_t, void* user_data) {
  auto* c = static_cast<CCount*>(user_data);
  if (event == TOVI_SUB_EVENT_CLOSED) c->cpu_s = thread_cpu_s() - c->cpu_first;
  if (event != TOVI_SUB_EVENT_DATA) return;
  if (c->msgs.load(std::memory_order_relaxed) == 0) c->cpu_first = thread_cpu_s();
  c->msgs.fetch_add(1, std::memory_order_relaxed);
  c->bytes.fetch_add(len, std::memory_order_relaxed);
}

void BM_CRawSubscription(benchmark::State& state) {
  auto sim = start_glove("BENCHSUBC0000001", 10000, 256);
  ToviDevice* dev = c_connect(sim->udp_address(), "benchcsub");
  if (dev == nullptr) {
    state.SkipWithError(tovi_last_error());
    return;
  }
  for (auto _ : state) {
    CCount count;
    ToviSubscription* sub = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    if (tovi_sub_open(dev, "imu", on_c_sample, &count, &sub) != TOVI_OK) {
      state.SkipWithError(tovi_last_error());
      break;
    }
    std::this_thread::sleep_for(kStreamFor);
    tovi_sub_close(sub);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report(state, count.msgs.load(), secs, count.cpu_s);
  }
  tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
}

}  // namespace

BENCHMARK(BM_CppGet)->Repetitions(3)->ReportAggregatesOnly(false);
BENCHMARK(BM_CGet)->Repetitions(3)->ReportAggregatesOnly(false);
BENCHMARK(BM_CppHubSubscriber)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CRawSubscription)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
