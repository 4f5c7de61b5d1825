// Retargeting step latency: the cold first frame (after a reset) and steady
// state (warm-started frames of a slowly moving hand), per built-in hand model and side.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "tovi_retargeting/session.hpp"

using namespace tovi_retargeting;
using namespace tovi_retargeting::topo;

namespace {

// A moving hand: robot keypoints of joint angles that sweep slowly through the range.
std::vector<Keypoints> motion(const Retargeter& r, int frames) {
  std::vector<Keypoints> out;
  RobotKeypoints rk;
  std::vector<double> q(r.optimizer.n);
  for (int f = 0; f < frames; ++f) {
    for (std::size_t j = 0; j < q.size(); ++j) {
      const auto [lo, hi] = r.optimizer.joint_bounds[j];
      // The phase stays between 0.2 and 0.8, so a joint bounded by 0 and 1 moves from 0.2 to 0.8
      // and keeps clear of its limits. The 0.7 per joint puts the joints out of step; a full sweep
      // takes about 314 frames (2π / 0.02).
      const double phase = 0.5 + 0.3 * std::sin(0.02 * f + 0.7 * static_cast<double>(j));
      q[j] = lo + (hi - lo) * phase;
    }
    robot_keypoints_at(r.optimizer, q.data(), rk);
    Keypoints k;
    for (std::size_t i = 0; i < kKeypointCount; ++i) k[i] = rk.p[i];
    out.push_back(k);
  }
  return out;
}

// The reset sits inside the timed loop, so the figure holds reset plus step; building the session
// and its 64 frames is left out.
void BM_FirstFrame(benchmark::State& state) {
  Retargeter r = build_retarget_session(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))).value();
  const auto frames = motion(r, 64);
  std::size_t i = 0;
  for (auto _ : state) {
    reset_retarget_session(r);
    auto out = step_retarget_session(r, frames[i++ % frames.size()]);
    benchmark::DoNotOptimize(out);
  }
}

void BM_SteadyState(benchmark::State& state) {
  Retargeter r = build_retarget_session(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))).value();
  const auto frames = motion(r, 1024);
  (void)step_retarget_session(r, frames[0]);
  // Frame 0 went into the untimed step above, so the first timed step is already warm-started.
  std::size_t i = 1;
  for (auto _ : state) {
    auto out = step_retarget_session(r, frames[i++ % frames.size()]);
    benchmark::DoNotOptimize(out);
  }
}

// Each iteration also destroys the session it built, so that cost is in the figure.
void BM_Create(benchmark::State& state) {
  for (auto _ : state) {
    auto r = build_retarget_session(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    benchmark::DoNotOptimize(r);
  }
}

// The order of the arguments matters: the benchmarks read range(0) as the model and range(1) as
// the hand.
void configs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"model", "hand"});
  for (int m : {0, 1}) {
    for (int h : {0, 1}) b->Args({m, h});
  }
  b->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_FirstFrame)->Apply(configs);
BENCHMARK(BM_SteadyState)->Apply(configs);
BENCHMARK(BM_Create)->Apply(configs);
