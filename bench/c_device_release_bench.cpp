// How long a device takes to go once a host lets it go through the C interface: a glove on
// 127.0.0.1 streaming IMU records at 100 Hz with 100 subscriptions and a recording open; the time
// runs from the release (disconnect, release of the handle, close of the subscriptions, stop of
// the recording) until the last thread of the device has ended.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tovi/tovi.h"
#include "tovi_sim/glove_streams.hpp"
#include "tovi_sim/manager_glove.hpp"
#include "tovi_sim/sim_device.hpp"
#include "tovi_testing/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The device's threads: its link session's runtime and that runtime's blocking pool (Linux
// keeps 15 bytes of the name).
int device_threads() {
  int n = 0;
  std::error_code ec;
  // With `ec` passed, a failure to open the directory yields an empty range instead of an
  // exception, and the count is then 0.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    // A thread may end between the listing and this open; the read then leaves `name` empty and
    // the thread is not counted.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // `rfind` with position 0 tests the start of the name only, so this is a prefix match on the
    // 15 bytes the kernel keeps.
    if (name.rfind("tovi-link-sessi", 0) == 0) ++n;
  }
  return n;
}

// Does no work and ignores its user data, which is why the subscriptions can pass null for it.
void on_event(uint8_t, const uint8_t*, size_t, uint64_t, uint64_t, void*) {}

struct Glove {
  Glove() {
    // Counts up across rounds, so successive gloves get the serials RELBENCH0, RELBENCH1 and so
    // on, and no two rounds share one.
    static int n = 0;
    tovi_sim::SimConfig cfg;
    cfg.serial = "RELBENCH" + std::to_string(n++);
    (void)tovi_sim::apply_manager_glove_profile(cfg, {});
    tovi_sim::stream_imu_data(cfg);
    cfg.keep_log = false;
    sim = std::make_unique<tovi_sim::SimDevice>(cfg);
    sim->start();
  }
  std::unique_ptr<tovi_sim::SimDevice> sim;
};

void BM_ReleaseUntilLastThreadEnded(benchmark::State& state) {
  const auto subscriptions = static_cast<int>(state.range(0));
  tovi_testing::TempHome home;
  double release_calls_ms = 0, waited_ms = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Taken before the connect: the wait below ends when the count is back at this figure, so
    // threads that were already there are not waited for.
    const int before = device_threads();
    Glove glove;
    ToviConnectOptions o;
    tovi_connect_options_default(&o);
    o.zenoh_fallback = 0;
    o.auto_time_sync = 0;
    // A named string, because `t.value` keeps only a pointer into it.
    const std::string address = glove.sim->udp_address();
    ToviConnectTarget t{};
    t.kind = TOVI_TARGET_KIND_ADDR;
    t.value = address.c_str();
    const std::string alias = "release" + std::to_string(round);
    ToviDevice* dev = nullptr;
    if (tovi_connect(&t, alias.c_str(), &o, &dev) != TOVI_OK) throw std::runtime_error(tovi_last_error());
    std::vector<ToviSubscription*> subs(subscriptions);
    for (auto& s : subs) {
      if (tovi_sub_open(dev, "imu", on_event, nullptr, &s) != TOVI_OK) throw std::runtime_error(tovi_last_error());
    }
    ToviTopicRecorderOptions ro{TOVI_RECORDING_COMPRESSION_NONE, 0};
    ToviTopicRecorder* recorder = nullptr;
    ToviRecordingHandle* recording = nullptr;
    // `round` advances here, after the alias was built from it, so alias and file of one round
    // carry the same number.
    const std::string file = (home.path() / ("release-" + std::to_string(round++) + ".mcap")).string();
    if (tovi_topic_recorder_create(&ro, &recorder) != TOVI_OK || tovi_topic_recorder_record(recorder, dev, "imu") != TOVI_OK ||
        tovi_topic_recorder_start(recorder, file.c_str(), &recording) != TOVI_OK) {
      throw std::runtime_error(tovi_last_error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // everything streaming
    state.ResumeTiming();

    const auto start = Clock::now();
    (void)tovi_dev_disconnect(dev);
    // The device handle goes first, while the subscriptions and the recording are still open;
    // their own handles are closed after it.
    tovi_dev_release(dev);
    for (auto* s : subs) tovi_sub_close(s);
    ToviRecordingSummary summary{};
    (void)tovi_recording_handle_stop(recording, &summary);
    tovi_recording_summary_free(&summary);
    tovi_recording_handle_free(recording);
    tovi_topic_recorder_free(recorder);
    const auto released = Clock::now();
    // Polls every 200 us, so the measured end can be late by about that much plus one scan of the
    // threads. The 10 s limit counts from `start`, release calls included.
    while (device_threads() > before) {
      if (Clock::now() - start > std::chrono::seconds(10)) {
        state.SkipWithError("a thread of the device was still running after 10 s");
        // Leaves only the polling loop: the rest of the round still runs, and the benchmark stops
        // at its next iteration.
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto ended = Clock::now();
    release_calls_ms += std::chrono::duration<double, std::milli>(released - start).count();
    waited_ms += std::chrono::duration<double, std::milli>(ended - released).count();

    // Stopping the simulated glove is kept out of the measured time.
    state.PauseTiming();
    glove.sim->stop();
    state.ResumeTiming();
  }
  // Both sums become means per round: 25 ms of release calls over 10 rounds is reported as 2.5.
  const double n = static_cast<double>(state.iterations());
  state.counters["release_calls_ms"] = release_calls_ms / n;
  state.counters["then_threads_ended_ms"] = waited_ms / n;
}
BENCHMARK(BM_ReleaseUntilLastThreadEnded)->Arg(100)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
