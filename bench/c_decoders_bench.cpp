// The C interface's IMU decoder (postcard decode, record built, callback, release) beside the
// postcard decode of the same payload alone. Heap allocations per call are counted with a
// replaced operator new (which the shared library's allocations reach too) and reported as
// "allocs". The typed diagnostics path is run over 10^6 frames of varying sizes and the growth
// of the resident set is reported as "rss_growth_kib" (flat: within 1 MiB).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <new>

#include <unistd.h>

#include "alloc_count.hpp"
#include "tovi/tovi.h"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/all.hpp"


namespace {

namespace gen = tovi_core::schemas::generated;

std::vector<std::uint8_t> imu_payload() {
  gen::ImuData d{.header = {.seq = 123456, .timestamp_us = 1766300000123456ull, .frame_id = "imu_palm"}};
  d.orientation = {0.1, 0.2, 0.3, 0.927};
  for (int i = 0; i < 9; ++i) {
    d.orientation_covariance[i] = 0.001 * i;
    d.angular_velocity_covariance[i] = 0.002 * i;
    d.linear_acceleration_covariance[i] = 0.003 * i;
  }
  d.angular_velocity = {0.01, -0.02, 0.03};
  d.linear_acceleration = {0.1, 9.81, -0.2};
  return tovi_core::codec::to_postcard(d);
}

void on_imu(std::uint8_t event, const ToviImuData* msg, void* user_data) {
  if (event == TOVI_SUB_EVENT_DATA) *static_cast<double*>(user_data) += msg->orientation.w;
}

void report_allocs(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_PostcardDecodeImuData(benchmark::State& state) {
  const auto bytes = imu_payload();
  const auto before = g_allocs.load();
  for (auto _ : state) {
    auto v = tovi_core::codec::from_postcard<gen::ImuData>(bytes);
    benchmark::DoNotOptimize(v);
  }
  report_allocs(state, before);
}
BENCHMARK(BM_PostcardDecodeImuData);

void BM_CDecodeImuData(benchmark::State& state) {
  const auto bytes = imu_payload();
  double sum = 0;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    __tovi_decode_imu_data(TOVI_SUB_EVENT_DATA, bytes.data(), bytes.size(), on_imu, &sum);
    benchmark::DoNotOptimize(sum);
  }
  report_allocs(state, before);
}
BENCHMARK(BM_CDecodeImuData);

// Resident pages of this process, in KiB.
long rss_kib() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A diagnostics report of `n` components, each with texts, codes and values.
std::vector<std::uint8_t> diagnostics_payload(std::uint32_t seq, std::size_t n) {
  gen::DiagnosticsFrame f;
  f.header.seq = seq;
  f.header.timestamp_us = 1766300000000000ull + seq;
  f.serial_number = "GLV0000000000001";
  f.level = "warning";
  for (std::size_t i = 0; i < n; ++i) {
    gen::DiagnosticsEntry e;
    e.id = static_cast<std::uint8_t>(i);
    e.name = "imu_" + std::to_string(i);
    e.kind = "imu";
    e.state = "online";
    e.level = i % 2 ? "ok" : "warning";
    e.message = std::string(16 + 8 * (seq % 5), 'm');
    e.action = "check the cable";
    e.codes.resize(1 + seq % 3);
    e.values.resize(2);
    f.components.push_back(std::move(e));
  }
  return tovi_core::codec::to_postcard(f);
}

void on_diagnostics(std::uint8_t event, const ToviDiagnosticsFrame* msg, void* user_data) {
  if (event == TOVI_SUB_EVENT_DATA) *static_cast<std::size_t*>(user_data) += msg->components_count;
}

void BM_CDecodeDiagnosticsRss(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::uint32_t k = 0; k < 64; ++k) payloads.push_back(diagnostics_payload(k, 1 + k % 8));
  std::size_t seen = 0;
  // Warm-up: the allocator's arenas reach their working size first.
  for (const auto& p : payloads) __tovi_decode_diagnostics_frame(TOVI_SUB_EVENT_DATA, p.data(), p.size(), on_diagnostics, &seen);
  const long before = rss_kib();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& p = payloads[i++ % payloads.size()];
    __tovi_decode_diagnostics_frame(TOVI_SUB_EVENT_DATA, p.data(), p.size(), on_diagnostics, &seen);
  }
  benchmark::DoNotOptimize(seen);
  state.counters["rss_growth_kib"] = static_cast<double>(rss_kib() - before);
}
BENCHMARK(BM_CDecodeDiagnosticsRss)->Iterations(1000000);

}  // namespace
