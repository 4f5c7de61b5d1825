#pragma once
// tovi_core::rt::watch: one latest value, many readers.
//
// auto [tx, rx] = watch::channel<T>(initial);   // the initial value counts as seen by rx
// Sender (copyable; the channel is closed once every copy is gone):
//   send(v) -> Result<void, T>   stores v and wakes receivers; fails (not stored) with no receivers
//   send_replace(v) -> T         always stores; returns the old value
//   send_modify(f), send_if_modified(f) -> bool   edit in place under the lock (f(T&) -> bool)
//   subscribe() -> Receiver      a new receiver that has seen the current value
// Receiver (copyable; a copy keeps the seen-mark):
//   borrow() -> T (copy of the latest), borrow_and_update() also marks it seen
//   `co_await rx.changed()` -> Result<void, RecvError>: Ok once a value it has not seen is stored
//     (marking it seen); RecvError once the senders are gone and nothing unseen is left.
//   has_changed() -> Result<bool, RecvError>; blocking_changed() for plain threads.
// Only the latest value is kept: receivers that were slow see the newest one, never a backlog.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "tovi_core/result.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/task.hpp"

namespace tovi_core::rt::watch {

struct RecvError {
  std::string to_string() const { return "channel closed"; }
};

namespace detail {
template <class T>
struct State {
  explicit State(T v) : value(std::move(v)) {}
  mutable std::mutex mu;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  rt::detail::WaitList waiters;

  void last_sender_gone(rt::detail::WakeBatch& wb) noexcept { wb.wake_all(waiters); }
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender : rt::detail::CountedSender<detail::State<T>> {
  using Base = rt::detail::CountedSender<detail::State<T>>;
  using Base::s_;

 public:
  using Base::Base;

  Result<void, T> send(T v) {
    rt::detail::WakeBatch wb;
    std::lock_guard lk(s_->mu);
    if (s_->receivers == 0) return make_err(std::move(v));
    std::swap(s_->value, v);
    ++s_->version;
    wb.wake_all(s_->waiters);
    return {};  // the old value is destroyed after the lock is released
  }
  T send_replace(T v) {
    {
      std::lock_guard lk(s_->mu);
      std::swap(s_->value, v);
      ++s_->version;
      rt::detail::wake_all(s_->waiters);
    }
    return v;
  }
  template <class F>
  bool send_if_modified(F&& f) {
    std::lock_guard lk(s_->mu);
    if (!f(s_->value)) return false;
    ++s_->version;
    rt::detail::wake_all(s_->waiters);
    return true;
  }
  template <class F>
  void send_modify(F&& f) {
    send_if_modified([&](T& v) {
      f(v);
      return true;
    });
  }
  T borrow() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
  }
  std::size_t receiver_count() const {
    std::lock_guard lk(s_->mu);
    return s_->receivers;
  }
  Receiver<T> subscribe() const;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(std::shared_ptr<detail::State<T>> s, std::uint64_t seen) noexcept : s_(std::move(s)), seen_(seen) {}
  Receiver(const Receiver& o) : s_(o.s_), seen_(o.seen_) {
    if (s_) {
      std::lock_guard lk(s_->mu);
      ++s_->receivers;
    }
  }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    --s_->receivers;
  }

  T borrow() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
  }
  T borrow_and_update() {
    std::lock_guard lk(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }
  Result<bool, RecvError> has_changed() const {
    std::lock_guard lk(s_->mu);
    if (s_->version != seen_) return true;
    if (s_->senders == 0) return make_err(RecvError{});
    return false;
  }
  void mark_changed() noexcept { seen_ = ~std::uint64_t{0}; }
  void mark_unchanged() {
    std::lock_guard lk(s_->mu);
    seen_ = s_->version;
  }

  class Changed {
   public:
    explicit Changed(Receiver* r) noexcept : r_(r) {}
    Changed(Changed&&) = default;
    ~Changed() {
      if (w_.core && !resumed_) {
        {
          std::lock_guard lk(r_->s_->mu);
          r_->s_->waiters.remove(&w_);
        }
        rt::detail::unready(&w_);
      }
    }
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      w_.arm(h);
      auto& s = *r_->s_;
      std::lock_guard lk(s.mu);
      if (s.version != r_->seen_ || s.senders == 0) {
        resumed_ = true;
        return false;
      }
      s.waiters.push_back(&w_);
      return true;
    }
    Result<void, RecvError> await_resume() {
      resumed_ = true;
      auto& s = *r_->s_;
      std::lock_guard lk(s.mu);
      if (s.version != r_->seen_) {
        r_->seen_ = s.version;
        return {};
      }
      return make_err(RecvError{});
    }

   private:
    Receiver* r_;
    rt::detail::Waiter w_;
    bool resumed_ = false;
  };
  Changed changed() noexcept { return Changed(this); }

  Result<void, RecvError> blocking_changed() {
    return block_on([](Receiver* self) -> Task<Result<void, RecvError>> { co_return co_await self->changed(); }(this));
  }

 private:
  std::shared_ptr<detail::State<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lk(s_->mu);
  ++s_->receivers;
  return Receiver<T>(s_, s_->version);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto s = std::make_shared<detail::State<T>>(std::move(initial));
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace tovi_core::rt::watch
