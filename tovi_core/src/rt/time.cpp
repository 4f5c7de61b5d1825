// Sleeps on Asio steady timers; Interval bookkeeping.
#if defined(__GNUC__) && !defined(__clang__)
// Asio's fenced blocks use atomic_thread_fence, which GCC flags under -fsanitize=thread.
#pragma GCC diagnostic ignored "-Wtsan"
#endif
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
  tw_->rt->unlist_timer(tw_.get());
  tw_->timer.cancel();
}

bool SleepUntil::await_suspend(std::coroutine_handle<> h) {
  w_.arm(h);
  detail::RuntimeInner* rt = w_.core->runtime();
  if (!rt) rt = detail::timer_runtime_for_block_on();
  auto tw = std::make_shared<TimerWait>(rt, rt->io);
  rt->list_timer(tw.get());
  {
    std::lock_guard lk(tw->mu);
    if (tw->shutdown) {
      tw_ = std::move(tw);
      resumed_ = true;
      return false;  // await_resume reports the shutdown
    }
    tw->waiter = &w_;
    w_.queued = true;
  }
  tw->timer.expires_at(deadline_);
  tw_ = tw;
  tw->timer.async_wait([tw](const asio::error_code&) {
    {
      std::lock_guard lk(tw->mu);
      if (detail::Waiter* w = tw->waiter) {
        tw->waiter = nullptr;
        w->queued = false;
        detail::wake(w);
      }
    }
    tw->rt->unlist_timer(tw.get());
  });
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
