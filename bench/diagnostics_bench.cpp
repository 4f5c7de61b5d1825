// Error-code and diagnostics costs per frame: the hand's error-code log on an unchanged 64-code
// frame beside std::set_difference on the same sorted codes (the least any diff must do), a
// monitor wake-up with a full 20-joint diagnostics frame including its DiagnosticsFrame
// encoding, and the wake-ups of an idle monitor without device frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/log.hpp"
#include "tovi_sdk/devices/tovi_hand_2/diagnostics/monitor.hpp"
#include "tovi_sdk/error_codes/streams.hpp"

namespace {

namespace diag = tovi_sdk::devices::tovi_hand_2::diagnostics;
namespace ec = tovi_sdk::error_codes;
using Clock = std::chrono::steady_clock;

ec::HmsCodesFrame frame64() {
  ec::HmsCodesFrame f;
  f.power_on_s = 100;
  for (std::uint16_t i = 0; i < 64; ++i) {
    f.codes.push_back({static_cast<std::uint8_t>(1 + i % 25), static_cast<std::uint16_t>(0x2002 + i / 25)});
  }
  std::sort(f.codes.begin(), f.codes.end(), [](const auto& a, const auto& b) {
    return std::pair(a.component_id, a.code) < std::pair(b.component_id, b.code);
  });
  f.codes.erase(std::unique(f.codes.begin(), f.codes.end()), f.codes.end());
  return f;
}

void BM_HandCodeLog_UnchangedFrame(benchmark::State& state) {
  tovi_core::log::set_max_level(tovi_core::log::LogLevel::Off);
  ec::HandCodeLog log("H2-BENCH", std::nullopt);
  const auto f = frame64();
  log.on_frame(f);
  for (auto _ : state) log.on_frame(f);
  state.counters["codes"] = static_cast<double>(f.codes.size());
}
BENCHMARK(BM_HandCodeLog_UnchangedFrame);

// The same with the SDK log on at info level (into a sink that drops the lines): every tenth
// update formats the still-active summary of all 64 codes.
class NullSink final : public tovi_core::log::Sink {
 public:
  bool enabled(const tovi_core::log::Metadata&) const override { return true; }
  void log(const tovi_core::log::Record& r) override { benchmark::DoNotOptimize(r.message.size()); }
};

void BM_HandCodeLog_UnchangedFrame_LogOn(benchmark::State& state) {
  tovi_core::log::ScopedSink scope(std::make_shared<NullSink>(), tovi_core::log::LogLevel::Info);
  ec::HandCodeLog log("H2-BENCH", std::nullopt);
  const auto f = frame64();
  log.on_frame(f);
  for (auto _ : state) log.on_frame(f);
}
BENCHMARK(BM_HandCodeLog_UnchangedFrame_LogOn);

void BM_SetDifference_SameCodes(benchmark::State& state) {
  const auto f = frame64();
  std::vector<ec::ComponentCode> a;
  for (const auto& c : f.codes) a.push_back({c.component_id, c.code});
  const std::set<ec::ComponentCode> active(a.begin(), a.end());
  std::vector<ec::ComponentCode> out;
  for (auto _ : state) {
    out.clear();
    std::set_difference(active.begin(), active.end(), a.begin(), a.end(), std::back_inserter(out));
    std::set_difference(a.begin(), a.end(), active.begin(), active.end(), std::back_inserter(out));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SetDifference_SameCodes);

diag::DiagFrame full_frame() {
  diag::DiagFrame f;
  f.power_on_s = 100;
  for (std::uint8_t j = 0; j < 20; ++j) {
    const std::uint8_t id = static_cast<std::uint8_t>(j + j / 4 + 1);
    f.joints.push_back({id, 1, 2, 0x0F, 40.5f, 24.0f, 1.5f, 3.0f, 10});
    f.codes.push_back({id, 0x0002, j % 3 == 0});
  }
  for (std::uint8_t b = 0; b < 5; ++b) f.buses.push_back({static_cast<std::uint8_t>(31 + b), 1, 4});
  for (std::uint8_t t = 0; t < 5; ++t) f.fingertips.push_back({static_cast<std::uint8_t>(5 + 5 * t), 1, 1, 7});
  f.imu = {1, 1, 200};
  return f;
}

void BM_MonitorWake_FullDiagFrameWithEncoding(benchmark::State& state) {
  diag::DiagnosticsMonitor mon("H2-BENCH", diag::DiagnosticsSource::Full, 0, {}, {}, Clock::now());
  diag::WakeInput in;
  in.frame = full_frame();
  std::vector<std::uint8_t> bytes;
  auto t = Clock::now();
  for (auto _ : state) {
    t += std::chrono::milliseconds(100);
    in.now = t;
    in.frame_at = t;
    auto out = mon.wake(in);
    const auto f = diag::to_diagnostics_frame(out.user);
    bytes.clear();
    tovi_core::codec::postcard::encode(tovi_core::codec::type_desc<diag::DiagnosticsFrame>(), &f, bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_MonitorWake_FullDiagFrameWithEncoding);

// An idle monitor without a frame source follows its deadlines over 60 simulated seconds.
void BM_IdleMonitor_WakeupsPerSecond(benchmark::State& state) {
  std::size_t wakes = 0;
  for (auto _ : state) {
    const auto start = Clock::time_point{} + std::chrono::hours(1);
    diag::DiagnosticsMonitor mon("H2-IDLE", diag::DiagnosticsSource::None, 0, {}, {}, start);
    wakes = 0;
    for (auto now = start; now < start + std::chrono::seconds(60);) {
      now = mon.deadline();
      diag::WakeInput in;
      in.now = now;
      (void)mon.wake(in);
      ++wakes;
    }
  }
  state.counters["wakeups_per_s"] = static_cast<double>(wakes) / 60.0;
}
BENCHMARK(BM_IdleMonitor_WakeupsPerSecond)->Iterations(3);

}  // namespace
