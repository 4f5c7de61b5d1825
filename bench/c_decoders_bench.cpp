// The C interface's IMU decoder (postcard decode, record built, callback, release) beside the
// postcard decode of the same payload alone. Heap allocations per call are counted with a
// replaced operator new (which the shared library's allocations reach too) and reported as
// "allocs".

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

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

}  // namespace
