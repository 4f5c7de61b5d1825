#pragma once
// The processor time a piece of work costs the calling thread: for tests of what something costs,
// so that a busy machine's preemptions (time the thread waits for a processor) do not count.

#include <chrono>
#include <cstdint>

#include "tovi_core/platform/thread.hpp"

namespace tovi_testing {

/// The calling thread's processor time per call of f, over batches of calls until 50 ms of it are
/// spent (or 20 s have passed): that much of it so that a coarse thread clock (one that counts in
/// ticks, as under wine) still measures it within a few percent.
template <class F>
std::chrono::nanoseconds cpu_per_call(F&& f) {
  namespace platform = tovi_core::platform;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const std::int64_t t0 = platform::current_thread_cpu_ns();
  std::int64_t calls = 0, spent = 0;
  do {
    for (int i = 0; i < 16; ++i) f();
    calls += 16;
    spent = platform::current_thread_cpu_ns() - t0;
  } while (spent < 50'000'000 && std::chrono::steady_clock::now() < give_up);
  return std::chrono::nanoseconds(spent / calls);
}

/// The calling thread's processor time over one call of f. A coarse thread clock counts it in
/// ticks (about 16 ms under wine): bounds on it leave room for one.
template <class F>
std::chrono::nanoseconds thread_cpu_of(F&& f) {
  namespace platform = tovi_core::platform;
  const std::int64_t t0 = platform::current_thread_cpu_ns();
  f();
  return std::chrono::nanoseconds(platform::current_thread_cpu_ns() - t0);
}

}  // namespace tovi_testing
