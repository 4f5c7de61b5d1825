// Key-expression matching for keys of 1, 16 and 256 chunks, each beside a plain
// std::string compare of the same two texts. Every pair is made once, outside the timed loop.
#include <benchmark/benchmark.h>

#include <string>

#include "tovi_client/zenoh/keyexpr.hpp"

using namespace tovi_client::zenoh;

namespace {

// "c0/c1/.../c{n-1}", with the last chunk replaced by `last` when given.
std::string key(int n, const std::string& last = {}) {
  std::string k;
  for (int i = 0; i < n; ++i) {
    if (i) k += '/';
    // For n = 3 this gives "c0/c1/c2", and with last = "d2" it gives "c0/c1/d2". An empty `last`
    // means no replacement.
    k += (i == n - 1 && !last.empty()) ? last : "c" + std::to_string(i);
  }
  return k;
}

// "*/*/.../*", one star per chunk.
std::string stars(int n) {
  std::string k;
  for (int i = 0; i < n; ++i) k += i ? "/*" : "*";
  return k;
}

// The two texts each benchmark compares, by name.
enum Pair { kEqual, kLastDiffers, kAllDstar, kTrailingDstar, kStarPerChunk, kInnerDstar };

std::pair<std::string, std::string> pair_for(Pair p, int n) {
  switch (p) {
    case kEqual: return {key(n), key(n)};
    // Equal lengths matter: a string compare could otherwise stop at the size check without
    // reading the text. For n = 16 the pair differs only in "c15" against "d15".
    case kLastDiffers: return {key(n), key(n, "d" + std::to_string(n - 1))};  // same length
    case kAllDstar: return {"**", key(n)};
    // For n = 1 the key is just "c0", so the trailing "**" has to match zero chunks.
    case kTrailingDstar: return {"c0/**", key(n)};
    case kStarPerChunk: return {stars(n), key(n)};
    case kInnerDstar: return {n > 1 ? "c0/**/c" + std::to_string(n - 1) : "**/c0", key(n)};
  }
  return {};
}

void BM_StringCompare(benchmark::State& state, Pair p) {
  const auto [a, b] = pair_for(p, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Hiding both texts from the optimizer in each pass keeps the comparison from being computed
    // once and reused.
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(a == b);
  }
}

// The pattern is passed first and the key second, an order that matters for a one-way test such as
// inclusion.
void match(benchmark::State& state, Pair p, bool (*fn)(std::string_view, std::string_view)) {
  const auto [a, b] = pair_for(p, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(fn(a, b));
  }
}

void BM_Intersects(benchmark::State& state, Pair p) { match(state, p, keyexpr_intersects); }
void BM_Includes(benchmark::State& state, Pair p) { match(state, p, keyexpr_includes); }

// The pair's name serves as both the label and the argument, giving names such as
// BM_Intersects/kEqual/16.
#define TOVI_KEY_BENCH(fn, pair) BENCHMARK_CAPTURE(fn, pair, pair)->Arg(1)->Arg(16)->Arg(256)

TOVI_KEY_BENCH(BM_StringCompare, kEqual);
TOVI_KEY_BENCH(BM_Intersects, kEqual);
TOVI_KEY_BENCH(BM_StringCompare, kLastDiffers);
TOVI_KEY_BENCH(BM_Intersects, kLastDiffers);
TOVI_KEY_BENCH(BM_Includes, kLastDiffers);
TOVI_KEY_BENCH(BM_StringCompare, kAllDstar);
TOVI_KEY_BENCH(BM_Intersects, kAllDstar);
TOVI_KEY_BENCH(BM_Includes, kAllDstar);
TOVI_KEY_BENCH(BM_StringCompare, kTrailingDstar);
TOVI_KEY_BENCH(BM_Intersects, kTrailingDstar);
TOVI_KEY_BENCH(BM_Includes, kTrailingDstar);
TOVI_KEY_BENCH(BM_StringCompare, kStarPerChunk);
TOVI_KEY_BENCH(BM_Intersects, kStarPerChunk);
TOVI_KEY_BENCH(BM_Includes, kStarPerChunk);
TOVI_KEY_BENCH(BM_StringCompare, kInnerDstar);
TOVI_KEY_BENCH(BM_Intersects, kInnerDstar);
TOVI_KEY_BENCH(BM_Includes, kInnerDstar);

}  // namespace
