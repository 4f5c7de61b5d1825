// The glove tasks as they run, on the hub runtime:
//   BM_EmfRawToSkeleton   latency from an emf_raw_data frame leaving the simulated glove
//                         (127.0.0.1) to its hand_skeleton at a hub subscriber (counters p50_us,
//                         p99_us, frames); the chain emf_poses -> hand_joint_angles -> skeleton.
//   BM_TaskAllocs/<topic> heap allocations per sample of hand_skeleton, tip_poses,
//                         synthesized/hand_skeleton, emf_poses_structural and tf, each task fed
//                         one prepared input at a time (counter allocs_per_sample, process-wide,
//                         the feeding side included) beside the allocations of the output alone:
//                         its message built and encoded into a shared sample (output_allocs),
//                         and a task that only passes samples on (forward: the wake-ups' share).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "../tovi_sdk/tests/subscription_hub_sim.hpp"
#include "alloc_count.hpp"
#include "glove_inputs.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/emf_pose_array.hpp"
#include "tovi_core/schemas/generated/frame_transforms.hpp"
#include "tovi_core/schemas/generated/hand_skeleton.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"
#include "tovi_sdk/algorithms/hand_ik_solver.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/frames.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/hand_messages.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/hand_stores.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/handlers.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/structural.hpp"
#include "tovi_sdk/params/param_store.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sim/glove_emf.hpp"
#include "tovi_sim/glove_streams.hpp"

namespace {

namespace sh = tovi_sdk::subscription_hub;
namespace gh = tovi_sdk::devices::tovi_glove::handlers;
namespace ik = tovi_sdk::algorithms::hand_ik_solver;
using tovi_core::schemas::generated::emf_pose_array::EmfPoseArray;
using tovi_core::schemas::generated::frame_transforms::FrameTransforms;
using tovi_core::schemas::generated::hand_skeleton::HandSkeleton;
using tovi_core::schemas::generated::imu_data::ImuData;
using tovi_sdk::devices::tovi_glove::HandSide;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Steady time, so a change of the wall clock cannot distort a latency. Its zero point means
// nothing by itself: only differences between two readings in this process are usable. A plain
// integer fits into the atomic slots below.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

using glove_bench::right_script;

// Moves the bytes into the shared vector, so the buffer is not copied and the wrapping costs one
// allocation for the vector object and its reference count together.
sh::RawSample shared(std::vector<std::uint8_t> b) { return std::make_shared<const std::vector<std::uint8_t>>(std::move(b)); }

// Polls until a sample arrives. An empty channel and a lagged receiver are both tried again; any
// other error, such as a closed channel, or the end of the time limit gives nullopt. Yielding in
// place of sleeping picks the sample up soon after it is sent.
std::optional<sh::RawSample> next(sh::SampleReceiver& rx, std::chrono::milliseconds limit = 2000ms) {
  tovi_core::rt::CancellationToken stop;
  const auto end = Clock::now() + limit;
  for (;;) {
    auto r = rx.try_recv();
    if (r) return *r;
    if (!r.error().is_empty() && !r.error().is_lagged()) return std::nullopt;
    if (Clock::now() > end) return std::nullopt;
    std::this_thread::yield();
  }
}

// ---- emf_raw_data leaving the simulator -> hand_skeleton at a subscriber ----

constexpr std::size_t kSentSlots = 1 << 16;
// Send times by frame number, written by the simulator's side and read by the benchmark. Slots are
// reused after 65,536 frames: frame 65,537 overwrites slot 1. A skeleton therefore has to arrive
// before its frame number comes round again, which the six seconds of a run leave ample room for.
std::array<std::atomic<std::int64_t>, kSentSlots> g_sent{};

void BM_EmfRawToSkeleton(benchmark::State& st) {
  gh::bind_glove_topics();
  const auto emf = right_script();
  hub_test::SimDevice dev(tovi_sim::HubProfile::Glove, "bench-glove-latency", {}, 0, [&](tovi_sim::SimConfig& cfg) {
    tovi_sim::GloveScript script;
    script.hand_side = "right";
    tovi_sim::apply_glove_script(cfg, script);
    tovi_sim::apply_glove_emf(cfg, emf);
    const auto raw_id = tovi_sim::root_resource_id(cfg, "emf_raw_data");
    // The original callback is saved before the member is replaced. Had the wrapper called
    // cfg.stream_payload itself, it would call itself without end. It is captured by value since
    // the wrapper outlives this setup function.
    auto inner = cfg.stream_payload;
    cfg.stream_payload = [inner, raw_id](std::uint16_t node, std::uint16_t res, std::uint64_t n, std::uint64_t us) {
      auto p = inner(node, res, n, us);
      // Stamped after the payload is built, so the simulator's own work is not part of the
      // latency. Only the raw EMF stream is stamped; without that resource raw_id is empty and no
      // slot is written.
      if (node == 0 && raw_id && res == *raw_id) g_sent[n % kSentSlots].store(now_ns(), std::memory_order_release);
      return p;
    };
  });
  auto hub = sh::SubscriptionHub::create();
  auto store = tovi_sdk::params::SdkParamStore::new_empty(dev.name, 1, "");
  dev.register_on(*hub, store);
  // Only the last topic is requested here. The hub has to bring up the topics it depends on, so
  // the samples received have gone through the whole chain.
  auto sub = hub->subscribe_virtual_untyped(dev.name, "hand_skeleton", *dev.client);
  if (!sub) {
    st.SkipWithError(sub.error().to_string().c_str());
    return;
  }
  std::vector<double> lat_us;
  for (auto _ : st) {
    // A blocking subscriber, as a host waits for its samples.
    tovi_core::rt::CancellationToken stop;
    // The receive below is given no time limit, only a token, so this thread ends the measurement
    // after six seconds. It holds the token by reference, which is why it must be joined before
    // the token goes out of scope.
    std::thread timer([&] {
      std::this_thread::sleep_for(6s);
      stop.cancel();
    });
    for (;;) {
      auto r = sub->receiver.blocking_recv(stop);
      // Falling behind only loses samples, so the loop goes on. Any other error, including the
      // cancellation by the timer, ends it.
      if (!r && r.error().is_lagged()) continue;
      if (!r) break;
      // Taken before decoding, so the decoding done for this check does not add to the latency.
      const std::int64_t at = now_ns();
      auto s = tovi_core::codec::from_postcard<HandSkeleton>(**r);
      if (!s || s->header.seq < 130) continue;  // the first second: the solver settles
      // The sequence number leads back to the send time, which needs the chain to carry the raw
      // frame's number into the skeleton's header. The acquire pairs with the release at the
      // store. Nanoseconds divided by 1,000 give microseconds.
      lat_us.push_back(static_cast<double>(at - g_sent[s->header.seq % kSentSlots].load(std::memory_order_acquire)) / 1e3);
    }
    timer.join();
  }
  hub->release_subscription(dev.name, "hand_skeleton", sub->closed);
  if (lat_us.empty()) {
    st.SkipWithError("no skeleton arrived");
    return;
  }
  std::sort(lat_us.begin(), lat_us.end());
  st.counters["p50_us"] = lat_us[lat_us.size() / 2];
  // The index is rounded down: with 650 samples, p99 is element 643 and p50 element 325 of the
  // sorted list.
  st.counters["p99_us"] = lat_us[std::min(lat_us.size() - 1, lat_us.size() * 99 / 100)];
  st.counters["frames"] = static_cast<double>(lat_us.size());
}
// One iteration is enough, as it already collects six seconds of frames.
BENCHMARK(BM_EmfRawToSkeleton)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- allocations per sample ----

// The allocations of `make` and of encoding what it returns into a shared sample.
template <class F>
double output_allocs(F&& make) {
  // Must not exceed kSamples: two of the callbacks passed in use i as an index into vectors of
  // that length, here 0 to 199 out of 400.
  constexpr int kN = 200;
  // The counter covers the whole process, so this has to run while the started task is idle. The
  // callers do so after the start and before the first sample is sent.
  const auto before = g_allocs.load();
  for (int i = 0; i < kN; ++i) benchmark::DoNotOptimize(shared(tovi_core::codec::to_postcard(make(i))));
  return static_cast<double>(g_allocs.load() - before) / kN;
}

struct AllocRun {
  double per_sample = 0;
  bool ok = true;
};

// Feeds `inputs` one at a time (`before_each` first), waiting for each output.
AllocRun feed(sh::SampleSender& tx, sh::SampleReceiver& out, const std::vector<sh::RawSample>& inputs,
              const std::function<void(std::size_t)>& before_each) {
  // The first 16 samples are left out, so that allocations made once, such as buffers growing to
  // their size, do not count. There must be more inputs than this, since the rest is the divisor:
  // 400 inputs leave 384.
  constexpr std::size_t kWarm = 16;
  AllocRun run;
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i == kWarm) before = g_allocs.load();
    // Has to come before the send. It puts the data into a store, and the task woken by the sample
    // reads it there; the other way round, the task could still find the previous entry.
    if (before_each) before_each(i);
    if (!tx.send(inputs[i])) run.ok = false;
    // Waiting for each output keeps feeder and task in step, so neither channel fills up and each
    // input wakes the task anew. A missing output clears ok, and the caller then reports an error
    // for the run.
    if (!next(out)) {
      run.ok = false;
      break;
    }
  }
  // 1,920 allocations over 384 counted samples make 5 per sample. The feeder's own allocations are
  // in this figure.
  run.per_sample = static_cast<double>(g_allocs.load() - before) / static_cast<double>(inputs.size() - kWarm);
  return run;
}

ik::HandIkResult one_solve() {
  const auto s = right_script();
  auto solver = ik::build_hand_ik_solver(s.urdf, HandSide::Right).value();
  return ik::solve_hand_ik(*solver, glove_bench::published(s, 1)).value();
}

// The numeric values are the benchmark's arguments: DenseRange(0, 5) and the argument name list
// the tasks in this order, so a new entry has to be added in all three places.
enum class Task { Skeleton, Tips, Synthesized, Structural, Tf, Forward };

// The baseline: a task on the hub runtime that only passes each sample on, so that the wake-ups
// of a sleeping task (the feeding thread's part) show apart from any task's own work.
tovi_core::rt::Task<void> forward_only(sh::SampleReceiver in, sh::SampleSender out) {
  // The coroutine owns both channel ends, as they are passed by value. It skips over a lag and
  // ends when the input closes or the output can no longer be sent. Moving the sample passes on
  // the shared pointer, so no bytes are copied.
  for (;;) {
    auto r = co_await in.recv();
    if (!r && r.error().is_lagged()) continue;
    if (!r || !out.send(std::move(*r))) co_return;
  }
}

void BM_TaskAllocs(benchmark::State& st) {
  const auto task = static_cast<Task>(st.range(0));
  constexpr std::size_t kSamples = 400;
  // A serial for each task, so that entries in the process-wide stores, which are keyed by it, do
  // not mix between runs.
  const std::string serial = "bench-alloc-" + std::to_string(st.range(0));
  auto store = tovi_sdk::params::SdkParamStore::new_empty(serial, 1, "");
  const sh::DepParams side{{"hand_side", tovi_core::codec::to_postcard(std::string("right"))}};
  // Solved once for all the tasks; each of them needs only some valid result to publish.
  static const auto solve = one_solve();
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(1024);
  std::vector<sh::RawSample> inputs;
  std::function<void(std::size_t)> before_each;
  double out_allocs = 0;
  sh::SampleReceiver out;
  // Spawns the task under test and keeps its output receiver. It moves rx away, so it may be
  // called once per run; each case either calls it once or, for Forward, moves rx itself. A failed
  // spawn throws.
  auto start = [&](auto spawn, const sh::DepParams& deps) {
    auto r = spawn(std::move(rx), store, deps, sh::hub_runtime());
    if (!r) throw std::runtime_error(r.error().to_string());
    out = std::move(*r);
  };
  // A wake-up with no useful content: the store-driven tasks take their data from the snapshot or
  // fused message set by before_each, and Forward only passes it on.
  const auto trigger = shared({0});
  // Snapshots and fused messages made up front: the producer's allocations are not the task's.
  std::vector<std::shared_ptr<const gh::FkSnapshot>> snapshots;
  std::vector<std::shared_ptr<const HandSkeleton>> fused;
  // Looked up once here, so that the lookup by serial does not count in each sample.
  auto slot = gh::FkSnapshotStore::slot_for(serial);
  switch (task) {
    case Task::Skeleton:
    case Task::Tips: {
      for (std::size_t i = 0; i < kSamples; ++i) {
        auto s = std::make_shared<gh::FkSnapshot>();
        s->tip_poses = solve.tip_poses;
        s->frames = solve.frames;
        s->confidences = solve.confidences;
        s->seq = static_cast<std::uint32_t>(i + 1);
        snapshots.push_back(std::move(s));
        inputs.push_back(trigger);
      }
      // Holds the slot and the snapshots by reference; both are locals of this function and stay
      // alive until the feeding is over.
      before_each = [&](std::size_t i) { gh::FkSnapshotStore::publish(*slot, snapshots[i]); };
      if (task == Task::Skeleton) {
        start(gh::spawn_hand_skeleton_handler, side);
        out_allocs = output_allocs([&](int i) { return gh::skeleton_message(solve.frames, solve.confidences, i, 0, "r_wrist"); });
      } else {
        start(gh::spawn_tip_poses_handler, side);
        out_allocs = output_allocs([&](int i) { return gh::tip_poses_message(solve.tip_poses, solve.confidences, i, 0, "r_wrist"); });
      }
      break;
    }
    case Task::Synthesized: {
      for (std::size_t i = 0; i < kSamples; ++i) {
        fused.push_back(std::make_shared<const HandSkeleton>(
            gh::skeleton_message(solve.frames, solve.confidences, static_cast<std::uint32_t>(i), 0, "r_wrist")));
        inputs.push_back(trigger);
      }
      before_each = [&](std::size_t i) { gh::synthesized_skeleton().put(serial, fused[i]); };
      start(gh::spawn_synthesized_skeleton_handler, side);
      // Returns a reference to a message made earlier, so only the encoding and the shared sample
      // are counted, not the building of the skeleton.
      out_allocs = output_allocs([&](int i) -> const HandSkeleton& { return *fused[static_cast<std::size_t>(i)]; });
      break;
    }
    case Task::Structural: {
      const auto emf = right_script();
      // A copy, because this task needs the spatial calibration in addition to the hand side.
      auto deps = side;
      deps["emf_spatial_calib_data"] = tovi_sim::glove_emf_spatial_bytes(emf);
      EmfPoseArray a;
      a.header.frame_id = "r_hand_emf_tx";
      a.poses.resize(5);
      for (auto& p : a.poses) {
        p.pose.position = {0.01f, 0.02f, 0.03f};
        p.pose.orientation = {0, 0, 0, 1};
        p.confidence = 1;
      }
      for (std::size_t i = 0; i < kSamples; ++i) {
        a.header.seq = static_cast<std::uint32_t>(i);
        inputs.push_back(shared(tovi_core::codec::to_postcard(a)));
      }
      start(gh::spawn_emf_poses_structural_handler, deps);
      // The decoded input is the output, moved in place.
      out_allocs = output_allocs([&](int i) {
        return tovi_core::codec::from_postcard<EmfPoseArray>(*inputs[static_cast<std::size_t>(i)]).value();
      });
      break;
    }
    case Task::Forward: {
      for (std::size_t i = 0; i < kSamples; ++i) inputs.push_back(trigger);
      auto [otx, orx] = tovi_core::rt::broadcast::channel<sh::RawSample>(16);
      sh::hub_runtime().spawn(forward_only(std::move(rx), std::move(otx))).detach();
      // This case does not go through start(), so the receiver that feed() reads from is set here.
      out = std::move(orx);
      break;
    }
    case Task::Tf: {
      for (std::size_t i = 0; i < kSamples; ++i) {
        ImuData s;
        s.header.seq = static_cast<std::uint32_t>(i);
        s.header.timestamp_us = 1250 * i;
        s.header.frame_id = "palm";
        s.orientation = {0.1, 0.2, 0.3, 0.927};
        inputs.push_back(shared(tovi_core::codec::to_postcard(s)));
      }
      start(gh::spawn_tf_handler, side);
      // Builds by hand a message with a single transform, as the yardstick for what the output
      // alone must allocate.
      out_allocs = output_allocs([&](int i) {
        FrameTransforms m;
        m.transforms.resize(1);
        m.transforms[0].timestamp_us = static_cast<std::uint64_t>(i);
        m.transforms[0].parent_frame_id = "waist";
        m.transforms[0].child_frame_id = "r_wrist";
        return m;
      });
      break;
    }
  }
  AllocRun run;
  for (auto _ : st) run = feed(tx, out, inputs, before_each);
  // A failed run has fed only part of the inputs or lost an output, so its average would not be
  // comparable.
  if (!run.ok) st.SkipWithError("the task did not answer every sample");
  st.counters["allocs_per_sample"] = run.per_sample;
  st.counters["output_allocs"] = out_allocs;
  // The store outlives this function, so the last fused skeleton would otherwise stay in it under
  // this serial.
  gh::synthesized_skeleton().remove(serial);
}
BENCHMARK(BM_TaskAllocs)
    ->ArgName("skeleton_tips_synth_struct_tf_forward")
    ->DenseRange(0, 5)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
