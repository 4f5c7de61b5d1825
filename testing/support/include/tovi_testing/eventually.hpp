#pragma once
// Polls a condition until it holds or the time is up.

#include <chrono>
#include <thread>

namespace tovi_testing {

/// Whether `f` held within `limit`, checked every few milliseconds and once more at the end.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

}  // namespace tovi_testing
