#pragma once
// tovi_core::rt tasks.
//
// Task<T> is a lazy C++20 coroutine: nothing runs until it is
//   - awaited (`co_await some_task()`): it then runs inline as a child of the awaiting task, and the
//     awaiting expression yields its value or rethrows its exception;
//   - spawned on a runtime (Handle::spawn): it becomes a root task owned by the runtime;
//   - driven to completion on the calling thread (block_on).
//
// A root task runs on one thread at a time; its coroutines (including select branches) never run
// concurrently with each other. Aborting a root task (JoinHandle::abort) destroys its frame, every
// child frame and every awaiter inside them, on the runtime, at the task's next suspension point.
// A destroyed awaiter withdraws its wait and takes nothing (no message, permit or value is lost).
//
// An exception leaving a root task is a "panic": the task ends and its JoinHandle reports it.
//
// Capture pitfall: `spawn([&]() -> Task<> {...}())` keeps no lambda alive. Pass the callable itself
// (`handle.spawn([x]() -> Task<> {...})`): spawn keeps it alive inside the task.
//
// Temporaries pitfall (GCC 12): an owning temporary built inside a co_await expression can be
// destroyed before the awaited operation uses it, e.g. `co_await tx.send(Cmd{std::move(reply)})`
// drops the reply sender. Name the object first: `Cmd c{std::move(reply)}; co_await tx.send(std::move(c));`.

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tovi_core/result.hpp"

namespace tovi_core::rt {

template <class T = void>
class Task;
class Notify;

namespace detail {

class TaskCore;
struct RuntimeInner;

// Where a plain thread (no task) sleeps while it waits on a primitive: its Waiter carries the
// parker instead of a task, and whoever unlinks the Waiter unparks it. One per thread
// (this_thread_parker()), counted, so that a wake-up given after the primitive's lock was
// released finds it alive even when the thread has already gone on. park() may also return for
// a wake-up meant for an earlier wait: the caller looks again under the primitive's lock.
class ThreadParker {
 public:
  ThreadParker() = default;
  ThreadParker(const ThreadParker&) = delete;
  ThreadParker& operator=(const ThreadParker&) = delete;
  // Forgets earlier wake-ups; returns true when one had come.
  bool prepare() noexcept { return state_.exchange(kIdle, std::memory_order_acq_rel) == kWoken; }
  // Until unpark() (after prepare()); no spinning.
  void park() noexcept;
  void unpark() noexcept;
  void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  ~ThreadParker() = default;
  static constexpr std::uint32_t kIdle = 0, kWoken = 1, kSleeping = 2;
  std::atomic<std::uint32_t> state_{kIdle};
  std::atomic<std::uint32_t> refs_{1};  // the thread's own
};
ThreadParker& this_thread_parker();

// One suspended wait. Lives inside an awaiter (so inside a coroutine frame). `prev/next` link it into
// the waited-on primitive's list (guarded by that primitive's lock); `rprev/rnext` into its task's
// ready list (guarded by the task's lock). A plain thread's wait has `parker` and no `core`.
struct Waiter {
  TaskCore* core = nullptr;
  ThreadParker* parker = nullptr;
  std::coroutine_handle<> handle{};
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  Waiter* rprev = nullptr;
  Waiter* rnext = nullptr;
  bool queued = false;  // linked in a primitive's list
  bool ready = false;   // linked in the task's ready list
  std::uintptr_t tag = 0;  // primitive-specific (e.g. permits asked for)

  // Binds to the task that is running on this thread. Throws std::logic_error outside any task.
  void arm(std::coroutine_handle<> h);
};

// Intrusive FIFO list of waiters, guarded by its owner's mutex.
struct WaitList {
  Waiter* head = nullptr;
  Waiter* tail = nullptr;
  bool empty() const noexcept { return head == nullptr; }
  void push_back(Waiter* w) noexcept {
    w->next = nullptr;
    w->prev = tail;
    if (tail) tail->next = w; else head = w;
    tail = w;
    w->queued = true;
  }
  void remove(Waiter* w) noexcept {
    if (!w->queued) return;
    if (w->prev) w->prev->next = w->next; else head = w->next;
    if (w->next) w->next->prev = w->prev; else tail = w->prev;
    w->prev = w->next = nullptr;
    w->queued = false;
  }
  Waiter* pop_front() noexcept {
    Waiter* w = head;
    if (w) remove(w);
    return w;
  }
};

TaskCore* current_core() noexcept;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins for at most `ns` (default 20 us) until pred() holds; true when it did.
inline constexpr long kSpinNs = 20000;
template <class Pred>
bool spin_until(Pred&& pred, long ns = kSpinNs) noexcept {
  if (pred()) return true;
  auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      cpu_relax();
      if (pred()) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}
// True on a worker thread whose runtime has tasks waiting for a thread: no time to spin then.
bool worker_has_ready_tasks() noexcept;
// Hands an unlinked waiter to its task's ready list, or unparks its thread (call with the
// primitive's lock held).
void wake(Waiter* w) noexcept;
// Removes a waiter from its task's ready list if it is there (awaiter destructors).
void unready(Waiter* w) noexcept;
// Wakes and unlinks every waiter of a list (primitive's lock held).
inline void wake_all(WaitList& l) noexcept {
  while (Waiter* w = l.pop_front()) wake(w);
}

// A task a wake made ready, whose schedule waits for the lock to be released; `pin` keeps its
// scheduler alive until then.
// Or a parked thread to unpark (`parker`, counted; no core).
struct ReadyEntry {
  std::shared_ptr<TaskCore> core;
  std::shared_ptr<void> pin;
  ThreadParker* parker = nullptr;
};

// Wakes collected under a primitive's lock; the thread wake-ups happen when the batch is destroyed.
// Declare it before the lock guard so that it is destroyed after the lock is released: woken tasks
// then do not run into the lock they were woken from.
class WakeBatch {
 public:
  WakeBatch() = default;
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  ~WakeBatch() { flush(); }
  void wake(Waiter* w) noexcept;  // w already unlinked
  void wake_all(WaitList& l) noexcept {
    while (Waiter* w = l.pop_front()) wake(w);
  }
  void flush() noexcept;

 private:
  using Entry = ReadyEntry;
  static constexpr int kInline = 16;
  Entry inline_[kInline];
  int n_ = 0;
  std::unique_ptr<Entry[]> more_;
  int more_n_ = 0;
  int more_cap_ = 0;
};

// The part every channel's sender shares: copies count themselves in `State::senders` under
// `State::mu`, and when the last copy goes `State::last_sender_gone(WakeBatch&)` runs under the
// lock, its wake-ups happening after the lock is released. Construction from a state takes over
// a count the caller already holds (the channel's first sender, or an upgraded weak one).
template <class State>
class CountedSender {
 public:
  CountedSender() = default;
  explicit CountedSender(std::shared_ptr<State> s) noexcept : s_(std::move(s)) {}
  CountedSender(const CountedSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->mu);
      ++s_->senders;
    }
  }
  CountedSender(CountedSender&&) noexcept = default;
  CountedSender& operator=(CountedSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~CountedSender() {
    if (!s_) return;
    WakeBatch wb;
    std::lock_guard lk(s_->mu);
    if (--s_->senders == 0) s_->last_sender_gone(wb);
  }

 protected:
  std::shared_ptr<State> s_;
};

class Scheduler {
 public:
  virtual void schedule(std::shared_ptr<TaskCore> core) noexcept = 0;
  // Schedules every `core` of `es` (one scheduler's tasks, made ready together).
  virtual void schedule_batch(ReadyEntry* es, std::size_t n) noexcept;
  virtual void task_done(TaskCore* core) noexcept = 0;
  // Keeps the scheduler alive for a deferred schedule (a runtime; nothing for block_on's driver,
  // which cannot end while its task waits to be scheduled).
  virtual std::shared_ptr<void> pin() noexcept { return nullptr; }

 protected:
  ~Scheduler() = default;
};

enum class Outcome : std::uint8_t { Pending, Ok, Panicked, Cancelled };

// The runtime's view of one root task (or one blocking job). Non-template; JoinState<T> adds storage.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore(std::coroutine_handle<> root, Scheduler* sched, RuntimeInner* rt) noexcept;
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  void run() noexcept;  // the scheduler calls this; one thread at a time
  void make_ready(Waiter* w) noexcept;
  // As make_ready, but a needed schedule is handed out through `post` for the caller to do later.
  void make_ready_deferred(Waiter* w, std::shared_ptr<TaskCore>& post, std::shared_ptr<void>& pin) noexcept;
  void schedule_now(std::shared_ptr<TaskCore> self) noexcept;
  void unready(Waiter* w) noexcept;
  void yield(Waiter* w) noexcept;
  void abort() noexcept;
  void shutdown_destroy() noexcept;  // runtime teardown: destroy the frame unless it is running
  void set_scheduler(Scheduler* s) noexcept { sched_ = s; }  // before the task first runs
  Scheduler* scheduler() const noexcept { return sched_; }

  bool is_finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  std::uint64_t id() const noexcept { return id_; }
  RuntimeInner* runtime() const noexcept { return rt_; }
  bool add_join_waiter(Waiter* w);  // false: already finished
  void remove_join_waiter(Waiter* w) noexcept;
  Outcome outcome() const noexcept { return outcome_; }  // valid once finished
  const std::string& panic_message() const noexcept { return panic_msg_; }
  std::exception_ptr panic() const noexcept { return panic_; }

  // Blocking jobs (no coroutine): start, then finish from the pool thread.
  bool begin_external() noexcept;  // false when aborted before it started
  void finish_external(std::exception_ptr panic) noexcept;
  void cancel_external() noexcept;

  // Registry links, used by the runtime that owns the task.
  TaskCore* reg_prev = nullptr;
  TaskCore* reg_next = nullptr;
  bool registered = false;
  std::shared_ptr<TaskCore> keep;  // the runtime's reference while the task lives
  std::shared_ptr<Notify> done_notify;  // notified once the task has finished (JoinSet); set before spawning

 protected:
  // Moves the finished root's result into the derived storage (or calls set_panic).
  virtual void take_result(std::coroutine_handle<> root) noexcept = 0;
  void set_panic(std::exception_ptr e) noexcept;

 private:
  void finish(Outcome o) noexcept;
  void finish_root_ok() noexcept;
  void finish_root_cancelled() noexcept;
  Waiter* pop_ready() noexcept;

  std::mutex mu_;  // leaf lock: guards the ready list and the scheduling flags
  Waiter* rhead_ = nullptr;
  Waiter* rtail_ = nullptr;
  bool scheduled_ = false;
  bool running_ = false;
  bool started_ = false;
  bool abort_requested_ = false;
  bool yield_requested_ = false;
  std::atomic<bool> finished_{false};

  std::mutex join_mu_;
  WaitList joiners_;

  std::coroutine_handle<> root_;
  Scheduler* sched_;
  RuntimeInner* rt_;
  std::uint64_t id_;
  Outcome outcome_ = Outcome::Pending;
  std::string panic_msg_;
  std::exception_ptr panic_;
};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

struct SelectState {
  std::coroutine_handle<> parent{};
  int winner = -1;
  bool starting = true;
  std::coroutine_handle<> branch_done(unsigned i) noexcept {
    if (winner < 0) winner = static_cast<int>(i);
    if (starting) return std::noop_coroutine();
    return parent;
  }
};

struct PromiseBase {
  std::coroutine_handle<> continuation{};
  SelectState* select = nullptr;
  unsigned select_index = 0;
  bool inline_phase = false;
  bool done_inline = false;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      PromiseBase& p = h.promise();
      if (p.select) return p.select->branch_done(p.select_index);
      if (p.inline_phase) {
        p.done_inline = true;
        return std::noop_coroutine();
      }
      if (p.continuation) return p.continuation;
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
};

template <class T>
struct TaskPromise : PromiseBase {
  std::variant<std::monostate, Stored<T>, std::exception_ptr> result;
  Task<T> get_return_object() noexcept;
  void return_value(T v) { result.template emplace<1>(std::move(v)); }
  void unhandled_exception() noexcept { result.template emplace<2>(std::current_exception()); }
  T take() {
    if (result.index() == 2) std::rethrow_exception(std::get<2>(result));
    return std::move(std::get<1>(result));
  }
};

template <>
struct TaskPromise<void> : PromiseBase {
  std::variant<std::monostate, Unit, std::exception_ptr> result;
  Task<void> get_return_object() noexcept;
  void return_void() noexcept { result.emplace<1>(); }
  void unhandled_exception() noexcept { result.emplace<2>(std::current_exception()); }
  void take() {
    if (result.index() == 2) std::rethrow_exception(std::get<2>(result));
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using value_type = T;
  using handle_type = std::coroutine_handle<promise_type>;

  Task() noexcept = default;
  explicit Task(handle_type h) noexcept : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~Task() { reset(); }

  bool valid() const noexcept { return static_cast<bool>(h_); }
  void reset() noexcept {
    if (h_) std::exchange(h_, {}).destroy();
  }
  handle_type release() noexcept { return std::exchange(h_, {}); }
  handle_type handle() const noexcept { return h_; }

  struct Awaiter {
    handle_type h;
    bool await_ready() const noexcept { return false; }
    // Runs the child inline; if it finishes without suspending, the parent goes on at once
    // (no stack growth for loops of synchronously finishing children).
    bool await_suspend(std::coroutine_handle<> parent) {
      auto& p = h.promise();
      p.continuation = parent;
      p.inline_phase = true;
      h.resume();
      p.inline_phase = false;
      return !p.done_inline;
    }
    T await_resume() { return h.promise().take(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

 private:
  handle_type h_{};
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

// Lets the runtime run other tasks before this one goes on.
class YieldNow {
 public:
  YieldNow() = default;
  YieldNow(YieldNow&&) = default;  // only before it is awaited
  YieldNow& operator=(const YieldNow&) = delete;
  ~YieldNow() {
    if (w_.core && !resumed_) detail::unready(&w_);
  }
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    w_.arm(h);
    w_.core->yield(&w_);
  }
  void await_resume() noexcept { resumed_ = true; }

 private:
  detail::Waiter w_;
  bool resumed_ = false;
};
inline YieldNow yield_now() { return {}; }

// The result type of awaiting A (a Task<T> or an awaiter object).
template <class A>
using await_result_t = decltype(std::declval<A&>().await_resume());

// Wraps any awaiter (or passes a Task through) as a Task, keeping the awaiter alive in the frame.
template <class T>
Task<T> as_task(Task<T> t) {
  return t;
}
template <class A, class R = await_result_t<A>>
Task<R> as_task(A a) {
  if constexpr (std::is_void_v<R>) {
    co_await std::move(a);
  } else {
    co_return co_await std::move(a);
  }
}

}  // namespace tovi_core::rt
