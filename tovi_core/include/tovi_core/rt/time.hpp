#pragma once
// tovi_core::rt time: sleep, sleep_until, Interval.
//
// Timers run on the runtime of the awaiting task (or, inside block_on, the current runtime or the
// fallback runtime). An abandoned sleep cancels its timer. If the runtime shuts down while a sleep
// waits (only possible inside block_on on another thread), the sleep ends with std::runtime_error.
//
// Interval: the first tick completes at once; later ticks every `period` after the first. When the
// awaiting task was late (missed ticks), MissedTickBehavior decides:
//   Burst (default): the missed ticks complete back to back until the schedule is caught up;
//   Skip:  missed ticks are dropped; the next tick is the next point of the original schedule;
//   Delay: the next tick is one period after the late tick completed.
// tick() yields the scheduled instant of the tick. An abandoned tick() does not consume the tick.

#include <chrono>
#include <coroutine>
#include <memory>

#include "tovi_core/rt/task.hpp"

namespace tovi_core::rt {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

namespace detail {
struct TimerWait;
}

class SleepUntil {
 public:
  explicit SleepUntil(Instant deadline) noexcept : deadline_(deadline) {}
  SleepUntil(SleepUntil&&) = default;  // only before it is awaited
  SleepUntil& operator=(const SleepUntil&) = delete;
  ~SleepUntil();

  bool await_ready() const noexcept { return Clock::now() >= deadline_; }
  bool await_suspend(std::coroutine_handle<> h);
  void await_resume();
  Instant deadline() const noexcept { return deadline_; }

 private:
  Instant deadline_;
  detail::Waiter w_;
  std::shared_ptr<detail::TimerWait> tw_;
  bool resumed_ = false;
};

inline SleepUntil sleep_until(Instant deadline) noexcept { return SleepUntil(deadline); }
template <class Rep, class Period>
SleepUntil sleep(std::chrono::duration<Rep, Period> d) noexcept {
  return SleepUntil(Clock::now() + std::chrono::duration_cast<Duration>(d));
}

enum class MissedTickBehavior { Burst, Delay, Skip };

class Interval {
 public:
  // First tick at once; throws std::invalid_argument for a period that is not positive.
  explicit Interval(Duration period, MissedTickBehavior b = MissedTickBehavior::Burst);
  Interval(Instant first_tick, Duration period, MissedTickBehavior b);

  class Tick {
   public:
    Tick(Interval* iv) noexcept : iv_(iv), sleep_(iv->next_) {}
    Tick(Tick&&) = default;
    Tick& operator=(const Tick&) = delete;
    bool await_ready() const noexcept { return sleep_.await_ready(); }
    bool await_suspend(std::coroutine_handle<> h) { return sleep_.await_suspend(h); }
    Instant await_resume() {
      sleep_.await_resume();
      return iv_->advance();
    }

   private:
    Interval* iv_;
    SleepUntil sleep_;
  };
  Tick tick() noexcept { return Tick(this); }

  void reset() noexcept;  // next tick one period from now
  Duration period() const noexcept { return period_; }
  MissedTickBehavior missed_tick_behavior() const noexcept { return behavior_; }
  void set_missed_tick_behavior(MissedTickBehavior b) noexcept { behavior_ = b; }

 private:
  Instant advance() noexcept;
  Instant next_;
  Duration period_;
  MissedTickBehavior behavior_;
};

inline Interval interval(Duration period, MissedTickBehavior b = MissedTickBehavior::Burst) {
  return Interval(period, b);
}

}  // namespace tovi_core::rt
