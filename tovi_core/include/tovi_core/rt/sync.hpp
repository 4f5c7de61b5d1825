#pragma once
// tovi_core::rt synchronisation: Notify, Semaphore, Mutex<T>.
//
// Notify: notify_one() wakes one waiter, or, when nobody waits, stores one permit (at most one) that
//   the next notified() takes at once. notify_waiters() wakes everyone waiting now and stores nothing.
//   A woken waiter that is abandoned before it runs passes its notification on.
// Semaphore: FIFO; acquire(n) waits for n permits (no barging: try_acquire fails while others wait);
//   a Permit gives its permits back when destroyed (forget() keeps them taken). close() fails every
//   waiting and later acquire with AcquireError. A permit granted to an abandoned acquire goes back.
// Mutex<T>: an asynchronous mutex around a T (FIFO). `co_await m.lock()` -> Guard; try_lock() never
//   waits; lock_blocking() for plain threads. Waiting suspends the task; it never blocks a thread.
// Notify, Semaphore and Mutex must outlive their waiters; Semaphore permits keep the semaphore's
// state alive by themselves. None of these objects can be moved.

#include <coroutine>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tovi_core/result.hpp"
#include "tovi_core/rt/task.hpp"

namespace tovi_core::rt {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one() noexcept;
  void notify_waiters() noexcept;

  class Notified {
   public:
    explicit Notified(Notify* n) noexcept : n_(n) {}
    Notified(Notified&&) = default;
    Notified& operator=(const Notified&) = delete;
    ~Notified();
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h);
    void await_resume() noexcept { resumed_ = true; }

   private:
    Notify* n_;
    detail::Waiter w_;
    bool resumed_ = false;
  };
  Notified notified() noexcept { return Notified(this); }

 private:
  std::mutex mu_;
  bool permit_ = false;
  detail::WaitList waiters_;
};

namespace detail {

class SemCore {
 public:
  explicit SemCore(std::size_t permits) noexcept : permits_(permits) {}
  SemCore(const SemCore&) = delete;
  SemCore& operator=(const SemCore&) = delete;

  bool try_acquire(std::size_t n) noexcept;
  void release(std::size_t n) noexcept;
  void close() noexcept;
  bool is_closed() const noexcept;
  std::size_t available() const noexcept;

  class Acquire {
   public:
    Acquire(SemCore* s, std::size_t n) noexcept : s_(s), n_(n) {}
    Acquire(Acquire&&) = default;
    Acquire& operator=(const Acquire&) = delete;
    ~Acquire();
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h);
    bool await_resume() noexcept;  // true: acquired; false: closed

   private:
    SemCore* s_;
    std::size_t n_;
    Waiter w_;
    bool resumed_ = false;
    bool ok_ = false;
  };

 private:
  void grant_locked() noexcept;
  mutable std::mutex mu_;
  std::size_t permits_;
  bool closed_ = false;
  WaitList waiters_;
};

}  // namespace detail

struct AcquireError {
  std::string to_string() const { return "semaphore closed"; }
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : core_(std::make_shared<detail::SemCore>(permits)) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  class Permit {
   public:
    Permit() = default;
    Permit(std::shared_ptr<detail::SemCore> c, std::size_t n) noexcept : c_(std::move(c)), n_(n) {}
    Permit(Permit&& o) noexcept : c_(std::move(o.c_)), n_(std::exchange(o.n_, 0)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        c_ = std::move(o.c_);
        n_ = std::exchange(o.n_, 0);
      }
      return *this;
    }
    ~Permit() { release(); }
    std::size_t count() const noexcept { return n_; }
    void forget() noexcept {
      c_.reset();
      n_ = 0;
    }

   private:
    void release() noexcept {
      if (c_ && n_) c_->release(n_);
      c_.reset();
      n_ = 0;
    }
    std::shared_ptr<detail::SemCore> c_;
    std::size_t n_ = 0;
  };

  class AcquireAwaiter {
   public:
    AcquireAwaiter(std::shared_ptr<detail::SemCore> c, std::size_t n) : c_(c), n_(n), a_(c.get(), n) {}
    AcquireAwaiter(AcquireAwaiter&&) = default;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) { return a_.await_suspend(h); }
    Result<Permit, AcquireError> await_resume() {
      if (a_.await_resume()) return Permit(c_, n_);
      return make_err(AcquireError{});
    }

   private:
    std::shared_ptr<detail::SemCore> c_;
    std::size_t n_;
    detail::SemCore::Acquire a_;
  };

  AcquireAwaiter acquire(std::size_t n = 1) const { return AcquireAwaiter(core_, n); }
  std::optional<Permit> try_acquire(std::size_t n = 1) const {
    if (!core_->try_acquire(n)) return std::nullopt;
    return Permit(core_, n);
  }
  void add_permits(std::size_t n) const noexcept { core_->release(n); }
  std::size_t available_permits() const noexcept { return core_->available(); }
  void close() const noexcept { core_->close(); }
  bool is_closed() const noexcept { return core_->is_closed(); }

 private:
  std::shared_ptr<detail::SemCore> core_;
};

template <class T = Unit>
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(T v) : value_(std::move(v)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  class Guard {
   public:
    explicit Guard(Mutex* m) noexcept : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    T& operator*() const noexcept { return m_->value_; }
    T* operator->() const noexcept { return &m_->value_; }
    void unlock() noexcept {
      if (m_) std::exchange(m_, nullptr)->core_.release(1);
    }

   private:
    Mutex* m_;
  };

  class LockAwaiter {
   public:
    explicit LockAwaiter(Mutex* m) noexcept : m_(m), a_(&m->core_, 1) {}
    LockAwaiter(LockAwaiter&&) = default;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) { return a_.await_suspend(h); }
    Guard await_resume() {
      a_.await_resume();  // a mutex is never closed
      return Guard(m_);
    }

   private:
    Mutex* m_;
    detail::SemCore::Acquire a_;
  };

  LockAwaiter lock() noexcept { return LockAwaiter(this); }
  std::optional<Guard> try_lock() noexcept {
    if (!core_.try_acquire(1)) return std::nullopt;
    return Guard(this);
  }
  // Direct access without locking (caller guarantees exclusivity, e.g. during construction).
  T& get_unchecked() noexcept { return value_; }

 private:
  detail::SemCore core_{1};
  T value_{};
};

}  // namespace tovi_core::rt
