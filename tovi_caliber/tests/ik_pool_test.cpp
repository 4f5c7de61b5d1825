#include "tovi_caliber/api/ik_pool.hpp"

#include <tovi_core/platform/thread.hpp>
#include <tovi_testing/thread_stats.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using tovi_caliber::api::IkPool;

namespace {

void busy_for(std::chrono::microseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// Spins until the calling thread has spent d of processor time: a task that long whatever the
// thread waits for a processor on a busy machine (the pool times such maps by that time).
void busy_cpu_for(std::chrono::microseconds d) {
  const std::int64_t end =
      tovi_core::platform::current_thread_cpu_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  while (tovi_core::platform::current_thread_cpu_ns() < end) {
  }
}

// What the pool's workers have done so far: their sleeps (each follows a wake-up) and CPU time.
tovi_testing::ThreadTotals worker_totals() { return tovi_testing::named_thread_totals("pool-test-"); }

// Runs `maps` maps of five tasks that hold one lock throughout, so that they run one after the
// other wherever they run, and take `on_caller` on the calling thread and five times as long on
// a worker: help only makes such a map slower, however cheap a wake-up is on a busy machine.
// Returns in how many of the maps from `counted_from` on a worker ran a task.
int maps_helped_by_slower_workers(int maps, int counted_from, std::chrono::microseconds on_caller) {
  IkPool pool(5, "pool-test-");
  std::mutex one_at_a_time;
  int helped = 0;
  for (int map = 0; map < maps; ++map) {
    std::atomic<bool> on_worker{false};
    pool.parallel_for(5, [&](std::size_t) {
      std::lock_guard<std::mutex> lk(one_at_a_time);
      const bool worker = tovi_core::platform::os_thread_name().rfind("pool-test-", 0) == 0;
      busy_for(worker ? 5 * on_caller : on_caller);
      if (worker) on_worker = true;
    });
    if (map >= counted_from && on_worker) ++helped;
  }
  return helped;
}

// Maps of task lengths from trivial (the caller runs them alone) to long (workers join in).
const std::chrono::microseconds kLengths[] = {std::chrono::microseconds(0), std::chrono::microseconds(30),
                                              std::chrono::microseconds(2000)};

}  // namespace

TEST(IkPool, EveryTaskRunsOncePerMap) {
  IkPool pool(5, "pool-test-");
  for (const auto len : kLengths) {
    for (const std::size_t n : {1u, 5u, 9u}) {
      for (int map = 0; map < 30; ++map) {
        std::vector<std::atomic<int>> runs(n);
        std::vector<std::size_t> out(n, 0);
        pool.parallel_for(n, [&](std::size_t i) {
          busy_for(len);
          out[i] = i * i;
          runs[i].fetch_add(1);
        });
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_EQ(runs[i].load(), 1) << len.count() << " us, n " << n << ", map " << map << ", task " << i;
          ASSERT_EQ(out[i], i * i);
        }
      }
    }
  }
}

TEST(IkPool, ExceptionsAreKeptPerTaskAndTheFirstByIndexIsRethrown) {
  IkPool pool(5, "pool-test-");
  for (const auto len : kLengths) {
    for (int map = 0; map < 10; ++map) {
      std::vector<std::atomic<int>> runs(5);
      try {
        pool.parallel_for(5, [&](std::size_t i) {
          busy_for(len);
          runs[i].fetch_add(1);
          if (i == 3) throw std::runtime_error("task 3");
          if (i == 1) throw std::runtime_error("task 1");
        });
        FAIL() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task 1") << len.count();
      }
      for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(runs[i].load(), 1) << len.count() << " us, task " << i;
    }
    // The pool stays usable after a failed map.
    std::atomic<int> ok{0};
    pool.parallel_for(5, [&](std::size_t) { ok.fetch_add(1); });
    EXPECT_EQ(ok.load(), 5);
  }
}

TEST(IkPool, LongTasksAreSharedWithTheWorkers) {
  IkPool pool(5, "pool-test-");
  bool helped = false;
  for (int map = 0; map < 20 && !helped; ++map) {
    std::vector<std::string> names(5);
    pool.parallel_for(5, [&](std::size_t i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      names[i] = tovi_core::platform::os_thread_name();
    });
    for (const auto& n : names) helped = helped || n.rfind("pool-test-", 0) == 0;
  }
  EXPECT_TRUE(helped);
}

TEST(IkPool, HelpThatDoesNotPayIsDropped) {
  // The pool learns to leave maps that help slows down to the caller.
  const int helped = maps_helped_by_slower_workers(200, 104, std::chrono::microseconds(200));
  // While help does not pay, one map in 16 tries it again.
  EXPECT_LE(helped, 24) << "of the last 96 maps";
}

TEST(IkPool, HelpThatKeepsNotPayingIsTriedLessAndLessOften) {
  // The same maps, for longer: a try of help every 16 maps would reach 43 of the 700 maps after
  // the pool has learnt; tries spaced further each time they fail reach a few.
  EXPECT_LE(maps_helped_by_slower_workers(800, 100, std::chrono::microseconds(100)), 16) << "of the last 700 maps";
}

TEST(IkPool, ProbesOfWakeUpsTooSlowToHelpSpaceOut) {
  // Tasks far shorter than any wake-up: the caller runs every map alone, and a worker is woken
  // now and then only to measure the wake-up again. Probes every 50 ms would wake 20 in a
  // second; probes spaced further each time they find wake-ups still too slow wake a few.
  IkPool pool(5, "pool-test-");
  pool.parallel_for(5, [](std::size_t) { busy_for(std::chrono::microseconds(1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the first probe's worker settles
  const long before = worker_totals().sleeps;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < end) {
    pool.parallel_for(5, [](std::size_t) { busy_for(std::chrono::microseconds(1)); });
  }
  EXPECT_LE(worker_totals().sleeps - before, 10) << "worker wake-ups in a second";
}

namespace {

// Trivial tasks, run by the caller alone; then one map in which a task takes 2 ms, either off
// the CPU (as when the caller is preempted: the map only looks long) or busy (the tasks really
// have grown); then more maps of the same kind as before: trivial, or busy for 2 ms. The busy
// tasks spend 2 ms of processor time each, which is at least what the pool measures of them
// however long the thread is kept off its processor.
struct AfterOneLongMap {
  long wake_ups;         // the workers' wake-ups from the long map on
  std::int64_t task_ns;  // the pool's task estimate at the end
};

AfterOneLongMap after_one_long_map(bool busy, int maps_after) {
  const auto task = [](bool long_busy) {
    if (long_busy) {
      busy_cpu_for(std::chrono::microseconds(2000));
    } else {
      busy_for(std::chrono::microseconds(1));
    }
  };
  IkPool pool(5, "pool-test-");
  for (int map = 0; map < 100; ++map) pool.parallel_for(5, [](std::size_t) { busy_for(std::chrono::microseconds(1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the first probe's worker settles
  const long before = worker_totals().sleeps;
  pool.parallel_for(5, [&](std::size_t i) {
    if (i == 2 && !busy) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    task(busy);
  });
  for (int map = 0; map < maps_after; ++map) pool.parallel_for(5, [&](std::size_t) { task(busy); });
  return {worker_totals().sleeps - before, pool.task_estimate_ns()};
}

}  // namespace

TEST(IkPool, AMapThatOnlyLooksLongWakesNoWorker) {
  // Read as long tasks, the stretched map would raise the estimate to 50 us or more, and the next
  // maps would wake workers until it decays; at most a probe (one wake-up) may fall among them.
  const auto r = after_one_long_map(false, 100);
  EXPECT_LE(r.wake_ups, 1);
  EXPECT_LT(r.task_ns, 20'000);
}

TEST(IkPool, TasksThatReallyGrowLongSoonCountAsLong) {
  // Whether workers then help depends on how fast they wake on this machine; the estimate does not.
  EXPECT_GT(after_one_long_map(true, 6).task_ns, 200'000);
}

TEST(IkPool, IdleWorkersSleep) {
  IkPool pool(5, "pool-test-");
  for (const auto len : kLengths) {
    for (int map = 0; map < 20; ++map) pool.parallel_for(5, [&](std::size_t) { busy_for(len); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a worker that woke late settles
  const long long before = worker_totals().cpu_ns;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(worker_totals().cpu_ns - before, 300'000);  // 0.1 % of one core
}

TEST(IkPool, PlanWakesOnlyWorkersThatShortenTheMap) {
  struct Case {
    const char* what;
    std::int64_t task_us, wake_us;
    std::size_t workers;
  };
  // Five tasks, 2 us per notification.
  for (const Case c : {
           Case{"unknown task time", 0, 50, 0},
           Case{"unknown wake-up", 17, 0, 0},
           Case{"wake-up longer than the caller needs for four tasks", 17, 60, 0},
           Case{"wake-up costs a task: the caller keeps the last one", 17, 10, 3},
           Case{"long tasks with slow wake-ups", 46, 60, 2},
           Case{"trivial tasks", 1, 5, 0},
           Case{"very long tasks", 1000, 60, 4},
       }) {
    EXPECT_EQ(IkPool::plan(5, 5, c.task_us * 1000, c.wake_us * 1000, 2000), c.workers) << c.what;
  }
  EXPECT_EQ(IkPool::plan(5, 2, 1'000'000, 60'000, 2000), 2u) << "no more than the pool has";
  EXPECT_EQ(IkPool::plan(1, 5, 1'000'000, 60'000, 2000), 0u) << "a single task is the caller's";
}
