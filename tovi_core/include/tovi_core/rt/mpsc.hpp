#pragma once
// tovi_core::rt::mpsc: multi-producer, single-consumer FIFO queues.
//
// auto [tx, rx] = mpsc::channel<T>(capacity);   // bounded (capacity >= 1)
// auto [tx, rx] = mpsc::unbounded_channel<T>();
// Sender (copyable; the channel closes for the receiver when the last copy is gone and the queue
// is drained):
//   `co_await tx.send(v)`  -> Result<void, SendError<T>>  waits for room (bounded); FIFO among waiters
//   tx.try_send(v)         -> Result<void, TrySendError<T>> tells Full from Closed, never waits
//   tx.try_send_many(vs)   -> {sent, closed}: the leading values that fit, under one lock
//   tx.blocking_send(v)    -> Result<void, SendError<T>>  for plain threads (see block_on)
//   unbounded: tx.send(v)  -> Result<void, SendError<T>>  never waits
//   Errors give the value back. Closed means the receiver is gone (or called close()).
//   tx.len()               values queued now
// Receiver:
//   `co_await rx.recv()`   -> std::optional<T>  (nullopt: closed and drained)
//   rx.try_recv()          -> Result<T, TryRecvError{Empty|Disconnected}>
//   rx.try_recv_many(v, n) -> moves up to n queued values to the end of v under one lock
//   rx.blocking_recv()     -> std::optional<T>
//   rx.close()             refuses further sends; what is queued can still be received.
//   Dropping the receiver drops what is queued and fails every waiting sender.
// An abandoned recv() takes nothing; an abandoned send() whose value was already queued stays sent.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tovi_core/result.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/task.hpp"

namespace tovi_core::rt::mpsc {

template <class T>
struct SendError {
  T value;
  std::string to_string() const { return "channel closed"; }
};
template <class T>
struct TrySendError {
  enum class Kind { Full, Closed } kind;
  T value;
  bool is_full() const noexcept { return kind == Kind::Full; }
  bool is_closed() const noexcept { return kind == Kind::Closed; }
  std::string to_string() const { return kind == Kind::Full ? "no available capacity" : "channel closed"; }
};
struct TryRecvError {
  enum class Kind { Empty, Disconnected } kind;
  bool is_empty() const noexcept { return kind == Kind::Empty; }
  bool is_disconnected() const noexcept { return kind == Kind::Disconnected; }
  std::string to_string() const {
    return kind == Kind::Empty ? "receiving on an empty channel" : "receiving on a closed channel";
  }
};

namespace detail {

// The queue's values in one circular array that doubles when full: once it has grown to what a
// channel holds, a steady flow allocates nothing (a block list would allocate on one thread and
// free on the other as values pass). An unbounded channel's array goes back once it empties
// after growing past kKeptSlots.
template <class T>
class Ring {
 public:
  static constexpr std::size_t kKeptSlots = 8192;

  Ring() = default;
  Ring(Ring&& o) noexcept { swap(o); }
  Ring& operator=(Ring&& o) noexcept {
    Ring(std::move(o)).swap(*this);
    return *this;
  }
  ~Ring() { release(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t slots() const noexcept { return cap_; }
  T& front() noexcept { return slots_[head_]; }
  T& operator[](std::size_t i) noexcept { return slots_[(head_ + i) & (cap_ - 1)]; }

  void push_back(T&& v) {
    if (size_ == cap_) grow();
    ::new (static_cast<void*>(slots_ + ((head_ + size_) & (cap_ - 1)))) T(std::move(v));
    ++size_;
  }
  void pop_front() noexcept {
    slots_[head_].~T();
    head_ = (head_ + 1) & (cap_ - 1);
    if (--size_ == 0) head_ = 0;
  }
  void clear() noexcept {
    while (size_ != 0) pop_front();
  }
  void swap(Ring& o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(cap_, o.cap_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
  }
  void release() noexcept {
    clear();
    if (slots_) std::allocator<T>().deallocate(slots_, cap_);
    slots_ = nullptr;
    cap_ = 0;
  }

 private:
  void grow() {
    const std::size_t cap = cap_ == 0 ? 16 : cap_ * 2;
    T* fresh = std::allocator<T>().allocate(cap);
    for (std::size_t i = 0; i < size_; ++i) {
      T& v = (*this)[i];
      ::new (static_cast<void*>(fresh + i)) T(std::move(v));
      v.~T();
    }
    if (slots_) std::allocator<T>().deallocate(slots_, cap_);
    slots_ = fresh;
    cap_ = cap;
    head_ = 0;
  }

  T* slots_ = nullptr;
  std::size_t cap_ = 0;  // a power of two, or 0
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <class T>
struct SendSlot {
  rt::detail::Waiter w;
  std::optional<T> value;  // moved into the queue when room is handed over
  bool sent = false;
};

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::size_t capacity;  // 0: unbounded
  Ring<T> queue;
  std::size_t senders = 1;
  bool rx_closed = false;
  rt::detail::WaitList rx_waiters;  // at most one
  rt::detail::WaitList tx_waiters;  // Waiter::tag points at its SendSlot

  void last_sender_gone(rt::detail::WakeBatch& wb) noexcept { wb.wake_all(rx_waiters); }

  bool full() const noexcept { return capacity != 0 && queue.size() >= capacity; }
  // Moves waiting senders' values in while there is room (lock held).
  void refill_locked() {
    while (!tx_waiters.empty() && !full()) {
      auto* slot = reinterpret_cast<SendSlot<T>*>(tx_waiters.pop_front()->tag);
      queue.push_back(std::move(*slot->value));
      slot->value.reset();
      slot->sent = true;
      rt::detail::wake(&slot->w);
    }
  }
  void push_locked(T&& v, rt::detail::WakeBatch& wb) {
    queue.push_back(std::move(v));
    wb.wake_all(rx_waiters);
  }
};

}  // namespace detail

template <class T>
class Sender : rt::detail::CountedSender<detail::State<T>> {
  using Base = rt::detail::CountedSender<detail::State<T>>;
  using Base::s_;

 public:
  using Base::Base;

  Result<void, TrySendError<T>> try_send(T v) {
    if (!s_) return make_err(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(v)});
    rt::detail::WakeBatch wb;
    std::lock_guard lk(s_->mu);
    if (s_->rx_closed) return make_err(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(v)});
    if (s_->full() || !s_->tx_waiters.empty())
      return make_err(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(v)});
    s_->push_locked(std::move(v), wb);
    return {};
  }

  // What try_send_many did: how many values it queued, and whether the receiver is gone.
  struct SendMany {
    std::size_t sent = 0;
    bool closed = false;
  };
  // Offers the values in order under one lock, never waiting: those that fit are moved into the
  // queue, the rest stay where they are (refused as try_send would refuse them: Full, or Closed).
  SendMany try_send_many(std::span<T> values) {
    if (!s_) return {0, true};
    rt::detail::WakeBatch wb;
    std::lock_guard lk(s_->mu);
    if (s_->rx_closed) return {0, true};
    if (!s_->tx_waiters.empty()) return {0, false};
    std::size_t n = 0;
    while (n < values.size() && !s_->full()) s_->queue.push_back(std::move(values[n++]));
    if (n != 0) wb.wake_all(s_->rx_waiters);
    return {n, false};
  }

  class Send {
   public:
    Send(detail::State<T>* s, T v) : s_(s) { slot_.value.emplace(std::move(v)); }
    Send(Send&& o) noexcept : s_(o.s_), slot_() { slot_.value = std::move(o.slot_.value); }
    Send& operator=(const Send&) = delete;
    ~Send() {
      if (slot_.w.core && !resumed_) {
        {
          std::lock_guard lk(s_->mu);
          s_->tx_waiters.remove(&slot_.w);
        }
        rt::detail::unready(&slot_.w);
      }
    }
    bool await_ready() const noexcept { return s_ == nullptr; }
    bool await_suspend(std::coroutine_handle<> h) {
      slot_.w.arm(h);
      slot_.w.tag = reinterpret_cast<std::uintptr_t>(&slot_);
      rt::detail::WakeBatch wb;
      std::lock_guard lk(s_->mu);
      if (s_->rx_closed) {
        resumed_ = true;
        return false;
      }
      if (!s_->full() && s_->tx_waiters.empty()) {
        s_->push_locked(std::move(*slot_.value), wb);
        slot_.value.reset();
        slot_.sent = true;
        resumed_ = true;
        return false;
      }
      s_->tx_waiters.push_back(&slot_.w);
      return true;
    }
    Result<void, SendError<T>> await_resume() {
      resumed_ = true;
      if (slot_.sent) return {};
      return make_err(SendError<T>{std::move(*slot_.value)});
    }

   private:
    detail::State<T>* s_;
    detail::SendSlot<T> slot_;
    bool resumed_ = false;
  };
  // Waits for room; FIFO among waiting senders.
  Send send(T v) { return Send(s_.get(), std::move(v)); }

  // Unbounded channels: never waits.
  Result<void, SendError<T>> send_now(T v) {
    auto r = try_send(std::move(v));
    if (r) return {};
    return make_err(SendError<T>{std::move(std::move(r).error().value)});
  }

  // Blocks the calling thread until there is room (see block_on).
  Result<void, SendError<T>> blocking_send(T v) {
    auto r = try_send(std::move(v));
    if (r) return {};
    auto e = std::move(r).error();
    if (e.is_closed()) return make_err(SendError<T>{std::move(e.value)});
    return block_on([](Sender* self, T val) -> Task<Result<void, SendError<T>>> {
      co_return co_await self->send(std::move(val));
    }(this, std::move(e.value)));
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->rx_closed;
  }
  bool same_channel(const Sender& o) const noexcept { return s_ == o.s_; }
  // Values queued now (for producers and tests that watch a consumer catch up).
  std::size_t len() const {
    if (!s_) return 0;
    std::lock_guard lk(s_->mu);
    return s_->queue.size();
  }
};

// The sending side of an unbounded channel: send() never waits.
template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  explicit UnboundedSender(Sender<T> s) noexcept : s_(std::move(s)) {}
  Result<void, SendError<T>> send(T v) { return s_.send_now(std::move(v)); }
  bool is_closed() const { return s_.is_closed(); }

 private:
  Sender<T> s_;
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

  Result<T, TryRecvError> try_recv() {
    if (!s_) return make_err(TryRecvError{TryRecvError::Kind::Disconnected});
    std::lock_guard lk(s_->mu);
    if (!s_->queue.empty()) return pop_locked();
    if (s_->senders == 0 || s_->rx_closed) return make_err(TryRecvError{TryRecvError::Kind::Disconnected});
    return make_err(TryRecvError{TryRecvError::Kind::Empty});
  }

  // Moves up to `max` queued values to the end of `out` under one lock and returns how many; 0
  // when none is queued (try_recv tells empty from closed). A consumer that takes what is queued
  // in batches pays for the lock once per batch, not once per value.
  std::size_t try_recv_many(std::vector<T>& out, std::size_t max) {
    if (!s_) return 0;
    out.reserve(out.size() + max);
    std::size_t n = 0;
    {
      std::lock_guard lk(s_->mu);
      n = std::min(max, s_->queue.size());
      if (n == 0) return 0;
      if (n < s_->queue.size()) {
        for (std::size_t i = 0; i < n; ++i) {
          out.push_back(std::move(s_->queue.front()));
          s_->queue.pop_front();
        }
        s_->refill_locked();
        return n;
      }
      // All of it: the queue is swapped for the empty spare and its values move out after the
      // lock is let go, so a sender never waits on the lock while a large batch is moved.
      taken_.swap(s_->queue);
      s_->refill_locked();
    }
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(taken_[i]));
    taken_.clear();
    if (s_->capacity == 0 && taken_.slots() > detail::Ring<T>::kKeptSlots) taken_.release();
    return n;
  }

  class Recv {
   public:
    explicit Recv(Receiver* r) noexcept : r_(r) {}
    Recv(Recv&&) = default;
    ~Recv() {
      if (w_.core && !resumed_) {
        {
          std::lock_guard lk(r_->s_->mu);
          r_->s_->rx_waiters.remove(&w_);
        }
        rt::detail::unready(&w_);
      }
    }
    bool await_ready() const noexcept { return !r_->s_; }
    bool await_suspend(std::coroutine_handle<> h) {
      w_.arm(h);
      auto& s = *r_->s_;
      std::lock_guard lk(s.mu);
      if (!s.queue.empty() || s.senders == 0 || s.rx_closed) {
        resumed_ = true;
        return false;
      }
      s.rx_waiters.push_back(&w_);
      return true;
    }
    std::optional<T> await_resume() {
      resumed_ = true;
      if (!r_->s_) return std::nullopt;
      std::lock_guard lk(r_->s_->mu);
      if (r_->s_->queue.empty()) return std::nullopt;
      return r_->pop_locked();
    }

   private:
    Receiver* r_;
    rt::detail::Waiter w_;
    bool resumed_ = false;
  };
  Recv recv() noexcept { return Recv(this); }

  std::optional<T> blocking_recv() {
    if (auto r = try_recv()) return std::move(r).value();
    return block_on([](Receiver* self) -> Task<std::optional<T>> { co_return co_await self->recv(); }(this));
  }

  // Refuses further sends; queued values can still be received.
  void close() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->rx_closed = true;
    rt::detail::wake_all(s_->tx_waiters);
  }
  std::size_t len() const {
    if (!s_) return 0;
    std::lock_guard lk(s_->mu);
    return s_->queue.size();
  }

 private:
  T pop_locked() {
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    s_->refill_locked();
    if (s_->capacity == 0 && s_->queue.empty() && s_->queue.slots() > detail::Ring<T>::kKeptSlots)
      s_->queue.release();
    return v;
  }
  void drop() noexcept {
    if (!s_) return;
    auto s = std::move(s_);
    detail::Ring<T> left;
    {
      std::lock_guard lk(s->mu);
      s->rx_closed = true;
      left.swap(s->queue);
      rt::detail::wake_all(s->tx_waiters);
    }
  }
  std::shared_ptr<detail::State<T>> s_;
  detail::Ring<T> taken_;  // empty between calls of try_recv_many
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("tovi_core::rt::mpsc: capacity must be at least 1");
  auto s = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::State<T>>(0);
  return {UnboundedSender<T>(Sender<T>(s)), Receiver<T>(s)};
}

}  // namespace tovi_core::rt::mpsc
