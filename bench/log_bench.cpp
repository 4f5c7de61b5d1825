// Log facade costs: a call below the maximum level must be nearly free (< 2 ns); an enabled
// call into a sink that does nothing shows the facade's own formatting and dispatch cost,
// beside plain fmt formatting of the same message as the peer.
#include <benchmark/benchmark.h>

#include <memory>

#include "tovi_core/log.hpp"

namespace tlog = tovi_core::log;
using tlog::LogLevel;

namespace {

class NoopSink final : public tlog::Sink {
 public:
  explicit NoopSink(bool accept) : accept_(accept) {}
  bool enabled(const tlog::Metadata&) const override { return accept_; }
  void log(const tlog::Record& r) override { benchmark::DoNotOptimize(r.message.size()); }

 private:
  bool accept_;
};

void BM_DisabledCall_MaxOff(benchmark::State& state) {
  tlog::ScopedSink scope(std::make_shared<NoopSink>(true), LogLevel::Off);
  int i = 0;
  for (auto _ : state) {
    TOVI_LOG_INFO("tovi_sdk::manager", "device {} sent {} bytes in {} ms", "HX-0001", i, 2.5);
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_DisabledCall_MaxOff);

void BM_DisabledCall_AboveMax(benchmark::State& state) {
  tlog::ScopedSink scope(std::make_shared<NoopSink>(true), LogLevel::Info);
  int i = 0;
  for (auto _ : state) {
    TOVI_LOG_TRACE("tovi_client::transport", "frame seq={} len={}", i, 64);
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_DisabledCall_AboveMax);

void BM_SinkRejectsTarget(benchmark::State& state) {
  tlog::ScopedSink scope(std::make_shared<NoopSink>(false), LogLevel::Trace);
  int i = 0;
  for (auto _ : state) {
    TOVI_LOG_DEBUG("zenoh_transport::unicast", "frame seq={} len={}", i, 64);
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_SinkRejectsTarget);

void BM_EnabledCall_NoopSink(benchmark::State& state) {
  tlog::ScopedSink scope(std::make_shared<NoopSink>(true), LogLevel::Info);
  int i = 0;
  for (auto _ : state) {
    TOVI_LOG_INFO("tovi_sdk::manager", "device {} sent {} bytes in {} ms", "HX-0001", i, 2.5);
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_EnabledCall_NoopSink);

// Peer: formatting the same message with fmt alone.
void BM_Peer_FmtFormatToBuffer(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    fmt::memory_buffer buf;
    fmt::format_to(std::back_inserter(buf), "device {} sent {} bytes in {} ms", "HX-0001", i, 2.5);
    benchmark::DoNotOptimize(buf.size());
    ++i;
  }
}
BENCHMARK(BM_Peer_FmtFormatToBuffer);

}  // namespace
