#pragma once
// Private parts of the runtime (Asio lives only in src/rt).
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/task.hpp"
#include "tovi_core/rt/time.hpp"

namespace tovi_core::rt::detail {

class CoreScope {
 public:
  explicit CoreScope(TaskCore* c) noexcept;
  ~CoreScope();
  CoreScope(const CoreScope&) = delete;
  CoreScope& operator=(const CoreScope&) = delete;

 private:
  TaskCore* prev_;
};

class MarkerScope {
 public:
  explicit MarkerScope(ThreadMarker m) noexcept : prev_(thread_marker()) { thread_marker() = m; }
  ~MarkerScope() { thread_marker() = prev_; }
  MarkerScope(const MarkerScope&) = delete;
  MarkerScope& operator=(const MarkerScope&) = delete;

 private:
  ThreadMarker prev_;
};

struct RuntimeInner;

// One sleeping task. The runtime keeps every TimerWait in one deadline heap driven by a single
// Asio timer, so that a sleep given up early (a timeout whose operation finished) only marks
// itself dead: no timer cancel, no wake-up of a runtime thread. Dead entries leave the heap when
// their deadline comes, or in a compaction when they outnumber the live ones.
struct TimerWait {
  TimerWait(RuntimeInner* r, Instant d, std::uint64_t n) : rt(r), deadline(d), seq(n) {}
  RuntimeInner* rt;
  const Instant deadline;
  const std::uint64_t seq;  // ties broken in arrival order
  std::mutex mu;
  Waiter* waiter = nullptr;
  bool shutdown = false;
  bool dead = false;  // given up by its sleep, or already fired
};

// The ready tasks in arrival order, on a ring that only grows: once it has room for the busiest
// moment, queueing a task allocates nothing.
class TaskRing {
 public:
  bool empty() const noexcept { return n_ == 0; }
  std::size_t size() const noexcept { return n_; }
  // `c` is left as it was when this throws.
  void push_back(std::shared_ptr<TaskCore>&& c) {
    if (n_ == slots_.size()) grow();
    slots_[(head_ + n_) & (slots_.size() - 1)] = std::move(c);
    ++n_;
  }
  std::shared_ptr<TaskCore> pop_front() noexcept {  // not empty
    std::shared_ptr<TaskCore> c = std::move(slots_[head_]);
    head_ = (head_ + 1) & (slots_.size() - 1);
    --n_;
    return c;
  }
  void swap(TaskRing& o) noexcept {
    slots_.swap(o.slots_);
    std::swap(head_, o.head_);
    std::swap(n_, o.n_);
  }

 private:
  void grow() {
    std::vector<std::shared_ptr<TaskCore>> bigger(slots_.empty() ? 64 : slots_.size() * 2);
    for (std::size_t i = 0; i < n_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_.swap(bigger);
    head_ = 0;
  }
  std::vector<std::shared_ptr<TaskCore>> slots_;  // a power of two long
  std::size_t head_ = 0;
  std::size_t n_ = 0;
};

struct RuntimeInner final : Scheduler, std::enable_shared_from_this<RuntimeInner> {
  RuntimeInner(RuntimeOptions o, RuntimeKind k);
  ~RuntimeInner();

  // Queues a task for the workers; wakes one only when none is looking for work already.
  void schedule(std::shared_ptr<TaskCore> core) noexcept override;
  void schedule_batch(ReadyEntry* es, std::size_t n) noexcept override;
  void task_done(TaskCore* core) noexcept override;
  std::shared_ptr<void> pin() noexcept override { return shared_from_this(); }

  void start_workers();
  void spawn(std::shared_ptr<TaskCore> core);
  void spawn_blocking(std::unique_ptr<BlockingJob> job);
  bool driver_enter();
  void driver_exit();
  void shutdown() noexcept;
  void cleanup() noexcept;
  bool wait_stopped(std::chrono::milliseconds d);
  // Drops the work guard: the workers leave once nothing is in flight, and the last one shuts
  // the runtime down.
  void begin_drain();

  // A new sleep; marks it shut down instead when the runtime is. Call before arming its waiter.
  std::shared_ptr<TimerWait> add_timer(Instant deadline);
  // The sleep of `tw` was given up (its waiter is already cleared).
  void drop_timer(TimerWait* tw) noexcept;

  RuntimeOptions opts;
  RuntimeKind kind;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  std::mutex mu;
  std::condition_variable cv;
  bool shut = false;
  bool cleaned = false;
  bool cleanup_done = false;
  bool draining = false;
  int drivers = 0;
  std::size_t workers_running = 0;  // worker threads started and not yet left
  std::size_t workers_parked = 0;   // of those, parked by the stop at exit
  TaskCore* reg_head = nullptr;

  std::mutex tmu;
  std::vector<std::shared_ptr<TimerWait>> timer_heap;  // min-heap on (deadline, seq)
  asio::steady_timer timer_driver{io};                 // armed at timer_armed while the heap has entries
  std::optional<Instant> timer_armed;
  std::uint64_t timer_seq = 0;
  std::size_t timers_dead = 0;  // dead entries still in the heap
  bool timers_shut = false;
  void arm_timer_driver_locked(Instant at);
  void fire_timers() noexcept;

  // blocking pool
  std::mutex pmu;
  std::condition_variable pcv;
  std::deque<std::unique_ptr<BlockingJob>> jobs;
  std::size_t pthreads = 0;
  std::size_t pidle = 0;
  bool pshut = false;
  // The pool's threads are joined, not left to end on their own: a thread still ending when the
  // process exits is ended by Windows where it stands, and one ended inside the C library's thread
  // clean-up leaves that lock taken, so the process's exit waits for it for ever. The shutdown
  // joins the threads that wait for a job (they end at once) and lets go of those running one; a
  // thread that leaves after its keep-alive is joined by the next job's spawn or the shutdown
  // (the process's exit waits for it as for every runtime thread that is ending).
  struct PoolThread {
    std::thread thread;
    bool busy = false;  // running a job
  };
  std::list<PoolThread> pool;          // threads in their loop; emptied by the shutdown
  std::vector<std::thread> pool_done;  // threads that left their loop, not joined yet
  // Joins what pool_done held (taken under pmu); a thread never joins itself.
  static void join_pool_threads(std::vector<std::thread> threads) noexcept;
  void start_pool_thread_locked();  // pmu held

  // Ready tasks. They run from "pumps": Asio handlers, one per worker at most, that take tasks off
  // this queue until it is empty, so that a send that readies many tasks costs one thread wake-up
  // rather than one per task. A new pump is posted only when no pump is searching (posted and not
  // started yet, or between two tasks) and none has just taken a task (it is draining the queue
  // and gets to the new tasks in a moment), nor for a task that the task a pump runs has woken
  // (that pump takes it next, on the same thread). Against a pump held up in a long task, a timer looks
  // again after a while and wakes a worker if the queue has not moved; a pump whose task ran long
  // wakes a helper for what is queued behind it. While tasks come back to back (each wake-up
  // followed within moments by a pump going idle), the pump that empties the queue watches it a
  // moment before it leaves, so that the next task finds it awake.
  // Declared last: destroyed first, while the rest of the runtime is still there.
  std::mutex qmu;
  TaskRing ready;
  std::atomic<std::size_t> ready_len{0};  // ready.size(), readable without the lock
  std::size_t searching = 0;
  std::size_t pumps = 0;  // posted or running
  std::size_t max_pumps = 1;
  std::int64_t last_take_at = 0;  // steady clock, ns
  std::int64_t deferred_at = 0;   // since when a task waits for the running task that woke it; 0: none
  std::int64_t idle_since = 0;    // when a pump last found the queue empty and left
  bool hot = false;               // a pump that empties the queue spins a moment before it leaves
  bool spinning = false;          // one pump does
  asio::steady_timer stuck_watch{io};
  bool watching = false;
  void watch_locked(std::chrono::microseconds after = std::chrono::microseconds(1000)) noexcept;
  void pump() noexcept;
  void post_pump() noexcept;
  void clear_ready() noexcept;
};

}  // namespace tovi_core::rt::detail
