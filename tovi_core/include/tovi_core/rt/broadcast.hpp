#pragma once
// tovi_core::rt::broadcast: multi-producer, multi-consumer ring; every receiver sees every message
// sent after it subscribed, in send order, at its own pace.
//
// auto [tx, rx] = broadcast::channel<T>(capacity);  // capacity rounded up to a power of two (>= 1)
// Sender (copyable; T must be copyable):
//   send(v) -> Result<size_t, SendError<T>>  number of receivers; with no receivers it fails, and
//     the value is not buffered (a later subscriber never sees it)
//   subscribe() -> Receiver that sees only messages sent from now on
//   receiver_count(); downgrade() -> WeakSender (does not keep the channel open; upgrade() -> optional)
// Receiver (one task or thread at a time):
//   `co_await rx.recv()` -> Result<T, RecvError>
//   rx.try_recv()        -> Result<T, TryRecvError>  (Empty while open and nothing new)
//   rx.blocking_recv()   / rx.blocking_recv(stop_token): for plain threads; the second returns
//     RecvError Stopped as soon as the token is cancelled (the stop wins when both are ready).
//     A waiting thread sleeps in the OS (the channel's word, or its own with a token) and the
//     send that wakes it hands it the message; on a runtime's worker both refuse to block
//     (BlockOnWorkerError), as block_on does.
//   Lagged(n): the receiver fell more than `capacity` behind and n messages were overwritten; the
//     next receive returns the oldest message still retained. Reported once per lag.
//   Closed: every sender is gone and this receiver has drained what was buffered; again on every
//     later call.
//   An abandoned recv() takes nothing: the next receive returns the message it would have returned.
//   resubscribe() -> a new receiver at the current end.
//   count_lags_into(counter): every lag this receiver reports is added to `counter` as well, for
//     an owner that hands the receiver on and still has to know what it lost.
// A message stays in its slot until overwritten `capacity` sends later (or until the last receiver
// is gone). Receivers copy messages in small batches, so keep T cheap to copy (e.g. shared_ptr).
// A receiver of a busy stream (its last sleep was shorter than kHotSleep, 15 us) watches for the
// next message up to kSpinNs (5 us) before it sleeps, which saves the thread wake-ups inside
// bursts; slow streams never spin, nor does a receiver on a runtime worker while other tasks
// wait for a thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tovi_core/platform/thread.hpp"
#include "tovi_core/result.hpp"
#include "tovi_core/rt/cancel.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/task.hpp"

namespace tovi_core::rt::broadcast {

template <class T>
struct SendError {
  T value;
  std::string to_string() const { return "channel closed"; }
};

struct RecvError {
  enum class Kind { Closed, Lagged, Stopped } kind;
  std::uint64_t lagged = 0;
  bool is_closed() const noexcept { return kind == Kind::Closed; }
  bool is_lagged() const noexcept { return kind == Kind::Lagged; }
  bool is_stopped() const noexcept { return kind == Kind::Stopped; }
  std::string to_string() const {
    switch (kind) {
      case Kind::Closed: return "channel closed";
      case Kind::Lagged: return "channel lagged by " + std::to_string(lagged);
      case Kind::Stopped: return "receive stopped";
    }
    return "";
  }
};

struct TryRecvError {
  enum class Kind { Empty, Closed, Lagged } kind;
  std::uint64_t lagged = 0;
  bool is_empty() const noexcept { return kind == Kind::Empty; }
  bool is_closed() const noexcept { return kind == Kind::Closed; }
  bool is_lagged() const noexcept { return kind == Kind::Lagged; }
  std::string to_string() const {
    switch (kind) {
      case Kind::Empty: return "channel empty";
      case Kind::Closed: return "channel closed";
      case Kind::Lagged: return "channel lagged by " + std::to_string(lagged);
    }
    return "";
  }
};

namespace detail {

inline std::size_t round_capacity(std::size_t cap) {
  if (cap == 0) throw std::invalid_argument("tovi_core::rt::broadcast: capacity must be at least 1");
  if (cap > (std::size_t{1} << 40)) throw std::invalid_argument("tovi_core::rt::broadcast: capacity too large");
  std::size_t c = 1;
  while (c < cap) c <<= 1;
  return c;
}

// A plain thread's wait (Receiver::blocking_recv): the sender that unlinks it also copies it the
// message it waits for, so that the woken thread need not take the lock again.
// Without a parker the thread sleeps on the channel's thread_word (one wake-up call for all of
// them), with one on its own parker (a receive that a stop token may end).
inline constexpr std::uintptr_t kThreadWaitTag = 1;
template <class T>
struct ThreadWait : rt::detail::Waiter {
  ThreadWait() { tag = kThreadWaitTag; }
  std::uint64_t seq = 0;          // the message the receiver waits for (its next)
  std::uint32_t word = 0;         // thread_word when it went to sleep
  std::optional<T> handed;        // that message, when the sender could copy it
  std::atomic<bool> done{false};  // unlinked (a send, or the last sender gone); set last
};

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap), mask(cap - 1), slots(cap) {}
  std::mutex mu;
  const std::uint64_t capacity;
  const std::uint64_t mask;
  std::vector<std::optional<T>> slots;
  std::uint64_t tail = 0;  // sequence number of the next message
  std::atomic<std::uint64_t> published{0};  // copy of tail readable without the lock
  std::atomic<bool> no_senders{false};
  std::size_t senders = 1;
  std::size_t receivers = 1;
  rt::detail::WaitList waiters;
  // Threads that wait without a parker sleep on this word; each send that unlinks some of them
  // changes it (under the lock) and, once the lock is released, wakes the sleepers in one call.
  std::atomic<std::uint32_t> thread_word{0};
  std::atomic<std::uint32_t> thread_sleepers{0};

  void last_sender_gone(rt::detail::WakeBatch& wb) noexcept {
    no_senders.store(true, std::memory_order_release);
    if (wake_waiters_locked(wb, nullptr, 0)) wake_thread_sleepers();  // rare: under the lock
  }

  void wake_thread_sleepers() noexcept {
    if (thread_sleepers.load(std::memory_order_seq_cst) != 0) platform::wake_all_on_word(thread_word);
  }

  // Unlinks every waiter; a waiting thread gets a copy of `value` (message `seq`) when it waits
  // for that one. A thread's waiter is left alone once `done` is set: it may be gone then. True
  // when threads that sleep on thread_word are to be woken (wake_thread_sleepers).
  bool wake_waiters_locked(rt::detail::WakeBatch& wb, const std::optional<T>* value, std::uint64_t seq) noexcept {
    bool on_word = false;
    while (rt::detail::Waiter* w = waiters.pop_front()) {
      if (w->tag != kThreadWaitTag) {
        wb.wake(w);
        continue;
      }
      if (w->parker) {
        wb.wake(w);
      } else {
        on_word = true;
      }
      auto* tw = static_cast<ThreadWait<T>*>(w);
      if (value && tw->seq == seq) {
        try {
          tw->handed.emplace(**value);
        } catch (...) {
          // Not copied: the thread reads the message from its slot.
        }
      }
      tw->done.store(true, std::memory_order_release);
    }
    if (on_word) thread_word.fetch_add(1, std::memory_order_seq_cst);
    return on_word;
  }

  void add_receiver_locked() noexcept { ++receivers; }
  // Returns the values to destroy outside the lock.
  std::vector<std::optional<T>> remove_receiver_locked() {
    std::vector<std::optional<T>> old;
    if (--receivers == 0) {
      old.resize(slots.size());
      old.swap(slots);
    }
    return old;
  }
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class WeakSender;

template <class T>
class Sender : rt::detail::CountedSender<detail::State<T>> {
  using Base = rt::detail::CountedSender<detail::State<T>>;
  using Base::s_;

 public:
  using Base::Base;

  Result<std::size_t, SendError<T>> send(T v) {
    std::optional<T> old;
    std::size_t n;
    bool wake_threads = false;
    {
      rt::detail::WakeBatch wb;  // wakes after the lock is released
      std::lock_guard lk(s_->mu);
      n = s_->receivers;
      if (n == 0) return make_err(SendError<T>{std::move(v)});
      auto& slot = s_->slots[s_->tail & s_->mask];
      old = std::move(slot);
      slot.emplace(std::move(v));
      const std::uint64_t seq = s_->tail++;
      s_->published.store(s_->tail, std::memory_order_release);
      wake_threads = s_->wake_waiters_locked(wb, &slot, seq);
    }
    if (wake_threads) s_->wake_thread_sleepers();
    return n;
  }

  Receiver<T> subscribe() const;
  std::size_t receiver_count() const {
    std::lock_guard lk(s_->mu);
    return s_->receivers;
  }
  WeakSender<T> downgrade() const { return WeakSender<T>(s_); }
  bool same_channel(const Sender& o) const noexcept { return s_ == o.s_; }
  explicit operator bool() const noexcept { return static_cast<bool>(s_); }
};

template <class T>
class WeakSender {
 public:
  WeakSender() = default;
  explicit WeakSender(std::shared_ptr<detail::State<T>> s) noexcept : s_(std::move(s)) {}
  // A sender again, unless every sender is gone.
  std::optional<Sender<T>> upgrade() const {
    if (!s_) return std::nullopt;
    std::lock_guard lk(s_->mu);
    if (s_->senders == 0) return std::nullopt;
    ++s_->senders;
    return Sender<T>(s_);  // never revives a channel: senders only reach 0 once
  }

 private:
  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Receiver {
  static constexpr std::size_t kBatch = 32;

 public:
  Receiver() = default;
  Receiver(std::shared_ptr<detail::State<T>> s, std::uint64_t next) noexcept : s_(std::move(s)), next_(next) {}
  Receiver(Receiver&& o) noexcept
      : s_(std::move(o.s_)),
        next_(o.next_),
        cache_(std::move(o.cache_)),
        pos_(std::exchange(o.pos_, 0)),
        lags_(std::move(o.lags_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
      next_ = o.next_;
      cache_ = std::move(o.cache_);
      pos_ = std::exchange(o.pos_, 0);
      lags_ = std::move(o.lags_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  Result<T, TryRecvError> try_recv() {
    if (pos_ < cache_.size()) return pop_cache();
    std::lock_guard lk(s_->mu);
    return fetch_locked();
  }

  // Messages this receiver has not read yet (capped at the capacity).
  std::size_t len() const {
    std::lock_guard lk(s_->mu);
    return (cache_.size() - pos_) + static_cast<std::size_t>(std::min<std::uint64_t>(s_->tail - next_, s_->capacity));
  }

  void count_lags_into(std::shared_ptr<std::atomic<std::uint64_t>> counter) noexcept { lags_ = std::move(counter); }

  Receiver resubscribe() const {
    std::lock_guard lk(s_->mu);
    s_->add_receiver_locked();
    return Receiver(s_, s_->tail);
  }

  class Recv {
   public:
    explicit Recv(Receiver* r) noexcept : r_(r) {}
    Recv(Recv&&) = default;
    Recv& operator=(const Recv&) = delete;
    ~Recv() {
      if (w_.core && !resumed_) {
        {
          std::lock_guard lk(r_->s_->mu);
          r_->s_->waiters.remove(&w_);
        }
        rt::detail::unready(&w_);
      }
    }
    bool await_ready() const noexcept { return r_->pos_ < r_->cache_.size(); }
    bool await_suspend(std::coroutine_handle<> h) {
      w_.arm(h);
      auto& s = *r_->s_;
      r_->spin_for_news();
      std::lock_guard lk(s.mu);
      auto r = r_->fetch_locked();
      if (r || !r.error().is_empty()) {
        now_.emplace(std::move(r));
        resumed_ = true;
        return false;
      }
      s.waiters.push_back(&w_);
      r_->note_sleep();
      return true;
    }
    Result<T, RecvError> await_resume() {
      resumed_ = true;
      if (now_) return convert(std::move(*now_));
      r_->note_wake();
      if (r_->pos_ < r_->cache_.size()) return convert(r_->pop_cache());
      std::lock_guard lk(r_->s_->mu);
      return convert(r_->fetch_locked());
    }

   private:
    static Result<T, RecvError> convert(Result<T, TryRecvError> r) {
      if (r) return std::move(r).value();
      const auto& e = r.error();
      if (e.is_lagged()) return make_err(RecvError{RecvError::Kind::Lagged, e.lagged});
      return make_err(RecvError{RecvError::Kind::Closed, 0});
    }
    Receiver* r_;
    rt::detail::Waiter w_;
    std::optional<Result<T, TryRecvError>> now_;
    bool resumed_ = false;
  };
  Recv recv() noexcept { return Recv(this); }

  Result<T, RecvError> blocking_recv() {
    if (pos_ < cache_.size()) return to_recv(pop_cache());
    spin_for_news();
    if (may_park()) return park_recv(nullptr);
    auto r = try_recv();
    if (r) return std::move(r).value();
    if (!r.error().is_empty()) return to_recv_error(r.error());
    return block_on([](Receiver* self) -> Task<Result<T, RecvError>> { co_return co_await self->recv(); }(this));
  }

  // Ends with RecvError Stopped as soon as `stop` is cancelled; checked before the channel.
  Result<T, RecvError> blocking_recv(const CancellationToken& stop) {
    if (stop.is_cancelled()) return make_err(RecvError{RecvError::Kind::Stopped, 0});
    if (pos_ < cache_.size()) return to_recv(pop_cache());
    spin_for_news();
    if (may_park()) return park_recv(&stop);
    auto r = try_recv();
    if (r) return std::move(r).value();
    if (!r.error().is_empty()) return to_recv_error(r.error());
    return block_on([](Receiver* self, CancellationToken t) -> Task<Result<T, RecvError>> {
      auto v = co_await select(t.cancelled(), self->recv());
      if (v.index() == 0) co_return make_err(RecvError{RecvError::Kind::Stopped, 0});
      co_return std::move(std::get<1>(v));
    }(this, stop));
  }

 private:
  static Result<T, RecvError> to_recv_error(const TryRecvError& e) {
    if (e.is_lagged()) return make_err(RecvError{RecvError::Kind::Lagged, e.lagged});
    return make_err(RecvError{RecvError::Kind::Closed, 0});
  }
  // A receiver of a busy stream (its last sleep was shorter than kHotSleep) watches for the next
  // message a moment (at most kSpinNs, about what falling asleep and being woken costs) before it
  // sleeps: in a burst it usually comes within that time, and then no thread has to be woken for
  // it. Spinning longer would cost more than the wake-up it saves; a receiver of a slower stream
  // never spins.
  static constexpr std::chrono::microseconds kHotSleep{15};
  static constexpr long kSpinNs = 5000;
  static std::chrono::steady_clock::time_point clock_now() noexcept { return std::chrono::steady_clock::now(); }
  void note_sleep() noexcept { slept_at_ = clock_now(); }
  // A runtime's worker, or the thread inside a current-thread runtime's block_on, goes through
  // block_on, which refuses to block there as every blocking call does.
  static bool may_park() noexcept {
    const auto& m = rt::detail::thread_marker();
    if (m.role == rt::detail::ThreadRole::Worker) return false;
    return !(m.rt && m.kind == RuntimeKind::CurrentThread && m.role == rt::detail::ThreadRole::BlockOn);
  }
  // A plain thread's wait, with no task and no runtime: its Waiter sits in the channel's list (and
  // in the token's); the send that unlinks it copies it the message and, once the lock is
  // released, wakes it: on the channel's word (one call for every such thread), or with a token
  // on the thread's own parker. The woken thread does not take the lock again.
  Result<T, RecvError> park_recv(const CancellationToken* stop) {
    rt::detail::ThreadParker& p = rt::detail::this_thread_parker();
    detail::ThreadWait<T> w;
    if (stop) w.parker = &p;  // the token wakes the parker; without one the channel's word does
    rt::detail::Waiter ws;
    ws.parker = &p;
    struct TokenWait {
      const CancellationToken* t;
      rt::detail::Waiter* w;
      ~TokenWait() {
        if (t) rt::detail::remove_token_waiter(*t, w);
      }
    } token_wait{nullptr, &ws};
    auto& s = *s_;
    {
      std::unique_lock lk(s.mu);
      if (stop && stop->is_cancelled()) return make_err(RecvError{RecvError::Kind::Stopped, 0});
      auto r = fetch_locked();
      if (r || !r.error().is_empty()) {
        lk.unlock();
        return to_recv(std::move(r));
      }
      p.prepare();  // earlier wake-ups are stale: nothing else links this thread now
      w.seq = next_;
      w.word = s.thread_word.load(std::memory_order_relaxed);
      s.waiters.push_back(&w);
      note_sleep();
    }
    // Watched from here on; when it is cancelled already, the first look below ends the wait.
    if (stop && rt::detail::add_token_waiter(*stop, &ws)) token_wait.t = stop;
    for (;;) {
      if (stop && stop->is_cancelled()) {
        // The stop wins: a message handed over meanwhile stays for the next receive.
        std::lock_guard lk(s.mu);
        s.waiters.remove(&w);
        return make_err(RecvError{RecvError::Kind::Stopped, 0});
      }
      if (w.done.load(std::memory_order_acquire)) {
        note_wake();
        if (w.handed) {
          ++next_;
          return std::move(*w.handed);
        }
        std::unique_lock lk(s.mu);  // closed, or a message that was not copied
        auto r = fetch_locked();
        lk.unlock();
        return to_recv(std::move(r));
      }
      if (w.parker) {
        p.park();
        p.prepare();
        continue;
      }
      // Counted before the last look, so that a send that comes after it sees a sleeper.
      s.thread_sleepers.fetch_add(1, std::memory_order_seq_cst);
      if (!w.done.load(std::memory_order_seq_cst)) platform::wait_on_word(s.thread_word, w.word);
      s.thread_sleepers.fetch_sub(1, std::memory_order_release);
    }
  }
  static Result<T, RecvError> to_recv(Result<T, TryRecvError> r) {
    if (r) return std::move(r).value();
    return to_recv_error(r.error());
  }
  void note_wake() noexcept { hot_ = clock_now() - slept_at_ < kHotSleep; }
  void spin_for_news() noexcept {
    if (!hot_ || pos_ < cache_.size() || rt::detail::worker_has_ready_tasks()) return;
    auto news = [&] {
      return s_->published.load(std::memory_order_acquire) != next_ || s_->no_senders.load(std::memory_order_acquire);
    };
    if (rt::detail::spin_until(news, kSpinNs)) return;
  }
  Result<T, TryRecvError> pop_cache() {
    T v = std::move(cache_[pos_++]);
    if (pos_ == cache_.size()) {
      cache_.clear();
      pos_ = 0;
    }
    return v;
  }
  Result<T, TryRecvError> fetch_locked() {
    auto& s = *s_;
    if (next_ == s.tail) {
      if (s.senders == 0) return make_err(TryRecvError{TryRecvError::Kind::Closed, 0});
      return make_err(TryRecvError{TryRecvError::Kind::Empty, 0});
    }
    if (s.tail - next_ > s.capacity) {
      std::uint64_t oldest = s.tail - s.capacity;
      std::uint64_t n = oldest - next_;
      next_ = oldest;
      if (lags_) lags_->fetch_add(n, std::memory_order_release);
      return make_err(TryRecvError{TryRecvError::Kind::Lagged, n});
    }
    T v = *s.slots[next_ & s.mask];
    ++next_;
    std::uint64_t more = std::min<std::uint64_t>(s.tail - next_, kBatch);
    for (std::uint64_t i = 0; i < more; ++i) cache_.push_back(*s.slots[(next_ + i) & s.mask]);
    next_ += more;
    return v;
  }
  void drop() noexcept {
    if (!s_) return;
    auto s = std::move(s_);
    cache_.clear();
    pos_ = 0;
    std::vector<std::optional<T>> old;
    {
      std::lock_guard lk(s->mu);
      old = s->remove_receiver_locked();
    }
  }

  std::shared_ptr<detail::State<T>> s_;
  std::uint64_t next_ = 0;
  std::vector<T> cache_;
  std::size_t pos_ = 0;
  bool hot_ = false;
  std::chrono::steady_clock::time_point slept_at_{};
  std::shared_ptr<std::atomic<std::uint64_t>> lags_;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lk(s_->mu);
  s_->add_receiver_locked();
  return Receiver<T>(s_, s_->tail);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::State<T>>(detail::round_capacity(capacity));
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace tovi_core::rt::broadcast
