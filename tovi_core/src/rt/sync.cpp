// Notify and the FIFO semaphore core behind Semaphore and Mutex.
#include "tovi_core/rt/sync.hpp"

namespace tovi_core::rt {

namespace {
// Waiters queue in FIFO order under the owner's mutex, and whoever dequeues one for a wake-up
// leaves the outcome in its tag before calling wake. The resumed coroutine or the awaiter's
// destructor reads that tag later, so an abandoned wait can hand on what it was given. These three
// values are the tags for Notify; SemCore encodes permit counts instead.
constexpr std::uintptr_t kPending = 0;
constexpr std::uintptr_t kOne = 1;
constexpr std::uintptr_t kAll = 2;
}  // namespace

void Notify::notify_one() noexcept {
  std::lock_guard lk(mu_);
  if (detail::Waiter* w = waiters_.pop_front()) {
    w->tag = kOne;
    detail::wake(w);
  } else {
    // A flag, not a counter: two calls with nobody waiting still let just one later wait through.
    permit_ = true;
  }
}

// Stores no permit, so a wait that starts afterwards is unaffected.
void Notify::notify_waiters() noexcept {
  std::lock_guard lk(mu_);
  while (detail::Waiter* w = waiters_.pop_front()) {
    w->tag = kAll;
    detail::wake(w);
  }
}

Notify::Notified::~Notified() {
  if (!w_.core || resumed_) return;
  {
    std::lock_guard lk(n_->mu_);
    if (w_.queued) {
      n_->waiters_.remove(&w_);
    } else if (w_.tag == kOne) {
      // Woken but never ran: pass the notification on.
      if (detail::Waiter* w = n_->waiters_.pop_front()) {
        w->tag = kOne;
        detail::wake(w);
      } else {
        n_->permit_ = true;
      }
    }
  }
  detail::unready(&w_);
}

bool Notify::Notified::await_suspend(std::coroutine_handle<> h) {
  w_.arm(h);
  std::lock_guard lk(n_->mu_);
  // Checked under the same lock as the enqueue, so a notify_one cannot slip in between and be
  // missed.
  if (n_->permit_) {
    n_->permit_ = false;
    resumed_ = true;
    return false;
  }
  w_.tag = kPending;
  n_->waiters_.push_back(&w_);
  return true;
}

namespace detail {

bool SemCore::try_acquire(std::size_t n) noexcept {
  std::lock_guard lk(mu_);
  // Fails while anyone is queued, even if permits suffice, so it cannot overtake a waiter.
  if (closed_ || !waiters_.empty() || permits_ < n) return false;
  permits_ -= n;
  return true;
}

void SemCore::release(std::size_t n) noexcept {
  std::lock_guard lk(mu_);
  permits_ += n;
  grant_locked();
}

void SemCore::close() noexcept {
  std::lock_guard lk(mu_);
  closed_ = true;
  wake_all(waiters_);  // tags keep the asked count: not granted
}

bool SemCore::is_closed() const noexcept {
  std::lock_guard lk(mu_);
  return closed_;
}

std::size_t SemCore::available() const noexcept {
  std::lock_guard lk(mu_);
  return permits_;
}

void SemCore::grant_locked() noexcept {
  while (waiters_.head && !closed_) {
    Waiter* w = waiters_.head;
    std::size_t need = static_cast<std::size_t>(w->tag) - 1;  // tag = asked + 1 while waiting
    // Strict FIFO: with 2 permits and a head asking for 3, a later request for 1 waits too.
    if (permits_ < need) break;
    permits_ -= need;
    waiters_.remove(w);
    w->tag = 0;  // granted
    wake(w);
  }
}

SemCore::Acquire::~Acquire() {
  if (!w_.core || resumed_) return;
  {
    std::lock_guard lk(s_->mu_);
    if (w_.queued) {
      bool was_head = s_->waiters_.head == &w_;
      s_->waiters_.remove(&w_);
      // Removing a large request at the head may let smaller ones behind it run; removing any
      // other leaves the head still blocked.
      if (was_head) s_->grant_locked();
    } else if (w_.tag == 0) {
      s_->permits_ += n_;  // granted to an abandoned wait: give it back
      s_->grant_locked();
    }
  }
  unready(&w_);
}

bool SemCore::Acquire::await_suspend(std::coroutine_handle<> h) {
  w_.arm(h);
  std::lock_guard lk(s_->mu_);
  if (s_->closed_) {
    resumed_ = true;
    ok_ = false;
    return false;
  }
  if (s_->waiters_.empty() && s_->permits_ >= n_) {
    s_->permits_ -= n_;
    resumed_ = true;
    ok_ = true;
    return false;
  }
  // The +1 keeps a request for 0 permits distinct from 0, which means granted.
  w_.tag = static_cast<std::uintptr_t>(n_) + 1;
  s_->waiters_.push_back(&w_);
  return true;
}

bool SemCore::Acquire::await_resume() noexcept {
  if (!resumed_) {
    resumed_ = true;
    // After close the tag is still asked + 1, so the result is false.
    ok_ = (w_.tag == 0);
  }
  return ok_;
}

}  // namespace detail
}  // namespace tovi_core::rt
