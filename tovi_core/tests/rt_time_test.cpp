#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tovi_core/rt.hpp"
#include "tovi_testing/thread_stats.hpp"

using namespace std::chrono_literals;
namespace rt = tovi_core::rt;

namespace {

struct StallCase {
  rt::MissedTickBehavior behavior;
  int min_quick;  // ticks that complete right after the stall
  int max_quick;
};

struct Stall {
  bool immediate = false;   // the first tick
  int quick = 0;            // ticks within 5 ms of the stall's end
  int quick_held_back = 0;  // the same, once the time the threads waited for a processor is taken off
};

// Period 20 ms; after the first (immediate) tick the task stalls 80 ms, then counts the ticks that
// complete within 5 ms of the stall's end. A tick that was due waits for no timer, but its thread
// may wait for a processor: that the due ones come at once is told by their times less the time a
// busy machine kept the threads from a processor meanwhile, and that no others do by the times
// themselves.
Stall run_stall(rt::MissedTickBehavior b) {
  auto rt = rt::Runtime::multi_thread("interval", 1);
  return rt.block_on([](rt::MissedTickBehavior beh) -> rt::Task<Stall> {
    Stall out;
    const tovi_testing::ProcessorWait from_start;
    auto t0 = rt::Clock::now();
    rt::Interval iv(20ms, beh);
    co_await iv.tick();
    out.immediate = rt::Clock::now() - t0 < 10ms + from_start.so_far();
    std::this_thread::sleep_for(80ms);  // the stall
    const tovi_testing::ProcessorWait from_resumed;
    auto resumed = rt::Clock::now();
    bool strict = true;
    for (int i = 0; i < 6; ++i) {
      co_await iv.tick();
      const auto after = rt::Clock::now() - resumed;
      strict = strict && after < 5ms;
      out.quick += strict ? 1 : 0;
      if (after >= 5ms + from_resumed.so_far()) break;
      ++out.quick_held_back;
    }
    co_return out;
  }(b));
}

}  // namespace

TEST(Interval, SkipSkipsAndBurstCatchesUp) {
  const StallCase cases[] = {
      {rt::MissedTickBehavior::Burst, 4, 6},  // ticks due at 20, 40, 60, 80 ms (and later, if the stall ran long) fire at once
      {rt::MissedTickBehavior::Skip, 0, 2},   // the one due now (and one more if the stall ended
                                              // right at a schedule point), then back on schedule
      {rt::MissedTickBehavior::Delay, 0, 1},
  };
  for (const auto& c : cases) {
    const Stall s = run_stall(c.behavior);
    EXPECT_TRUE(s.immediate) << static_cast<int>(c.behavior);
    EXPECT_GE(s.quick_held_back, c.min_quick) << static_cast<int>(c.behavior);
    EXPECT_LE(s.quick, c.max_quick) << static_cast<int>(c.behavior);
  }
}

TEST(Interval, SkipStaysOnTheOriginalSchedule) {
  auto rt = rt::Runtime::multi_thread("interval-skip", 1);
  auto ok = rt.block_on([]() -> rt::Task<bool> {
    auto start = rt::Clock::now();
    rt::Interval iv(start, 20ms, rt::MissedTickBehavior::Skip);
    (void)co_await iv.tick();
    std::this_thread::sleep_for(50ms);
    auto t = co_await iv.tick();  // the 40 ms tick was missed; the due one is reported
    auto next = co_await iv.tick();
    co_return (next - start) % 20ms == 0ms && next - t >= 20ms;
  }());
  EXPECT_TRUE(ok);
  EXPECT_THROW(rt::Interval(0ms), std::invalid_argument);
}

TEST(Time, SleepTimeoutAndBiasedSelect) {
  auto rt = rt::Runtime::multi_thread("time", 2);
  rt.block_on([]() -> rt::Task<void> {
    auto t0 = rt::Clock::now();
    co_await rt::sleep(15ms);
    EXPECT_GE(rt::Clock::now() - t0, 15ms);

    auto fast = co_await rt::timeout(2s, []() -> rt::Task<int> {
      co_await rt::sleep(1ms);
      co_return 7;
    }());
    EXPECT_TRUE(fast.ok());
    EXPECT_EQ(fast.value(), 7);

    auto slow = co_await rt::timeout(10ms, rt::sleep(1s));
    EXPECT_FALSE(slow.ok());
    EXPECT_EQ(slow.error().to_string(), "deadline has elapsed");

    // Both ready: the first listed wins with select, any may win with select_fair.
    for (int i = 0; i < 20; ++i) {
      auto v = co_await rt::select(rt::sleep(0ms), rt::sleep(0ms), rt::sleep(0ms));
      EXPECT_EQ(v.index(), 0u);
    }
    bool saw_other = false;
    for (int i = 0; i < 100 && !saw_other; ++i) {
      auto v = co_await rt::select_fair(rt::sleep(0ms), rt::sleep(0ms));
      saw_other = v.index() == 1;
    }
    EXPECT_TRUE(saw_other);

    // A branch exception comes out of the select.
    bool thrown = false;
    try {
      (void)co_await rt::select(
          []() -> rt::Task<int> {
            co_await rt::sleep(1ms);
            throw std::runtime_error("x");
          }(),
          rt::sleep(1s));
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
  }());
}

TEST(Time, SleepOnDeadRuntimeFailsInsteadOfHanging) {
  auto rt = rt::Runtime::multi_thread("time-dead", 1);
  auto h = rt.handle();
  ASSERT_TRUE(rt.shutdown_timeout(2000ms));
  EXPECT_THROW(h.block_on([]() -> rt::Task<void> { co_await rt::sleep(10ms); }()), std::runtime_error);
}

namespace {

// Sleeps wake in deadline order whatever order they began in, also when a later sleep has the
// earliest deadline; thousands of given-up long timeouts neither fire nor hold the others back.
TEST(Time, DeadlineOrderAndGivenUpTimeouts) {
  auto rt = rt::Runtime::multi_thread("time-order", 2);
  rt.block_on([]() -> rt::Task<void> {
    for (int i = 0; i < 20000; ++i) {
      auto r = co_await rt::timeout(30s, []() -> rt::Task<int> { co_return 1; }());
      EXPECT_TRUE(r.ok());
    }
    std::mutex mu;
    std::vector<int> order;
    rt::JoinSet<void> set;
    // Deadlines far enough apart that a stalled 1 ms step between the sleeps cannot reorder them.
    for (int ms : {600, 200, 400, 50}) {
      set.spawn([](int ms, std::mutex& mu, std::vector<int>& order) -> rt::Task<void> {
        co_await rt::sleep(std::chrono::milliseconds(ms));
        std::lock_guard lk(mu);
        order.push_back(ms);
      }(ms, mu, order));
      co_await rt::sleep(1ms);  // each begins after the one before
    }
    while (auto r = co_await set.join_next()) EXPECT_TRUE(r->ok());
    EXPECT_EQ(order, (std::vector<int>{50, 200, 400, 600}));
  }());
}

// A runtime shutting down answers its sleeping tasks at once, however far off their deadlines.
TEST(Time, ShutdownEndsFarSleeps) {
  auto rt = rt::Runtime::multi_thread("time-shut", 2);
  std::atomic<int> ended{0};
  for (int i = 0; i < 8; ++i) {
    rt.spawn([](std::atomic<int>& ended) -> rt::Task<void> {
      struct Count {
        std::atomic<int>& n;
        ~Count() { ++n; }
      } c{ended};
      co_await rt::sleep(1h);
    }(ended));
  }
  std::this_thread::sleep_for(20ms);
  const tovi_testing::ProcessorWait waited;  // how long a busy machine held the threads back
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt.shutdown_timeout(2000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s + waited.so_far());
  EXPECT_EQ(ended.load(), 8);
}

}  // namespace
