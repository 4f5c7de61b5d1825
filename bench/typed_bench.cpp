// Typed receives and stream cancels, each beside its bare peer in the same run.
//   BM_SubscriptionTryRecv<T>  send one sample, subscription_try_recv_typed of T (lag and flag
//                              checks, decode by encoding byte)
//   BM_BareRecvDecode<T>       send one sample, a bare broadcast try_recv and the postcard decode
//   BM_StreamCancelDrop        a stream's cancel made and destroyed (the id queued), queue drained
//   BM_MpscTrySend             a sender copied and its try_send, queue drained
// Counter allocs_per_op: heap allocations per iteration (the decoded value's own included).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "alloc_count.hpp"
#include "tovi_client/stream/cancel.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/encoding/payload_encoding.hpp"
#include "tovi_sdk/subscription/subscription.hpp"


namespace {

namespace rt = tovi_core::rt;
namespace gen = tovi_core::schemas::generated;
using tovi_sdk::subscription::RawSample;
using tovi_sdk::subscription::Subscription;

template <class T>
T sample_value();
template <>
gen::imu_data::ImuData sample_value() {
  gen::imu_data::ImuData v{};
  return v;
}
template <>
gen::tactile_frame::TactileFrame sample_value() {
  gen::tactile_frame::TactileFrame v{};
  v.data.assign(744, 0.25f);
  return v;
}

template <class T>
RawSample encoded() {
  const T v = sample_value<T>();
  std::vector<std::uint8_t> out;
  tovi_core::codec::postcard::encode(tovi_core::codec::type_desc<T>(), &v, out);
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(out));
}

void allocs(benchmark::State& st, std::uint64_t before) {
  st.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(st.iterations()));
}

template <class T>
void BM_SubscriptionTryRecv(benchmark::State& st) {
  auto [tx, rx] = rt::broadcast::channel<RawSample>(1024);
  Subscription<T> sub(std::move(rx), 0, "bench/topic", "bench", tovi_sdk::subscription_hub::SubscriptionHub::create(),
                      0, tovi_sdk::subscription_hub::new_closed_flag());
  const RawSample s = encoded<T>();
  const auto before = g_allocs.load();
  for (auto _ : st) {
    (void)tx.send(s);
    auto v = tovi_sdk::subscription::subscription_try_recv_typed(sub);
    benchmark::DoNotOptimize(v);
  }
  allocs(st, before);
}

template <class T>
void BM_BareRecvDecode(benchmark::State& st) {
  auto [tx, rx] = rt::broadcast::channel<RawSample>(1024);
  const RawSample s = encoded<T>();
  const auto before = g_allocs.load();
  for (auto _ : st) {
    (void)tx.send(s);
    auto r = rx.try_recv();
    T v{};
    if (r) benchmark::DoNotOptimize(tovi_core::codec::postcard::decode(tovi_core::codec::type_desc<T>(), **r, &v));
    benchmark::DoNotOptimize(v);
  }
  allocs(st, before);
}

void BM_StreamCancelDrop(benchmark::State& st) {
  auto [tx, rx] = rt::mpsc::channel<std::uint16_t>(256);
  const auto before = g_allocs.load();
  for (auto _ : st) {
    { tovi_client::stream::StreamCancel c(7, tx); }
    benchmark::DoNotOptimize(rx.try_recv());
  }
  allocs(st, before);
}

void BM_MpscTrySend(benchmark::State& st) {
  auto [tx, rx] = rt::mpsc::channel<std::uint16_t>(256);
  const auto before = g_allocs.load();
  for (auto _ : st) {
    {
      auto copy = tx;
      benchmark::DoNotOptimize(copy.try_send(7));
    }
    benchmark::DoNotOptimize(rx.try_recv());
  }
  allocs(st, before);
}

BENCHMARK(BM_SubscriptionTryRecv<gen::imu_data::ImuData>);
BENCHMARK(BM_BareRecvDecode<gen::imu_data::ImuData>);
BENCHMARK(BM_SubscriptionTryRecv<gen::tactile_frame::TactileFrame>);
BENCHMARK(BM_BareRecvDecode<gen::tactile_frame::TactileFrame>);
BENCHMARK(BM_StreamCancelDrop);
BENCHMARK(BM_MpscTrySend);

}  // namespace
