// The platform's reader-writer lock: readers side by side, a writer alone, and locks made,
// used and dropped by the thousand leave no handles behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovi_core/platform/shared_mutex.hpp"
#include "tovi_testing/open_handles.hpp"
#include "tovi_testing/start_together.hpp"

namespace platform = tovi_core::platform;

namespace {

TEST(SharedMutex, TryLocksSeeWhoHoldsIt) {
  platform::SharedMutex mu;
  struct Case {
    const char* held;
    bool shared_free;
    bool exclusive_free;
  };
  const Case cases[] = {{"nothing", true, true}, {"a reader", true, false}, {"a writer", false, false}};
  for (const Case& c : cases) {
    const std::string held = c.held;
    if (held == "a reader") mu.lock_shared();
    if (held == "a writer") mu.lock();
    // Asked from another thread: the lock has no owner check, but a writer's own thread must not
    // ask again.
    bool shared = false, exclusive = false;
    std::thread([&] {
      shared = mu.try_lock_shared();
      if (shared) mu.unlock_shared();
      exclusive = mu.try_lock();
      if (exclusive) mu.unlock();
    }).join();
    EXPECT_EQ(shared, c.shared_free) << "held by " << c.held;
    EXPECT_EQ(exclusive, c.exclusive_free) << "held by " << c.held;
    if (held == "a reader") mu.unlock_shared();
    if (held == "a writer") mu.unlock();
  }
}

TEST(SharedMutex, WritersAloneReadersSeeWholeWrites) {
  constexpr int kWriters = 3, kReaders = 3, kWrites = 20000;
  platform::SharedMutex mu;
  long a = 0, b = 0;  // a writer changes both; a reader sees them equal
  std::atomic<bool> torn{false}, done{false};
  tovi_testing::StartTogether start(kWriters + kReaders);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kWrites; ++i) {
        std::unique_lock lock(mu);
        ++a;
        ++b;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      while (!done.load()) {
        std::shared_lock lock(mu);
        if (a != b) torn = true;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  done = true;
  for (std::size_t r = kWriters; r < threads.size(); ++r) threads[r].join();
  EXPECT_FALSE(torn.load()) << "a reader saw a write half done";
  EXPECT_EQ(a, long{kWriters} * kWrites);
  EXPECT_EQ(b, a);
}

TEST(SharedMutex, DroppedLocksLeaveNoHandles) {
  // Each lock taken shared, then exclusive while another thread waits for it.
  auto use = [] {
    auto mu = std::make_unique<platform::SharedMutex>();
    { std::shared_lock read(*mu); }
    std::unique_lock write(*mu);
    std::atomic<bool> waiting{false};
    std::thread reader([&] {
      waiting = true;
      std::shared_lock read(*mu);
    });
    while (!waiting.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    write.unlock();
    reader.join();
  };
  use();
  const auto before = tovi_testing::open_handles();
  for (int i = 0; i < 1000; ++i) use();
  const auto after = tovi_testing::open_handles();
  EXPECT_LE(tovi_testing::total(after), tovi_testing::total(before) + 4)
      << "1000 locks: " << tovi_testing::handle_changes(before, after);
}

}  // namespace
