#pragma once
// Threads that must begin a step at the same moment wait here for each other, once.
//
// std::barrier is not used: with MinGW's libstdc++ its wait sleeps on the atomic wait, which can
// miss the last arriving thread's wake-up (a notify that falls between a waiter's look and its
// sleep is lost), and the test then hangs.
#include <atomic>
#include <cstddef>
#include <thread>

namespace tovi_testing {

class StartTogether {
 public:
  explicit StartTogether(std::size_t threads) : threads_(threads) {}
  void arrive_and_wait() noexcept {
    arrived_.fetch_add(1, std::memory_order_acq_rel);
    while (arrived_.load(std::memory_order_acquire) < threads_) std::this_thread::yield();
  }

 private:
  const std::size_t threads_;
  std::atomic<std::size_t> arrived_{0};
};

}  // namespace tovi_testing
