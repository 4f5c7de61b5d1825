// A recording's cost per message, from the received sample to the file, beside its peer in the
// same run:
// - ImuData and TactileFrame samples (postcard) go through a recording source doing what a
//   subscription source does (decode, JSON, source time), the channel recorder, the frame
//   queue and the encoder into an Lz4 MCAP file; counter cpu_ns_per_msg is the process's CPU
//   time (every thread) per message written. The peer writes the decoded message as JSON alone,
//   the one step no recording can leave out (the goal: at most 2x its CPU per message).
//   BM_Record*Alternating runs the two in turns, the figure to compare them by.
// - BM_RecordTwoGiB records 2 GiB of ImuData JSON (no compression) into the working directory
//   and reports the growth of the resident set while it runs (rss_growth_mib; goal: 64 MiB at
//   most); the file is deleted after.
// - BM_SubscriptionSourceImu: the real subscription source taking messages already queued.
// The source keeps the frame queue from filling (it never runs more than half of it, and a few
// hundred messages, ahead of the encoder), so no message is dropped and every one is counted.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "proc_cpu.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"
#include "tovi_core/schemas/generated/tactile_frame.hpp"
#include "tovi_recording/encoder.hpp"
#include "tovi_recording/schema_dispatch.hpp"
#include "tovi_core/rt/broadcast.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sdk/subscription_hub/types.hpp"

namespace fs = std::filesystem;
namespace rt = tovi_core::rt;
namespace codec = tovi_core::codec;
using namespace tovi_recording;
using namespace tovi_recording::recorder;
using ImuData = tovi_core::schemas::generated::imu_data::ImuData;
using TactileFrame = tovi_core::schemas::generated::tactile_frame::TactileFrame;

namespace {

ImuData imu(std::uint64_t i, std::mt19937_64& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  ImuData v{};
  v.header.seq = static_cast<std::uint32_t>(i);
  v.header.timestamp_us = 1'700'000'000'000'000ULL + i * 1000;
  v.header.frame_id = "imu";
  v.orientation.w = 1.0;
  v.orientation.x = n(rng) * 0.01;
  v.angular_velocity.x = n(rng) * 0.1;
  v.angular_velocity.y = n(rng) * 0.1;
  v.linear_acceleration.z = 9.81 + n(rng) * 0.01;
  return v;
}

TactileFrame tactile(std::uint64_t i, std::mt19937_64& rng) {
  std::uniform_real_distribution<float> p(0.0f, 40.0f);
  TactileFrame v{};
  v.header.seq = static_cast<std::uint32_t>(i);
  v.header.timestamp_us = 1'700'000'000'000'000ULL + i * 1000;
  v.data.resize(744);
  for (auto& x : v.data) x = p(rng);
  return v;
}

// 64 distinct samples of a type, postcard-encoded as a device sends them.
template <class T, class Make>
std::vector<std::vector<std::uint8_t>> samples(Make make) {
  std::mt19937_64 rng(7);
  std::vector<std::vector<std::uint8_t>> out;
  for (std::uint64_t i = 0; i < 64; ++i) out.push_back(codec::to_postcard(make(i, rng)));
  return out;
}

// What a subscription source does with each sample: decode, then its recorded message (JSON text
// and source time).
template <class T>
class SampleSource final : public RecordingSource {
 public:
  SampleSource(const std::vector<std::vector<std::uint8_t>>& s, std::uint64_t count, FrameSender queue,
               std::atomic<bool>* done)
      : samples_(s), count_(count), queue_(std::move(queue)), done_(done) {}
  // As a subscription source: a message at hand is taken without a wait.
  std::optional<RecvOutcome> try_recv() override {
    if (next_ == count_ || (next_ % kLook == 0 && queue_.len() > kFrameBufferCapacity / 2)) return std::nullopt;
    return next();
  }
  rt::Task<RecvOutcome> recv() override {
    if (next_ == count_) {
      done_->store(true);
      co_await rt::sleep(std::chrono::hours(1));  // ended by the recording's cancellation
    }
    // Looked at every kLook messages (each look takes the queue's lock, which the encoder needs
    // too): the queue stays below half full plus kLook.
    if (next_ % kLook == 0)
      while (queue_.len() > kFrameBufferCapacity / 2) co_await rt::sleep(std::chrono::microseconds(200));
    co_return next();
  }
  void drain() override {}

 private:
  static constexpr std::uint64_t kLook = 256;
  RecvOutcome next() {
    auto v = codec::from_postcard<T>(samples_[next_++ % samples_.size()]);
    if (!v) std::abort();
    return RecvOutcome::of(schema_dispatch::recorded_message(schema_dispatch::source_type_of<T>(), &*v));
  }
  const std::vector<std::vector<std::uint8_t>>& samples_;
  std::uint64_t count_;
  std::uint64_t next_ = 0;
  FrameSender queue_;
  std::atomic<bool>* done_;
};

std::uint64_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

struct RunResult {
  std::uint64_t frames = 0;
  std::uint64_t cpu_ns = 0;
  std::uint64_t file_bytes = 0;
  std::uint64_t rss_growth = 0;
};

// One recording of `count` messages of T into `path` through the channel recorder and the
// encoder; CPU measured from the recorder's start to the encoder's stop reply.
template <class T>
RunResult record(const std::vector<std::vector<std::uint8_t>>& s, std::uint64_t count, const fs::path& path,
                 RecordingCompression compression) {
  rt::Runtime runtime = rt::Runtime::multi_thread("rec-bench", 2);
  std::atomic<bool> done{false};
  auto w = encoder::create_mcap_writer(path, compression, kDefaultChunkSize);
  if (!w) std::abort();
  auto schema = std::string(encoder::kFallbackSchema);
  const std::uint16_t id = encoder::register_channel(*w, "bench/x", "jsonschema", schema).value();
  auto [ftx, frx] = rt::mpsc::channel<RecordingFrame>(kFrameBufferCapacity);
  auto [ctx, crx] = rt::mpsc::channel<encoder::RecordingControl>(encoder::kControlCapacity);
  auto pause = std::make_shared<PauseState>();
  encoder::EncoderState state{std::move(*w), std::move(frx), std::move(crx), pause, 0, {}, runtime.handle(), {}};
  state.stats = stats::new_statistics(std::nullopt, std::nullopt, {}, {{id, 0}}, {id}, {{id, "bench/x"}});
  rt::CancellationToken cancel;
  const std::uint64_t rss0 = rss_bytes();
  const std::uint64_t cpu0 = tovi_bench::process_cpu_ns(getpid());
  auto recorder = runtime.spawn(run_channel_recorder(std::make_unique<SampleSource<T>>(s, count, ftx, &done), ftx,
                                                     pause, cancel.child_token(), 0, id));
  auto enc = runtime.spawn(encoder::run_encoder(std::move(state)));
  ftx = {};
  std::uint64_t rss_max = rss0;
  while (!done.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rss_max = std::max(rss_max, rss_bytes());
  }
  cancel.cancel();
  (void)recorder.join_blocking();
  auto [tx, rx] = rt::oneshot::channel<tovi_core::Result<RecordingSummary, RecordingError>>();
  if (!ctx.blocking_send(encoder::RecordingControl{encoder::RecordingControl::Kind::Stop, std::nullopt, std::move(tx)})
           .ok())
    std::abort();
  auto sum = rx.blocking_recv();
  if (!sum.ok() || !sum.value().ok()) std::abort();
  RunResult r;
  r.cpu_ns = tovi_bench::process_cpu_ns(getpid()) - cpu0;
  r.frames = sum.value()->frames_written;
  r.file_bytes = sum.value()->file_size_bytes;
  r.rss_growth = std::max(rss_max, rss_bytes()) - rss0;
  (void)enc.join_blocking();
  return r;
}

const fs::path& dir() {
  static tovi_core::platform::PrivateTempDir d =
      std::move(tovi_core::platform::PrivateTempDir::create("tovi-rec-bench-").value());
  return d.path();
}

template <class T>
void recorded(benchmark::State& state, const std::vector<std::vector<std::uint8_t>>& s, std::uint64_t count) {
  std::uint64_t frames = 0, cpu = 0;
  for (auto _ : state) {
    auto r = record<T>(s, count, dir() / "r.mcap", RecordingCompression::Lz4);
    if (r.frames != count) state.SkipWithError("messages were dropped");
    frames += r.frames;
    cpu += r.cpu_ns;
  }
  fs::remove(dir() / "r.mcap");
  state.counters["cpu_ns_per_msg"] = static_cast<double>(cpu) / static_cast<double>(frames);
}

// The peer: `count` messages written as JSON, as message_to_json gives them; returns the
// process's CPU time for them.
template <class T>
std::uint64_t json_pass_cpu_ns(const std::vector<T>& values, std::uint64_t count) {
  const std::uint64_t cpu0 = tovi_bench::process_cpu_ns(getpid());
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string text;
    codec::json::write_compact(codec::type_desc<T>(), &values[i % values.size()], text);
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    benchmark::DoNotOptimize(bytes.data());
  }
  return tovi_bench::process_cpu_ns(getpid()) - cpu0;
}

template <class T>
std::vector<T> decoded(const std::vector<std::vector<std::uint8_t>>& s) {
  std::vector<T> values;
  for (const auto& b : s) values.push_back(codec::from_postcard<T>(b).value());
  return values;
}

template <class T>
void json_alone(benchmark::State& state, const std::vector<std::vector<std::uint8_t>>& s, std::uint64_t count) {
  const std::vector<T> values = decoded<T>(s);
  std::uint64_t n = 0, cpu = 0;
  for (auto _ : state) {
    cpu += json_pass_cpu_ns(values, count);
    n += count;
  }
  state.counters["cpu_ns_per_msg"] = static_cast<double>(cpu) / static_cast<double>(n);
}

const auto& imu_samples() {
  static const auto s = samples<ImuData>(imu);
  return s;
}
const auto& tactile_samples() {
  static const auto s = samples<TactileFrame>(tactile);
  return s;
}

void BM_RecordImu(benchmark::State& state) { recorded<ImuData>(state, imu_samples(), 200'000); }
void BM_JsonAloneImu(benchmark::State& state) { json_alone<ImuData>(state, imu_samples(), 200'000); }
void BM_RecordTactile(benchmark::State& state) { recorded<TactileFrame>(state, tactile_samples(), 20'000); }
void BM_JsonAloneTactile(benchmark::State& state) { json_alone<TactileFrame>(state, tactile_samples(), 20'000); }
BENCHMARK(BM_RecordImu)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JsonAloneImu)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RecordTactile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JsonAloneTactile)->Unit(benchmark::kMillisecond)->Iterations(3);

// The recording and its peer alternate within one benchmark (the peer first in every other round),
// so that both see the same spells of a faster or slower CPU: per side the CPU per message of
// each pass, then ratio_min (fastest recording / fastest JSON pass) and ratio_median (over the
// medians) and ratio_pair_median (over the rounds' own ratios); runs_per_msg counts how often the
// recording's threads were put on a CPU.
double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 != 0 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

template <class T>
void alternating(benchmark::State& state, const std::vector<std::vector<std::uint8_t>>& s, std::uint64_t count) {
  const std::vector<T> values = decoded<T>(s);
  const auto n = static_cast<double>(count);
  std::vector<double> rec, json, runs;
  std::size_t round = 0;
  for (auto _ : state) {
    for (int j = 0; j < 2; ++j) {
      if ((round + static_cast<std::size_t>(j)) % 2 == 0) {
        const auto s0 = tovi_bench::process_sched(getpid());
        auto r = record<T>(s, count, dir() / "r.mcap", RecordingCompression::Lz4);
        const auto s1 = tovi_bench::process_sched(getpid());
        if (r.frames != count) {
          state.SkipWithError("messages were dropped");
          return;
        }
        rec.push_back(static_cast<double>(r.cpu_ns) / n);
        runs.push_back(static_cast<double>(s1.runs - s0.runs) / n);
      } else {
        json.push_back(static_cast<double>(json_pass_cpu_ns(values, count)) / n);
      }
    }
    ++round;
  }
  fs::remove(dir() / "r.mcap");
  state.counters["rec_cpu_ns_per_msg"] = median_of(rec);
  state.counters["json_cpu_ns_per_msg"] = median_of(json);
  state.counters["rec_min_ns"] = min_of(rec);
  state.counters["json_min_ns"] = min_of(json);
  state.counters["ratio_min"] = min_of(rec) / min_of(json);
  state.counters["ratio_median"] = median_of(rec) / median_of(json);
  std::vector<double> pairs;  // each recording against the JSON pass beside it in the same round
  for (std::size_t i = 0; i < std::min(rec.size(), json.size()); ++i) pairs.push_back(rec[i] / json[i]);
  state.counters["ratio_pair_median"] = median_of(pairs);
  state.counters["runs_per_msg"] = median_of(runs);
}
void BM_RecordImuAlternating(benchmark::State& state) { alternating<ImuData>(state, imu_samples(), 200'000); }
void BM_RecordTactileAlternating(benchmark::State& state) {
  alternating<TactileFrame>(state, tactile_samples(), 20'000);
}
// Nine rounds: the minimum and median are over nine passes per side.
BENCHMARK(BM_RecordImuAlternating)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_RecordTactileAlternating)->Unit(benchmark::kMillisecond)->Iterations(9);

// A subscription source's receive of messages already queued (the hub runs ahead of the
// recorder): decode, JSON, source time per message, the publisher's send included.
void BM_SubscriptionSourceImu(benchmark::State& state) {
  namespace sh = tovi_sdk::subscription_hub;
  constexpr std::size_t kQueued = 1024;
  rt::Runtime runtime = rt::Runtime::multi_thread("rec-bench-sub", 1);
  auto [tx, rx] = rt::broadcast::channel<sh::RawSample>(kQueued);
  auto source = std::make_unique<schema_dispatch::TypedSubscriptionSource<ImuData>>(
      tovi_sdk::subscription::Subscription<ImuData>(std::move(rx), 0, "bench/imu", "bench",
                                                    sh::SubscriptionHub::create(), 0, sh::new_closed_flag()));
  std::vector<sh::RawSample> raw;
  for (const auto& b : imu_samples()) raw.push_back(std::make_shared<const std::vector<std::uint8_t>>(b));
  std::uint64_t n = 0, cpu = 0;
  for (auto _ : state) {
    const std::uint64_t cpu0 = tovi_bench::process_cpu_ns(getpid());
    for (int round = 0; round < 50; ++round) {
      for (std::size_t i = 0; i < kQueued; ++i)
        if (!tx.send(raw[i % raw.size()]).ok()) std::abort();
      const bool all = runtime.block_on([](RecordingSource& src) -> rt::Task<bool> {
        for (std::size_t i = 0; i < kQueued; ++i) {
          auto out = co_await src.recv();
          if (out.kind != RecvOutcome::Kind::Message) co_return false;
        }
        co_return true;
      }(*source));
      if (!all) std::abort();
      n += kQueued;
    }
    cpu += tovi_bench::process_cpu_ns(getpid()) - cpu0;
  }
  state.counters["cpu_ns_per_msg"] = static_cast<double>(cpu) / static_cast<double>(n);
}
BENCHMARK(BM_SubscriptionSourceImu)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RecordTwoGiB(benchmark::State& state) {
  const std::uint64_t per_msg = [] {
    std::string text;
    auto v = codec::from_postcard<ImuData>(imu_samples()[0]).value();
    codec::json::write_compact(codec::type_desc<ImuData>(), &v, text);
    return text.size();
  }();
  const std::uint64_t count = (2ULL << 30) / per_msg + 1;
  const fs::path path = fs::current_path() / "tovi-rec-bench-2gib.mcap";
  RunResult r;
  for (auto _ : state) r = record<ImuData>(imu_samples(), count, path, RecordingCompression::None);
  fs::remove(path);
  state.counters["file_mib"] = static_cast<double>(r.file_bytes) / (1 << 20);
  state.counters["rss_growth_mib"] = static_cast<double>(r.rss_growth) / (1 << 20);
  state.counters["cpu_ns_per_msg"] = static_cast<double>(r.cpu_ns) / static_cast<double>(r.frames);
}
BENCHMARK(BM_RecordTwoGiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
