// The tactile topics per frame: a TactileFrame through the real tactile_residual and
// tactile_binary tasks on the hub runtime (decode, model poll, residual step, share, encode, then
// the binary task's step and encode), beside the two bare inference steps on the same model.
// The binary task takes the residual task's output as its input, as the hub wires the two (the
// binary topic depends on the residual one); the caller sends the frame and waits for the binary
// output.
// BM_TactileTopicsAlternating runs the two in turns (tovi_bench::alternate), µs per frame;
// BM_TactileTopicsAtFrameRate and its peer give the time and CPU time per frame at the glove's
// frame rate.
// And the recorder's buffers at the bag size limit, beside that limit.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <thread>

#include "alternating.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/tactile_frame.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/tactile_contact.hpp"
#include "tovi_sdk/execute/tactile/collect.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sdk/users/layout.hpp"
#include "tovi_tactile_calibrator/contact_info.hpp"
#include "tovi_tactile_calibrator/contact_net.hpp"
#include "tovi_tactile_calibrator/inference.hpp"
#include "tovi_tactile_calibrator/loader.hpp"
#include "tovi_tactile_calibrator/safetensors.hpp"
#include "tovi_tactile_calibrator/train.hpp"

namespace fs = std::filesystem;
namespace gh = tovi_sdk::devices::tovi_glove::handlers;
namespace sh = tovi_sdk::subscription_hub;
namespace tc = tovi_tactile_calibrator;
using tovi_core::schemas::generated::tactile_frame::TactileFrame;

namespace {

constexpr const char* kSerial = "BENCHTAC";

// Removes the private HOME when the program ends.
const fs::path* g_home_to_remove = nullptr;
void remove_bench_home() {
  std::error_code ec;
  if (g_home_to_remove) fs::remove_all(*g_home_to_remove, ec);
}

// A private HOME whose default user has a model (a freshly initialised network) for kSerial;
// removed again at exit.
const fs::path& bench_home() {
  static const fs::path home = [] {
    fs::path h = fs::temp_directory_path() / fmt::format("tovi-tactile-topics-bench-{}", ::getpid());
    fs::create_directories(h);
    g_home_to_remove = new fs::path(h);  // outlives `home`, which is destroyed before the handler runs
    std::atexit(remove_bench_home);
    ::setenv("HOME", h.c_str(), 1);
    tc::ChaCha12Rng rng(3);
    auto weights = tc::contact_net_weights(tc::ContactNetT<float>::init(rng));
    auto files = tc::blank_contact_model_files(0.0f);
    const auto dir = tovi_sdk::users::user_tactile_model_paths("", kSerial)->model_dir;
    if (!tc::publish_contact_model(dir, weights, files.npz, {})) std::abort();
    return h;
  }();
  return home;
}

TactileFrame frame(std::uint32_t n) {
  TactileFrame f;
  f.header.seq = n;
  f.header.timestamp_us = 1'000'000 + 7'692ull * n;
  f.header.frame_id = "tactile";
  f.data.resize(744);
  for (std::size_t k = 0; k < 744; ++k) f.data[k] = 1.5f + 0.5f * std::sin(0.05f * k + 0.1f * n);
  return f;
}

std::shared_ptr<const gh::HandJointAngles> joints(std::uint64_t t, double phase) {
  auto m = std::make_shared<gh::HandJointAngles>();
  m->header.timestamp_us = t;
  for (int f = 0; f < 5; ++f) {
    tovi_core::schemas::generated::finger_joint_angles::FingerJointAngles a;
    for (int k = 0; k < 5; ++k) a.angles[k] = 0.4 * std::sin(phase + f + 0.3 * k);
    a.confidence = 1;
    m->fingers.push_back(a);
  }
  return m;
}

void BM_TactileTopicsPerFrame(benchmark::State& state) {
  bench_home();
  auto store = tovi_sdk::params::SdkParamStore::new_empty(kSerial, 1, "");
  auto [rtx, rrx] = tovi_core::rt::broadcast::channel<sh::RawSample>(64);
  auto rout = gh::spawn_tactile_residual_handler(std::move(rrx), store, {}, sh::hub_runtime());
  if (!rout) std::abort();
  auto bout = gh::spawn_tactile_binary_handler(std::move(*rout), store, {}, sh::hub_runtime());
  if (!bout) std::abort();
  std::vector<sh::RawSample> frames;
  for (std::uint32_t n = 0; n < 64; ++n) {
    frames.push_back(std::make_shared<const std::vector<std::uint8_t>>(tovi_core::codec::to_postcard(frame(n))));
  }
  std::uint32_t n = 0;
  for (auto _ : state) {
    const std::uint64_t t = 1'000'000 + 7'692ull * (n % 64);
    gh::latest_hand_joint_angles().put(kSerial, joints(t, 0.01 * n));
    if (!rtx.send(frames[n % 64])) std::abort();
    auto binary = bout->blocking_recv();
    if (!binary) std::abort();
    benchmark::DoNotOptimize(binary);
    ++n;
  }
  gh::latest_hand_joint_angles().remove(kSerial);
}
BENCHMARK(BM_TactileTopicsPerFrame)->MeasureProcessCPUTime()->UseRealTime();

// Peer: the two inference steps alone, on the same model, without tasks, channels or codecs.
void BM_ResidualAndBinaryStepsPeer(benchmark::State& state) {
  bench_home();
  auto model = tc::open_contact_model(tovi_sdk::users::user_tactile_model_paths("", kSerial)->model_dir);
  if (!model || !*model) std::abort();
  auto arrays = (**model).arrays;
  tc::ResidualInferState rs = tc::new_residual_state(std::move(**model));
  tc::BinaryInferState bs = tc::new_binary_state(std::move(arrays));
  std::vector<TactileFrame> frames;
  for (std::uint32_t n = 0; n < 64; ++n) frames.push_back(frame(n));
  std::array<double, 20> q{};
  std::uint32_t n = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < 20; ++k) q[k] = 0.4 * std::sin(0.01 * n + k);
    const auto& f = frames[n % 64];
    auto out = tc::contact_residual_infer(rs, f.data, std::span<const double>(q), f.header.timestamp_us + 500'000ull * (n / 64));
    if (!out) std::abort();
    benchmark::DoNotOptimize(tc::contact_binary_infer(bs, out->z));
    ++n;
  }
}
BENCHMARK(BM_ResidualAndBinaryStepsPeer);

// Both sides as rigs that run a number of frames, for the alternating form.
struct TopicsRig {
  std::shared_ptr<tovi_sdk::params::SdkParamStore> store = tovi_sdk::params::SdkParamStore::new_empty(kSerial, 1, "");
  std::optional<sh::SampleSender> rtx;
  std::optional<sh::SampleReceiver> bout;
  std::vector<sh::RawSample> frames;
  std::uint32_t n = 0;
  TopicsRig() {
    bench_home();
    auto [rt, rr] = tovi_core::rt::broadcast::channel<sh::RawSample>(64);
    rtx.emplace(std::move(rt));
    auto r = gh::spawn_tactile_residual_handler(std::move(rr), store, {}, sh::hub_runtime());
    if (!r) std::abort();
    auto b = gh::spawn_tactile_binary_handler(std::move(*r), store, {}, sh::hub_runtime());
    if (!b) std::abort();
    bout.emplace(std::move(*b));
    for (std::uint32_t k = 0; k < 64; ++k) {
      frames.push_back(std::make_shared<const std::vector<std::uint8_t>>(tovi_core::codec::to_postcard(frame(k))));
    }
  }
  ~TopicsRig() { gh::latest_hand_joint_angles().remove(kSerial); }
  void step() {
    const std::uint64_t t = 1'000'000 + 7'692ull * (n % 64);
    gh::latest_hand_joint_angles().put(kSerial, joints(t, 0.01 * n));
    if (!rtx->send(frames[n % 64])) std::abort();
    auto binary = bout->blocking_recv();
    if (!binary) std::abort();
    benchmark::DoNotOptimize(binary);
    ++n;
  }
};

struct StepsRig {
  std::optional<tc::ResidualInferState> rs;
  std::optional<tc::BinaryInferState> bs;
  std::vector<TactileFrame> frames;
  std::uint32_t n = 0;
  StepsRig() {
    bench_home();
    auto model = tc::open_contact_model(tovi_sdk::users::user_tactile_model_paths("", kSerial)->model_dir);
    if (!model || !*model) std::abort();
    auto arrays = (**model).arrays;
    rs.emplace(tc::new_residual_state(std::move(**model)));
    bs.emplace(tc::new_binary_state(std::move(arrays)));
    for (std::uint32_t k = 0; k < 64; ++k) frames.push_back(frame(k));
  }
  void step() {
    std::array<double, 20> q{};
    for (std::size_t k = 0; k < 20; ++k) q[k] = 0.4 * std::sin(0.01 * n + k);
    const auto& f = frames[n % 64];
    auto out = tc::contact_residual_infer(*rs, f.data, std::span<const double>(q), f.header.timestamp_us + 500'000ull * (n / 64));
    if (!out) std::abort();
    benchmark::DoNotOptimize(tc::contact_binary_infer(*bs, out->z));
    ++n;
  }
};

void BM_TactileTopicsAlternating(benchmark::State& state) {
  TopicsRig ours;
  StepsRig peer;
  constexpr std::size_t kFrames = 2000;
  tovi_bench::alternate(
      state, [&] { return tovi_bench::us_per_call([&] { ours.step(); }, kFrames); },
      [&] { return tovi_bench::us_per_call([&] { peer.step(); }, kFrames); });
}
BENCHMARK(BM_TactileTopicsAlternating)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();

// Our side at the glove's frame rate (one frame every 7.692 ms): the CPU time a frame costs the
// process when the runtime sleeps between frames (a worker that spins for frames that come back to
// back must not spin here).
void BM_TactileTopicsAtFrameRate(benchmark::State& state) {
  TopicsRig ours;
  for (int k = 0; k < 20; ++k) ours.step();
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(7692));
    state.ResumeTiming();
    ours.step();
  }
}
BENCHMARK(BM_TactileTopicsAtFrameRate)->MeasureProcessCPUTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

// The peer's two steps at the same rate: what a frame costs once the caches have gone cold.
void BM_ResidualAndBinaryStepsPeerAtFrameRate(benchmark::State& state) {
  StepsRig peer;
  for (int k = 0; k < 20; ++k) peer.step();
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(7692));
    state.ResumeTiming();
    peer.step();
  }
}
BENCHMARK(BM_ResidualAndBinaryStepsPeerAtFrameRate)
    ->MeasureProcessCPUTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

// The recorder's three buffers filled to the most frames a bag may hold, their reserved bytes
// beside the bag size limit.
void BM_RecordingBuffersAtBagLimit(benchmark::State& state) {
  const std::uint64_t frames = tovi_sdk::execute::tactile::max_bag_frames("four_finger_L_thumb_in", "right",
                                                                          tc::BAG_SIZE_LIMIT);
  std::uint64_t reserved = 0;
  for (auto _ : state) {
    std::vector<double> ts, qpos;
    std::vector<float> pressure;
    const std::vector<double> q(20, 0.25);
    const std::vector<float> p(744, 1.0f);
    for (std::uint64_t f = 0; f < frames + 1000; ++f) {
      const double t = 0.01 * static_cast<double>(f);
      namespace tt = tovi_sdk::execute::tactile;
      tt::append_capped(ts, std::span<const double>(&t, 1), frames);
      tt::append_capped(qpos, std::span<const double>(q), frames * 20);
      tt::append_capped(pressure, std::span<const float>(p), frames * 744);
    }
    reserved = ts.capacity() * 8 + qpos.capacity() * 8 + pressure.capacity() * 4;
    benchmark::DoNotOptimize(pressure.data());
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["reserved_MiB"] = static_cast<double>(reserved) / 1048576.0;
  state.counters["bag_limit_MiB"] = static_cast<double>(tc::BAG_SIZE_LIMIT) / 1048576.0;
}
BENCHMARK(BM_RecordingBuffersAtBagLimit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
