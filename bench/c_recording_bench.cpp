// A recording through the C exports beside the C++ engine started directly, each recording a
// simulated glove's 1 kHz ImuData stream for 1 s, in alternating rounds. The C side runs through
// the shared library (its own manager and runtime), the C++ side through the static SDK.
// Counters: "c_cpu_us/frame", "cpp_cpu_us/frame" (process CPU time over the recording, per frame
// written; the best of the rounds) and "ratio" (C / C++).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "../tovi_sdk_c/tests/recording_glove.hpp"
#include "proc_cpu.hpp"
#include "tovi/tovi.h"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_recording/start.hpp"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_sim/manager_glove.hpp"
#include "tovi_sim/sim_device.hpp"

namespace {

constexpr int kRounds = 9;
// At 1 kHz one recording holds about 1000 frames, the number its CPU time is divided by.
constexpr auto kRecordFor = std::chrono::seconds(1);

std::unique_ptr<tovi_sim::SimDevice> start_glove(const std::string& serial) {
  tovi_sim::SimConfig cfg;
  cfg.serial = serial;
  tovi_sim::ManagerGloveOptions o;
  o.imu_native_hz = 1000;  // what the C side reads as the channel's expected rate
  tovi_sim::apply_manager_glove_profile(cfg, o);
  c_sim::imu_stream(cfg);
  // Set after both helpers have worked on cfg, so this is the rate the device is built with.
  cfg.stream_rate_hz = 1000;
  auto sim = std::make_unique<tovi_sim::SimDevice>(cfg);
  sim->start();
  return sim;
}

// CPU per frame written, or a negative value on failure.
double c_round(ToviDevice* dev, const std::string& path) {
  ToviTopicRecorder* rec = nullptr;
  ToviRecordingHandle* h = nullptr;
  // The topic has to be registered before the recording starts. If either step fails the round
  // ends here, before any CPU time is taken.
  if (tovi_topic_recorder_create(nullptr, &rec) != TOVI_OK || tovi_topic_recorder_record(rec, dev, "imu") != TOVI_OK) {
    tovi_topic_recorder_free(rec);
    return -1;
  }
  // Taken after the setup, so only start, the recording second and stop are counted. The figure
  // covers the whole process, including work the simulated gloves do in it meanwhile.
  const auto cpu0 = tovi_bench::process_cpu_ns(getpid());
  if (tovi_topic_recorder_start(rec, path.c_str(), &h) != TOVI_OK) return -1;
  std::this_thread::sleep_for(kRecordFor);
  ToviRecordingSummary s;
  if (tovi_recording_handle_stop(h, &s) != TOVI_OK) return -1;
  // Read after stop, so the cost of finishing the recording is included, but before the frees
  // below.
  const auto cpu = tovi_bench::process_cpu_ns(getpid()) - cpu0;
  // Copied out before the summary is freed.
  const double frames = static_cast<double>(s.frames_written);
  tovi_recording_summary_free(&s);
  tovi_recording_handle_free(h);
  tovi_topic_recorder_free(rec);
  // Nanoseconds to microseconds, then per frame: 20,000,000 ns over 1000 frames gives 20. A
  // recording without frames counts as failed, which also avoids a division by zero.
  return frames > 0 ? static_cast<double>(cpu) / 1000.0 / frames : -1;
}

double cpp_round(const tovi_sdk::device::ToviDevice& dev, const std::string& path) {
  namespace r = tovi_recording::recorder;
  auto cfg = r::RecordingConfig::make(0, r::RecordingCompression::Lz4);
  // The expected rate and schema are given by hand here, while the C side takes the rate from the
  // device.
  if (!cfg.add_channel({.topic = dev.serial_number() + "/imu", .resource = "imu", .device_sn = dev.serial_number(),
                        .expected_rate_hz = 1000, .schema_id = 0x0105}))
    return -1;
  // The configuration is already built, so the measured span matches that of c_round.
  const auto cpu0 = tovi_bench::process_cpu_ns(getpid());
  auto h = r::start_recording_blocking(path, cfg, {{dev.serial_number(), dev}});
  if (!h) return -1;
  std::this_thread::sleep_for(kRecordFor);
  // Stopping is asynchronous. Blocking until it completes puts its cost inside the span and makes
  // the frame count final. The handle is moved in and can't be used afterwards.
  auto s = tovi_sdk::manager::sdk_runtime_handle().block_on(tovi_recording::handle::stop_recording(std::move(*h)));
  if (!s) return -1;
  const auto cpu = tovi_bench::process_cpu_ns(getpid()) - cpu0;
  return s->frames_written > 0 ? static_cast<double>(cpu) / 1000.0 / static_cast<double>(s->frames_written) : -1;
}

void BM_RecordingCpuCBesideCpp(benchmark::State& state) {
  auto dir = tovi_core::platform::PrivateTempDir::create("tovi-bench-rec-");
  if (!dir) {
    state.SkipWithError("no temporary directory");
    return;
  }
  // Each side has its own glove under its own serial, so neither connection shares a device with
  // the other.
  auto c_sim = start_glove("BENCHRECC0000001");
  auto cpp_sim = start_glove("BENCHRECCPP00001");
  ToviConnectOptions o;
  tovi_connect_options_default(&o);
  o.auto_time_sync = 0;
  o.zenoh_fallback = 0;
  ToviConnectTarget t{};
  t.kind = TOVI_TARGET_KIND_ADDR;
  const std::string c_address = c_sim->udp_address();
  t.value = c_address.c_str();
  ToviDevice* c_dev = nullptr;
  if (tovi_connect(&t, "benchrecc", &o, &c_dev) != TOVI_OK) {
    state.SkipWithError(tovi_last_error());
    return;
  }
  tovi_sdk::manager::SdkConnectOptions co;
  // Turns periodic time sync off, as auto_time_sync = 0 does for the C side, so that neither
  // side's CPU figure carries it.
  co.auto_time_sync_interval_ms = std::nullopt;
  auto cpp_dev = tovi_sdk::manager::SdkManager::global().connect(tovi_sdk::manager::ByAddress{cpp_sim->udp_address()},
                                                                 "benchreccpp", co);
  if (!cpp_dev) {
    state.SkipWithError(cpp_dev.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    // Larger than any real figure, so the first successful round replaces it.
    double best_c = 1e18, best_cpp = 1e18;
    for (int i = 0; i < kRounds; ++i) {
      const std::string n = std::to_string(i);
      // The two recordings run one after the other and never overlap, since each figure is the CPU
      // time of the whole process.
      const double c = c_round(c_dev, (dir->path() / ("c" + n + ".mcap")).string());
      const double cpp = cpp_round(*cpp_dev, (dir->path() / ("cpp" + n + ".mcap")).string());
      // Either side reports failure as a negative value, which must not reach the minimum below.
      if (c < 0 || cpp < 0) {
        state.SkipWithError("a recording failed");
        break;
      }
      // The minima are kept separately, so the two values in the ratio may come from different
      // rounds.
      best_c = std::min(best_c, c);
      best_cpp = std::min(best_cpp, cpp);
      // Removing the files each round keeps at most one pair of recordings on disk.
      std::filesystem::remove(dir->path() / ("c" + n + ".mcap"));
      std::filesystem::remove(dir->path() / ("cpp" + n + ".mcap"));
    }
    state.counters["c_cpu_us/frame"] = best_c;
    state.counters["cpp_cpu_us/frame"] = best_cpp;
    // Above 1 the C side costs more: 24 against 20 µs per frame gives 1.2.
    state.counters["ratio"] = best_c / best_cpp;
  }
  (void)cpp_dev->disconnect();
  tovi_dev_disconnect(c_dev);
  tovi_dev_release(c_dev);
}

}  // namespace

// A single iteration holds all nine rounds of two one-second recordings, so it takes at least 18
// s.
BENCHMARK(BM_RecordingCpuCBesideCpp)->Iterations(1)->Unit(benchmark::kMillisecond);
