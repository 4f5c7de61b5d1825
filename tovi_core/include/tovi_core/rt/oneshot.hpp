/*
 * Passes a single value between two movable ends that share one heap-allocated state, whose fields
 * are read and written under its mutex. Sending stores the value, marks the sender finished and
 * wakes a waiting receiver; receiving moves the value out again. An end that goes away clears its
 * own liveness flag and wakes whoever waits on the other side, so a waiter learns that nothing
 * more will come. The awaitables check the state and join a wait list under the same lock, which
 * leaves no gap for a missed wake.
 */
#pragma once
// tovi_core::rt::oneshot: one value, once, from one Sender to one Receiver.
//
// auto [tx, rx] = oneshot::channel<T>();
// Sender::send(v) -> Result<void, T>: fails (giving v back) when the receiver is gone or closed.
//   is_closed() tells; `co_await tx.closed()` waits for the receiver to go. Dropping an unused
//   Sender closes the channel: the receiver sees RecvError.
// Receiver: `co_await rx.recv()` -> Result<T, RecvError> (RecvError: the sender went without
//   sending); try_recv() -> Result<T, TryRecvError{Empty|Closed}>; blocking_recv() for plain threads;
//   close() refuses later sends. An abandoned recv() takes nothing.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tovi_core/result.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/task.hpp"

namespace tovi_core::rt::oneshot {

struct RecvError {
  std::string to_string() const { return "channel closed"; }
};
struct TryRecvError {
  enum class Kind { Empty, Closed } kind;
  bool is_empty() const noexcept { return kind == Kind::Empty; }
  bool is_closed() const noexcept { return kind == Kind::Closed; }
  std::string to_string() const { return kind == Kind::Empty ? "channel empty" : "channel closed"; }
};

namespace detail {
template <class T>
struct State {
  std::mutex mu;
  std::optional<T> value;
  // Cleared by a successful send as well as by a drop, so false alone does not mean failure:
  // readers look at value first.
  bool tx_alive = true;
  // Cleared by close() too, while the Receiver still holds the state and can take a value sent
  // earlier.
  bool rx_alive = true;
  bool taken = false;
  rt::detail::WaitList rx_waiters;  // at most one
  rt::detail::WaitList tx_waiters;  // closed() waits
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> s) noexcept : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  Result<void, T> send(T v) {
    if (!s_) return make_err(std::move(v));
    // Moving the state out makes the Sender single-use: a second send() gets its value back, and
    // the later drop() finds nothing to do.
    auto s = std::move(s_);
    // Locals die in reverse order: lk unlocks, wb follows, and s goes last so the mutex outlives
    // its own unlock.
    rt::detail::WakeBatch wb;  // the receiver wakes after the lock is released
    std::lock_guard lk(s->mu);
    s->tx_alive = false;
    if (!s->rx_alive) return make_err(std::move(v));
    s->value.emplace(std::move(v));
    wb.wake_all(s->rx_waiters);
    return {};
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return !s_->rx_alive;
  }

  class Closed {
   public:
    explicit Closed(detail::State<T>* s) noexcept : s_(s) {}
    Closed(Closed&&) = default;
    ~Closed() {
      // An armed waiter that was never resumed means the wait was abandoned, so it must leave the
      // list before its memory goes.
      if (w_.core && !resumed_) {
        {
          std::lock_guard lk(s_->mu);
          s_->tx_waiters.remove(&w_);
        }
        rt::detail::unready(&w_);
      }
    }
    bool await_ready() const noexcept { return s_ == nullptr; }
    bool await_suspend(std::coroutine_handle<> h) {
      w_.arm(h);
      std::lock_guard lk(s_->mu);
      // Testing the flag and linking the waiter under one lock keeps a concurrent close() from
      // falling between them and leaving this wait asleep.
      if (!s_->rx_alive) {
        resumed_ = true;
        return false;
      }
      s_->tx_waiters.push_back(&w_);
      return true;
    }
    void await_resume() noexcept { resumed_ = true; }

   private:
    detail::State<T>* s_;
    rt::detail::Waiter w_;
    bool resumed_ = false;
  };
  // Completes when the receiver is dropped or closed.
  Closed closed() const noexcept { return Closed(s_.get()); }

 private:
  void drop() noexcept {
    if (!s_) return;
    auto s = std::move(s_);
    std::lock_guard lk(s->mu);
    s->tx_alive = false;
    rt::detail::wake_all(s->rx_waiters);
  }
  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> s) noexcept : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // Keeps s_, unlike drop(), so a value that was already sent stays receivable.
  void close() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->rx_alive = false;
    rt::detail::wake_all(s_->tx_waiters);
  }

  Result<T, TryRecvError> try_recv() {
    if (!s_) return make_err(TryRecvError{TryRecvError::Kind::Closed});
    std::lock_guard lk(s_->mu);
    return take_locked();
  }

  class Recv {
   public:
    explicit Recv(detail::State<T>* s) noexcept : s_(s) {}
    Recv(Recv&&) = default;
    ~Recv() {
      if (w_.core && !resumed_) {
        {
          std::lock_guard lk(s_->mu);
          s_->rx_waiters.remove(&w_);
        }
        rt::detail::unready(&w_);
      }
    }
    bool await_ready() const noexcept { return s_ == nullptr; }
    bool await_suspend(std::coroutine_handle<> h) {
      w_.arm(h);
      std::lock_guard lk(s_->mu);
      if (s_->value || !s_->tx_alive) {
        resumed_ = true;
        return false;
      }
      s_->rx_waiters.push_back(&w_);
      return true;
    }
    // The value is taken here, not when the wake is issued, so a recv() abandoned before this
    // point leaves it in the state for the next call.
    Result<T, RecvError> await_resume() {
      resumed_ = true;
      if (!s_) return make_err(RecvError{});
      std::lock_guard lk(s_->mu);
      if (s_->value) {
        T v = std::move(*s_->value);
        s_->value.reset();
        s_->taken = true;
        return v;
      }
      return make_err(RecvError{});
    }

   private:
    detail::State<T>* s_;
    rt::detail::Waiter w_;
    bool resumed_ = false;
  };
  Recv recv() noexcept { return Recv(s_.get()); }

  // Blocks the calling thread (see block_on).
  Result<T, RecvError> blocking_recv() {
    return block_on([](Receiver* self) -> Task<Result<T, RecvError>> { co_return co_await self->recv(); }(this));
  }

 private:
  Result<T, TryRecvError> take_locked() {
    // The value is tested before tx_alive. After send(5) the state holds 5 with tx_alive false:
    // the first call returns 5, the next one Closed.
    if (s_->value) {
      T v = std::move(*s_->value);
      s_->value.reset();
      s_->taken = true;
      return v;
    }
    if (s_->tx_alive) return make_err(TryRecvError{TryRecvError::Kind::Empty});
    return make_err(TryRecvError{TryRecvError::Kind::Closed});
  }
  void drop() noexcept {
    if (!s_) return;
    auto s = std::move(s_);
    // Declared outside the locked block so that an unreceived value is destroyed after the unlock;
    // T's destructor then never runs under the mutex.
    std::optional<T> left;
    {
      std::lock_guard lk(s->mu);
      s->rx_alive = false;
      left = std::move(s->value);
      // A moved-from optional still counts as engaged, so it has to be emptied explicitly.
      s->value.reset();
      rt::detail::wake_all(s->tx_waiters);
    }
  }
  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tovi_core::rt::oneshot
