// Sleeps on the runtime's deadline heap; Interval bookkeeping.
#include "tovi_core/rt/time.hpp"

#include <stdexcept>

#include "rt_internal.hpp"

namespace tovi_core::rt {

using detail::TimerWait;

SleepUntil::~SleepUntil() {
  if (!tw_) return;
  if (!resumed_) {
    {
      std::lock_guard lk(tw_->mu);
      tw_->waiter = nullptr;
      w_.queued = false;
    }
    detail::unready(&w_);
  }
  tw_->rt->drop_timer(tw_.get());
}

bool SleepUntil::await_suspend(std::coroutine_handle<> h) {
  w_.arm(h);
  detail::RuntimeInner* rt = w_.core->runtime();
  if (!rt) rt = detail::timer_runtime_for_block_on();
  // Linked under the waiter's lock: the heap cannot fire it before the waiter is in place.
  auto tw = rt->add_timer(deadline_);
  tw_ = tw;
  std::lock_guard lk(tw->mu);
  if (tw->shutdown) {
    resumed_ = true;
    return false;  // await_resume reports the shutdown
  }
  if (tw->dead) {  // fired already: the deadline passed between await_ready and here
    resumed_ = true;
    return false;
  }
  tw->waiter = &w_;
  w_.queued = true;
  return true;
}

void SleepUntil::await_resume() {
  resumed_ = true;
  if (tw_ && tw_->shutdown) throw std::runtime_error("tovi_core::rt: the runtime shut down during a sleep");
}

Interval::Interval(Duration period, MissedTickBehavior b) : Interval(Clock::now(), period, b) {}

Interval::Interval(Instant first_tick, Duration period, MissedTickBehavior b)
    : next_(first_tick), period_(period), behavior_(b) {
  if (period <= Duration::zero()) throw std::invalid_argument("tovi_core::rt: interval period must be positive");
}

void Interval::reset() noexcept { next_ = Clock::now() + period_; }

Instant Interval::advance() noexcept {
  const Instant t = next_;
  const Instant now = Clock::now();
  const bool missed = now - t > std::chrono::milliseconds(5);
  if (!missed) {
    next_ = t + period_;
    return t;
  }
  switch (behavior_) {
    case MissedTickBehavior::Burst: next_ = t + period_; break;
    case MissedTickBehavior::Delay: next_ = now + period_; break;
    case MissedTickBehavior::Skip: next_ = now + period_ - ((now - t) % period_); break;
  }
  return t;
}

}  // namespace tovi_core::rt
