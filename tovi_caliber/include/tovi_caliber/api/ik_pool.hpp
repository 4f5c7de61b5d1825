// A small data-parallel pool of named worker threads with an ordered parallel map.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovi_caliber::api {

/// The calling thread always takes tasks itself, and a task is claimed atomically when it starts,
/// so the caller never waits for a task that no worker has started. The pool learns how long a
/// task takes and how long a sleeping thread takes to wake; it wakes only the workers whose help
/// is expected to finish the map sooner than the caller alone would, and a worker that wakes too
/// late to help leaves the remaining tasks to the caller. Whole maps are timed both ways, so a
/// plan that does not pay on this machine is dropped; a map that only looks long because the
/// caller was kept off its CPU does not count as one of long tasks. While help keeps not paying, the maps that
/// try it again and the wake-ups that measure the latency again are spaced further and further
/// apart, so that a caller left alone costs hardly more than a plain loop. Idle workers sleep;
/// nobody spins.
class IkPool {
 public:
  /// Starts `threads` workers named prefix + index (0-based). Throws std::system_error when a
  /// thread cannot be started (the ones already started are stopped again).
  IkPool(std::size_t threads, const std::string& name_prefix);
  ~IkPool();
  IkPool(const IkPool&) = delete;
  IkPool& operator=(const IkPool&) = delete;

  std::size_t size() const { return workers_.size(); }
  /// How long the pool takes one task to run, in ns, from the maps so far; 0 while unknown.
  std::int64_t task_estimate_ns() const { return task_est_.load(std::memory_order_relaxed); }
  /// Runs task(i) for i in 0..n-1 on the workers (the calling thread takes tasks as well) and
  /// returns when all are done. An exception thrown by a task is rethrown here (the first by index).
  void parallel_for(std::size_t n, const std::function<void(std::size_t)>& task);

  /// How many of `workers` to wake for a map of n tasks of `task_ns` each, when a sleeping thread
  /// starts `wake_ns` after it is notified and each notification costs the caller `notify_ns`.
  /// 0 when the caller alone is expected to be as quick.
  static std::size_t plan(std::size_t n, std::size_t workers, std::int64_t task_ns, std::int64_t wake_ns,
                          std::int64_t notify_ns);

 private:
  struct Slot {
    std::condition_variable cv;
    std::uint64_t wake = 0;         // the map this worker was woken for; 0 when none (guarded by mu_)
    std::int64_t notified_ns = 0;  // when it was woken (guarded by mu_)
  };

  void run(std::size_t index, std::string name);
  void stop_all();
  std::exception_ptr run_inline(std::size_t n, const std::function<void(std::size_t)>& task);
  std::size_t claim(std::uint64_t map, bool by_worker);
  void execute(std::size_t i);
  void note_wake_latency(std::int64_t ns);  // mu_ held
  void note_task_time(std::int64_t mean_ns);

  std::mutex mu_;
  std::condition_variable done_cv_;
  std::unique_ptr<Slot[]> slots_;
  bool stop_ = false;
  std::size_t named_ = 0;  // workers that have set their name

  // The map in progress, published under mu_ before any worker is woken for it.
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::uint64_t map_ = 0;           // number of the map in progress (0: none yet)
  std::int64_t notified_ns_ = 0;    // when its workers were notified
  std::int64_t last_done_ns_ = 0;   // when a worker finished its last task
  std::vector<std::exception_ptr> errors_;
  std::vector<std::int64_t> task_ns_;  // how long each task of the map in progress ran

  // Map number (high bits), then the first and one past the last unclaimed index (kIndexBits
  // each): a claim is valid only for the map it was made for, so a worker that wakes after its
  // map ended claims nothing.
  static constexpr unsigned kIndexBits = 16;
  std::atomic<std::uint64_t> claims_{0};
  std::atomic<std::size_t> remaining_{0};        // tasks of the map not yet finished
  std::atomic<std::int64_t> caller_task_ns_{0};  // when the caller started its current task

  // Moving estimates (ns), 0 while unknown. Task time is written by the caller only; the wake
  // latency and the notify cost under mu_. Workers read them to decide whether to claim.
  std::atomic<std::int64_t> task_est_{0};
  std::atomic<std::int64_t> wake_est_{0};
  std::atomic<bool> wake_dropped_{false};  // a wake-up short enough to help took less than half the estimate
  std::atomic<std::size_t> map_size_{0};   // tasks of the latest map (written by the caller)
  // Caller only: the cost of one notification, how long whole maps take with and without the
  // workers, and the counters that space out probes and checks.
  std::int64_t notify_est_ = 0;
  std::int64_t inline_map_est_ = 0;
  std::size_t far_off_maps_ = 0;  // maps on the caller alone in a row far slower than expected
  std::int64_t pooled_map_est_ = 0;
  std::size_t maps_since_probe_ = 0;
  std::size_t probe_scale_ = 1;  // how many times the base spacing between probes
  std::int64_t last_wake_ns_ = 0;  // when workers were last woken
  std::size_t maps_since_other_ = 0;
  std::size_t retry_every_ = 0;  // maps between tries of help that has not paid (set when built)

  std::vector<std::thread> workers_;
};

}  // namespace tovi_caliber::api
