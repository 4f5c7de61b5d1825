#pragma once
// Our side and its peer measured in turns within one benchmark (the peer first in every other
// round), so that both see the same spells of a faster or slower CPU. Each benchmark iteration is
// one round: one pass of each side, each pass returning its own figure (time per operation).
// Counters: ours and peer (the medians of each side's passes), ratio_median and ratio_min (the
// median and the smallest of the rounds' own ratios, ours / peer of the same round) and
// ratio_r<N>, the ratio of round N. A round's two passes see the same spell of the CPU, so its
// ratio is the figure to compare; a ratio of the two sides' medians (or fastest passes) mixes
// passes of different rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace tovi_bench {

inline double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

inline double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 != 0 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

// Wall time of `reps` calls of f, in microseconds per call.
template <class F>
double us_per_call(F&& f, std::size_t reps) {
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < reps; ++i) f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
         static_cast<double>(reps);
}

// The counters of a finished alternation (both vectors of equal, non-zero size).
inline void report_alternation(benchmark::State& state, const std::vector<double>& ours,
                               const std::vector<double>& peer) {
  if (ours.empty() || peer.empty()) return;
  state.counters["ours"] = median_of(ours);
  state.counters["peer"] = median_of(peer);
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(ours.size(), peer.size()); ++i) {
    ratios.push_back(ours[i] / peer[i]);
    state.counters["ratio_r" + std::to_string(i + 1)] = ratios.back();
  }
  state.counters["ratio_median"] = median_of(ratios);
  state.counters["ratio_min"] = min_of(ratios);
}

// One round per iteration of state: ours() and peer() each return the figure of one pass.
template <class Ours, class Peer>
void alternate(benchmark::State& state, Ours&& ours, Peer&& peer) {
  std::vector<double> a, b;
  std::size_t round = 0;
  for (auto _ : state) {
    if (round % 2 == 0) {
      a.push_back(ours());
      b.push_back(peer());
    } else {
      b.push_back(peer());
      a.push_back(ours());
    }
    ++round;
  }
  report_alternation(state, a, b);
}

}  // namespace tovi_bench
