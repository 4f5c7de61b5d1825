#pragma once
// Private parts of the runtime (Asio lives only in src/rt).
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/task.hpp"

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

struct TimerWait {
  TimerWait(RuntimeInner* r, asio::io_context& io) : rt(r), timer(io) {}
  RuntimeInner* rt;
  std::mutex mu;
  Waiter* waiter = nullptr;
  bool shutdown = false;
  asio::steady_timer timer;
  // link in rt's timer list (rt->tmu)
  TimerWait* prev = nullptr;
  TimerWait* next = nullptr;
  bool listed = false;
};

struct RuntimeInner final : Scheduler, std::enable_shared_from_this<RuntimeInner> {
  RuntimeInner(RuntimeOptions o, RuntimeKind k);
  ~RuntimeInner();

  void schedule(std::shared_ptr<TaskCore> core) noexcept override;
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

  void list_timer(TimerWait* tw) noexcept;   // false when shut down
  void unlist_timer(TimerWait* tw) noexcept;

  RuntimeOptions opts;
  RuntimeKind kind;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  std::mutex mu;
  std::condition_variable cv;
  bool shut = false;
  bool cleaned = false;
  bool cleanup_done = false;
  int drivers = 0;
  TaskCore* reg_head = nullptr;

  std::mutex tmu;
  TimerWait* timers = nullptr;
  bool timers_shut = false;

  // blocking pool
  std::mutex pmu;
  std::condition_variable pcv;
  std::deque<std::unique_ptr<BlockingJob>> jobs;
  std::size_t pthreads = 0;
  std::size_t pidle = 0;
  bool pshut = false;
};

}  // namespace tovi_core::rt::detail
