#pragma once
// tovi_core::rt runtimes, spawning and join handles.
//
// Thread model (docs/threads.md lists every thread of the library by name):
//   - Each component runs on one runtime, and nothing else starts threads except the dedicated
//     threads named there. A link session runs on the runtime current where it was opened, or on
//     a runtime of its own ("tovi-link-session", one worker) when opened from a plain thread. A
//     Zenoh session runs on a runtime of its own ("tovi-zenoh", Config::threads workers) or on an
//     executor the caller passes. The in-SDK driver runs on "tovi-native"; block_on with no runtime anywhere uses
//     "tovi-rt-fallback".
//   - Host callbacks: a C subscription calls its callback on one unnamed thread of its own, which
//     blocks on the SDK runtime to run its loop; Zenoh handlers run on the session's workers.
//   - Blocking: block_on, Handle::block_on and join_blocking may block any thread except a worker
//     of the runtime that has to finish the work: there they throw BlockOnWorkerError, naming the
//     caller. A worker of another runtime may block (it lends that worker for the wait); a
//     blocking-pool thread, a host thread or a dedicated thread may always block.
//   - Destructors never wait for work (a pool thread that waits for a job is joined: it ends at
//     once).
//
// Runtime: owns a pool of named worker threads (multi-thread kind) on one Asio io_context, plus a
// blocking-work pool that grows on demand (its threads carry the runtime's name and leave after
// blocking_keep_alive without work). `Runtime::current_thread(name)` makes a runtime with no
// worker threads: its tasks run only inside `block_on` on the calling thread.
//   - Thread names: the OS keeps 15 bytes (cut at a UTF-8 boundary); the full name is kept and
//     returned by current_thread_name().
//   - Destroying a Runtime shuts it down in the background and never waits for work: workers
//     leave, tasks that have not finished are dropped (frames destroyed, join result Cancelled),
//     blocking jobs not yet started are cancelled, later spawns are dropped at once. Pool threads
//     without a job have ended when it returns (one still ending at the process's exit could hang
//     that exit on Windows); one that runs a job ends with it. shutdown_timeout() also waits
//     (never call it from the runtime's own threads). shutdown_when_idle() first lets the I/O and
//     handlers in flight finish.
// Handle: a cheap copyable reference to a runtime (spawn, spawn_blocking, block_on, enter).
// JoinHandle<T>: abort(), is_finished(), `co_await handle` or join_blocking() -> Result<T, JoinError>.
//   Copies share the task (any copy may abort); the result can be taken once. Dropping every
//   JoinHandle detaches the task; it does not cancel it.
// JoinError tells a panic (exception left the task) from a cancellation (abort or shutdown).
// block_on(task): drives a task on the calling thread; its timers use the current multi-thread
//   runtime, or the process-wide fallback runtime. On a worker of that runtime it throws
//   BlockOnWorkerError (see above). Inside a current-thread runtime's block_on it throws
//   std::logic_error (that thread is the runtime). Handle::block_on(task) does the same with that
//   runtime's timers; on a current-thread runtime it runs the runtime's tasks on the calling thread
//   until `task` is done.
// Handle::io_context(): the Asio context the runtime's workers run, for I/O objects (sockets, timers)
//   whose completions should run on the runtime's own threads. Keep a Handle for as long as such an
//   object lives: the context is destroyed with the runtime. On a current-thread runtime the
//   context runs only inside its block_on.
// Current-runtime marker: in_runtime() is true on worker threads, blocking-pool threads, inside
//   block_on and under an EnterGuard; current_kind() also tells multi-thread from current-thread;
//   Handle::is_worker_thread() tells whether the calling thread is one of that runtime's workers.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tovi_core/result.hpp"
#include "tovi_core/rt/task.hpp"

namespace asio {
class io_context;
}

namespace tovi_core::rt {

// Where a blocking call was made, for the text of its refusal. std::source_location where the
// standard library has it; the compiler's builtins where it does not (clang 14 with libstdc++ 12).
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation s;
    s.file_ = file;
    s.function_ = function;
    s.line_ = line;
    return s;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

enum class RuntimeKind { MultiThread, CurrentThread };

// block_on (or join_blocking) on a worker of the runtime that has to finish the work: the worker
// would wait for itself. The text names the caller and the runtime.
class BlockOnWorkerError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class JoinError {
 public:
  enum class Kind { Cancelled, Panicked };
  JoinError(Kind kind, std::uint64_t task_id, std::string message, std::exception_ptr panic)
      : kind_(kind), id_(task_id), msg_(std::move(message)), panic_(std::move(panic)) {}
  Kind kind() const noexcept { return kind_; }
  bool is_cancelled() const noexcept { return kind_ == Kind::Cancelled; }
  bool is_panic() const noexcept { return kind_ == Kind::Panicked; }
  std::uint64_t task_id() const noexcept { return id_; }
  const std::string& panic_message() const noexcept { return msg_; }
  std::exception_ptr panic() const noexcept { return panic_; }
  // "task 7 was cancelled" / "task 7 panicked with message \"boom\""
  std::string to_string() const;

 private:
  Kind kind_;
  std::uint64_t id_;
  std::string msg_;
  std::exception_ptr panic_;
};

namespace detail {

template <class T>
class JoinState final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  ~JoinState() override = default;

  template <class U>
  void set_value(U&& v) {
    value_.template emplace<1>(std::forward<U>(v));
  }
  void set_value() { value_.template emplace<1>(); }

  Result<T, JoinError> take() {
    Outcome o = outcome();
    if (o == Outcome::Ok) {
      if (value_.index() != 1) throw std::logic_error("tovi_core::rt: join result already taken");
      if constexpr (std::is_void_v<T>) {
        value_.template emplace<0>();
        return {};
      } else {
        T v = std::move(std::get<1>(value_));
        value_.template emplace<0>();
        return v;
      }
    }
    return make_err(JoinError(o == Outcome::Panicked ? JoinError::Kind::Panicked : JoinError::Kind::Cancelled,
                              id(), panic_message(), panic()));
  }
  // block_on: the value, or the task's exception.
  T take_or_rethrow() {
    if (outcome() == Outcome::Panicked) std::rethrow_exception(panic());
    if (outcome() != Outcome::Ok) throw std::runtime_error("tovi_core::rt: the runtime shut down");
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      return std::move(std::get<1>(value_));
    }
  }

 protected:
  void take_result(std::coroutine_handle<> root) noexcept override {
    auto h = std::coroutine_handle<TaskPromise<T>>::from_address(root.address());
    auto& r = h.promise().result;
    if (r.index() == 2) {
      set_panic(std::get<2>(r));
    } else if (r.index() == 1) {
      value_.template emplace<1>(std::move(std::get<1>(r)));
    }
  }

 private:
  std::variant<std::monostate, Stored<T>> value_;
};

struct BlockingJob {
  virtual ~BlockingJob() = default;
  virtual void run() noexcept = 0;
  virtual void cancel() noexcept = 0;
};

template <class F, class R>
struct BlockingFn final : BlockingJob {
  BlockingFn(std::shared_ptr<JoinState<R>> c, F fn) : core(std::move(c)), f(std::move(fn)) {}
  void run() noexcept override {
    if (!core->begin_external()) {
      core->cancel_external();
      return;
    }
    std::exception_ptr p;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        core->set_value();
      } else {
        core->set_value(f());
      }
    } catch (...) {
      p = std::current_exception();
    }
    core->finish_external(p);
  }
  void cancel() noexcept override { core->cancel_external(); }
  std::shared_ptr<JoinState<R>> core;
  F f;
};

Scheduler* scheduler_of(RuntimeInner* rt) noexcept;
void spawn_core(RuntimeInner* rt, std::shared_ptr<TaskCore> core);
void spawn_blocking_job(RuntimeInner* rt, std::unique_ptr<BlockingJob> job);
RuntimeInner* timer_runtime_for_block_on() noexcept;  // current runtime, else the fallback runtime

enum class ThreadRole : std::uint8_t { None, Worker, Blocking, BlockOn, Entered };
struct ThreadMarker {
  RuntimeInner* rt = nullptr;
  RuntimeKind kind = RuntimeKind::MultiThread;
  ThreadRole role = ThreadRole::None;
};
ThreadMarker& thread_marker() noexcept;

template <class F>
auto keep_alive(F f) -> std::invoke_result_t<F&> {
  co_return co_await f();
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> st) noexcept : st_(std::move(st)) {}

  bool valid() const noexcept { return static_cast<bool>(st_); }
  // Requests cancellation: the task's frame is destroyed at its next suspension point (at once if
  // it is not running). A finished task is unaffected; a blocking job that already started runs on.
  void abort() const noexcept {
    if (st_) st_->abort();
  }
  bool is_finished() const noexcept { return st_ && st_->is_finished(); }
  std::uint64_t id() const noexcept { return st_ ? st_->id() : 0; }
  void detach() noexcept { st_.reset(); }

  class Awaiter {
   public:
    explicit Awaiter(detail::JoinState<T>* st) noexcept : st_(st) {}
    Awaiter(Awaiter&&) = default;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (w_.core && !resumed_) {
        st_->remove_join_waiter(&w_);
        detail::unready(&w_);
      }
    }
    bool await_ready() const noexcept { return st_->is_finished(); }
    bool await_suspend(std::coroutine_handle<> h) {
      w_.arm(h);
      if (!st_->add_join_waiter(&w_)) {
        resumed_ = true;
        return false;
      }
      return true;
    }
    Result<T, JoinError> await_resume() {
      resumed_ = true;
      return st_->take();
    }

   private:
    detail::JoinState<T>* st_;
    detail::Waiter w_;
    bool resumed_ = false;
  };
  // Awaits the end of the task; the result can be taken once.
  Awaiter operator co_await() const noexcept { return Awaiter(st_.get()); }

  // Blocks the calling thread until the task ends. On a worker of the task's own runtime it throws
  // BlockOnWorkerError.
  Result<T, JoinError> join_blocking(SourceLocation caller = SourceLocation::current()) const;

 private:
  std::shared_ptr<detail::JoinState<T>> st_;
};

class EnterGuard;
class WorkerGuard;

class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<detail::RuntimeInner> inner) noexcept : inner_(std::move(inner)) {}

  // The runtime of the calling thread; throws std::logic_error when there is none.
  static Handle current();
  static std::optional<Handle> try_current();

  template <class T>
  JoinHandle<T> spawn(Task<T> t) const {
    auto core = std::make_shared<detail::JoinState<T>>(t.release(), detail::scheduler_of(inner_.get()), inner_.get());
    detail::spawn_core(inner_.get(), core);
    return JoinHandle<T>(std::move(core));
  }
  // spawn(callable): the callable (returning a Task) is kept alive for the whole task.
  template <class F, class = std::enable_if_t<std::is_invocable_v<std::decay_t<F>&>>>
  auto spawn(F&& f) const {
    return spawn(detail::keep_alive(std::decay_t<F>(std::forward<F>(f))));
  }

  // Runs f() on the blocking pool. abort() cancels it only if it has not started.
  template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
  JoinHandle<R> spawn_blocking(F&& f) const {
    auto core = std::make_shared<detail::JoinState<R>>(std::coroutine_handle<>{}, nullptr, inner_.get());
    detail::spawn_blocking_job(inner_.get(),
                               std::make_unique<detail::BlockingFn<std::decay_t<F>, R>>(core, std::forward<F>(f)));
    return JoinHandle<R>(std::move(core));
  }

  template <class T>
  T block_on(Task<T> t, SourceLocation caller = SourceLocation::current()) const;

  EnterGuard enter() const;
  // True on the worker threads of this runtime (not its blocking pool).
  bool is_worker_thread() const noexcept;
  RuntimeKind kind() const;
  const std::string& name() const;
  bool is_shut_down() const;
  // The runtime's I/O context (see the header comment).
  asio::io_context& io_context() const;
  detail::RuntimeInner* inner() const noexcept { return inner_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(inner_); }
  friend bool operator==(const Handle& a, const Handle& b) noexcept { return a.inner_ == b.inner_; }

 private:
  std::shared_ptr<detail::RuntimeInner> inner_;
};

// Marks the calling thread as inside the runtime until destroyed (restores the previous marker).
class EnterGuard {
 public:
  explicit EnterGuard(Handle h);
  EnterGuard(const EnterGuard&) = delete;
  EnterGuard& operator=(const EnterGuard&) = delete;
  ~EnterGuard();

 private:
  Handle h_;
  detail::ThreadMarker prev_;
};

// Marks the calling thread as one of the runtime's workers until destroyed (restores the previous
// marker): for a job of its blocking pool that serves the runtime's handlers in a loop of its own,
// so that the calls which must not block a worker refuse there too (BlockOnWorkerError,
// Handle::is_worker_thread()).
class WorkerGuard {
 public:
  explicit WorkerGuard(Handle h);
  WorkerGuard(const WorkerGuard&) = delete;
  WorkerGuard& operator=(const WorkerGuard&) = delete;
  ~WorkerGuard();

 private:
  Handle h_;
  detail::ThreadMarker prev_;
};

struct RuntimeOptions {
  std::string name = "tovi-runtime";
  std::size_t worker_threads = 0;  // 0: one per CPU this thread may run on (platform::usable_cpu_count)
  std::size_t max_blocking_threads = 64;
  std::chrono::milliseconds blocking_keep_alive{10000};
  // Optional per-worker names (index from 0); `name` otherwise.
  std::function<std::string(std::size_t)> worker_name;
};

class Runtime {
 public:
  static Runtime multi_thread(std::string name, std::size_t worker_threads = 0);
  static Runtime multi_thread(RuntimeOptions options);
  static Runtime current_thread(std::string name);

  Runtime(Runtime&&) noexcept = default;
  Runtime& operator=(Runtime&& o) noexcept;
  ~Runtime();  // shutdown_background(); never waits

  Handle handle() const { return Handle(inner_); }
  template <class T>
  JoinHandle<T> spawn(Task<T> t) const {
    return handle().spawn(std::move(t));
  }
  template <class F>
  auto spawn(F&& f) const {
    return handle().spawn(std::forward<F>(f));
  }
  template <class F>
  auto spawn_blocking(F&& f) const {
    return handle().spawn_blocking(std::forward<F>(f));
  }
  template <class T>
  T block_on(Task<T> t, SourceLocation caller = SourceLocation::current()) const {
    return handle().block_on(std::move(t), caller);
  }

  void shutdown_background() noexcept;
  // Lets the runtime finish what it has in flight (handlers queued, I/O and timers outstanding;
  // tasks suspended on channels do not count), then shuts down as shutdown_background() does.
  // Waits at most `d` for that, and shuts down at once when the time is up; true when the runtime
  // went idle in time. From one of the runtime's own threads it does not wait (false): the
  // workers shut the runtime down once idle. Once the process exits (exit.hpp) the workers stay
  // parked with what was queued: it waits only until each has finished its handler at hand and
  // parked (false), within `d`.
  bool shutdown_when_idle(std::chrono::milliseconds d);
  // Shuts down and waits up to `d` for the worker threads to leave; false on time-out or when called
  // from one of this runtime's own threads (it then does not wait). At the process's exit the
  // workers never leave: false once every one is parked.
  bool shutdown_timeout(std::chrono::milliseconds d);

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeInner> inner) noexcept : inner_(std::move(inner)) {}
  std::shared_ptr<detail::RuntimeInner> inner_;
};

// The process-wide fallback runtime ("tovi-rt-fallback", multi-thread), created on first use and
// never shut down. For sync code that must drive async work when no runtime is current.
Handle fallback_handle();

bool in_runtime() noexcept;
std::optional<RuntimeKind> current_kind() noexcept;
bool on_worker_thread() noexcept;  // a worker of a runtime (not a blocking-pool thread)
// Full name the runtime gave this thread ("" on other threads).
std::string_view current_thread_name() noexcept;
// Names the calling thread: OS name cut to 15 bytes at a UTF-8 boundary, full name kept.
void set_current_thread_name(const std::string& name);

// Spawns on the current runtime (throws std::logic_error when there is none).
template <class T>
JoinHandle<T> spawn(Task<T> t) {
  return Handle::current().spawn(std::move(t));
}
template <class F, class = std::enable_if_t<std::is_invocable_v<std::decay_t<F>&>>>
auto spawn(F&& f) {
  return Handle::current().spawn(std::forward<F>(f));
}
template <class F>
auto spawn_blocking(F&& f) {
  return Handle::current().spawn_blocking(std::forward<F>(f));
}

namespace detail {
// Drives `core` on the calling thread with the timers of `rt`. `needs` is the runtime that has to
// finish the work: a worker of it is refused with BlockOnWorkerError naming `caller`.
void drive(const std::shared_ptr<TaskCore>& core, RuntimeInner* rt, RuntimeInner* needs,
           const SourceLocation& caller);
}

template <class T>
T Handle::block_on(Task<T> t, SourceLocation caller) const {
  auto core = std::make_shared<detail::JoinState<T>>(t.release(), nullptr, inner_.get());
  detail::drive(core, inner_.get(), inner_.get(), caller);
  return core->take_or_rethrow();
}

// Drives `t` to completion on the calling thread; see the header comment.
template <class T>
T block_on(Task<T> t, SourceLocation caller = SourceLocation::current()) {
  detail::RuntimeInner* rt = detail::timer_runtime_for_block_on();
  auto core = std::make_shared<detail::JoinState<T>>(t.release(), nullptr, rt);
  detail::drive(core, rt, rt, caller);
  return core->take_or_rethrow();
}

template <class T>
Result<T, JoinError> JoinHandle<T>::join_blocking(SourceLocation caller) const {
  if (!st_) throw std::logic_error("tovi_core::rt: join on an empty JoinHandle");
  detail::RuntimeInner* rt = detail::timer_runtime_for_block_on();
  auto core = std::make_shared<detail::JoinState<Result<T, JoinError>>>(
      [](std::shared_ptr<detail::JoinState<T>> s) -> Task<Result<T, JoinError>> {
        co_return co_await JoinHandle<T>(s);
      }(st_).release(),
      nullptr, rt);
  detail::drive(core, rt, st_->runtime(), caller);
  return core->take_or_rethrow();
}

}  // namespace tovi_core::rt
