#include "tovi_caliber/api/ik_pool.hpp"

#include "tovi_caliber/error.hpp"

#include <tovi_core/platform/thread.hpp>

#include <algorithm>
#include <array>
#include <chrono>

namespace tovi_caliber::api {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// While the pool's help is not expected to pay, one worker is still woken now and then (after
// kProbeEvery maps, and no more often than every kProbeGapNs), so that the wake latency it
// measures follows the machine's load. Each probe that still finds help not worth it doubles
// both spacings, up to kProbeMaxScale times; help that pays, or a wake-up measured at less than
// half the estimate and short enough to help, brings them back. A wake-up of an idle CPU costs
// the woken thread tens of microseconds of CPU, so on a machine where help never pays the
// probes cost next to nothing.
constexpr std::size_t kProbeEvery = 64;
constexpr std::int64_t kProbeGapNs = 50'000'000;
constexpr std::size_t kProbeMaxScale = 16;
// Until a wake-up has been measured, a worker is woken at most this often. A worker called again
// before it got back to sleep measures nothing, so calling it for every map could keep it from
// ever measuring one while the caller and it contend for the lock.
constexpr std::int64_t kFirstProbeGapNs = 1'000'000;
// While help pays, every this many maps run on the caller alone. While it does not, a map now
// and then tries it again: after kRetryPoolEvery maps at first, then after twice as many each
// time the try does not pay either, up to kRetryPoolMax. So on a machine where help never pays,
// the workers are hardly ever woken, and a try that pays brings the next one back soon.
constexpr std::size_t kCheckInlineEvery = 16;
constexpr std::size_t kRetryPoolEvery = 16;
constexpr std::size_t kRetryPoolMax = 256;
// The most workers a map's plan considers waking.
constexpr std::size_t kMaxPlanned = 8;
// A map run on the caller alone that takes more than this many times the estimate counts only
// as the kFarOffMapsCounted-th such map in a row.
constexpr std::int64_t kFarOff = 4;
constexpr std::size_t kFarOffMapsCounted = 3;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Moving average with weight 1/8 for the new sample; the first sample is taken as it is.
std::int64_t blend(std::int64_t est, std::int64_t sample) { return est <= 0 ? sample : est + (sample - est) / 8; }
// The same for a cost sampled only now and then once help does not pay (a wake-up, a
// notification): a sample far above the estimate (the thread's CPU busy with another program for
// a while) counts as twice the estimate, so that one such sample does not keep the pool asleep for
// many maps. A lasting rise still shows, by an eighth of the estimate per sample.
std::int64_t blend_rare(std::int64_t est, std::int64_t sample) {
  return blend(est, est > 0 ? std::min(sample, 2 * est) : sample);
}

// Whether a worker that is ready now should take one of `unclaimed` tasks of `task_ns` each,
// while the caller has spent `elapsed` on its current one. Taking it pays when the worker ends
// before the caller runs out of work, or when it ends early enough that the caller's wake-up
// (`wake_ns`) still comes before the caller would have finished the task itself.
bool worth_taking(std::int64_t elapsed, std::size_t unclaimed, std::int64_t task_ns, std::int64_t wake_ns) {
  elapsed = std::clamp<std::int64_t>(elapsed, 0, task_ns);
  return elapsed + std::min(task_ns, wake_ns) < static_cast<std::int64_t>(unclaimed) * task_ns;
}

// The expected duration of a map of n tasks of task_ns each when k workers are notified (each
// notification costing notify_ns to the caller) and start wake_ns later, following the rule above.
std::int64_t predicted_ns(std::size_t n, std::size_t k, std::int64_t task_ns, std::int64_t wake_ns,
                          std::int64_t notify_ns) {
  std::int64_t caller_free = static_cast<std::int64_t>(k) * notify_ns;
  std::int64_t caller_start = caller_free;
  std::int64_t caller_end = caller_free;
  std::int64_t worker_end = 0;
  std::array<std::int64_t, kMaxPlanned> worker_free{};
  std::array<bool, kMaxPlanned> active{};
  for (std::size_t j = 0; j < k; ++j) {
    worker_free[j] = static_cast<std::int64_t>(j + 1) * notify_ns + wake_ns;
    active[j] = true;
  }
  std::size_t next = 0;
  while (next < n) {
    std::size_t who = kNone;  // kNone: the caller
    std::int64_t t = caller_free;
    for (std::size_t j = 0; j < k; ++j) {
      if (active[j] && worker_free[j] < t) {
        t = worker_free[j];
        who = j;
      }
    }
    if (who == kNone) {
      caller_start = t;
      caller_free = caller_end = t + task_ns;
    } else if (worth_taking(t - caller_start, n - next, task_ns, wake_ns)) {
      worker_free[who] = t + task_ns;
      worker_end = std::max(worker_end, t + task_ns);
    } else {
      active[who] = false;
      continue;
    }
    ++next;
  }
  return worker_end > caller_end ? worker_end + wake_ns : caller_end;
}

}  // namespace

IkPool::IkPool(std::size_t threads, const std::string& name_prefix)
    : slots_(std::make_unique<Slot[]>(threads)), retry_every_(kRetryPoolEvery) {
  workers_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      workers_.emplace_back([this, i, name = name_prefix + std::to_string(i)] { run(i, name); });
    }
  } catch (...) {
    stop_all();
    throw;
  }
  // Return only once every worker carries its name.
  std::unique_lock<std::mutex> lk(mu_);
  done_cv_.wait(lk, [&] { return named_ == workers_.size(); });
}

IkPool::~IkPool() { stop_all(); }

void IkPool::stop_all() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  for (std::size_t i = 0; i < workers_.size(); ++i) slots_[i].cv.notify_all();
  // A worker still busy has only claims left that fail (its map has ended), so joining is quick.
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
}

void IkPool::note_wake_latency(std::int64_t ns) {
  if (ns <= 0) return;
  const std::int64_t est = wake_est_.load(std::memory_order_relaxed);
  // Only a wake-up short enough to let a worker start before the caller reaches its last task
  // tells that help may have begun to pay.
  const auto others = static_cast<std::int64_t>(map_size_.load(std::memory_order_relaxed)) - 1;
  if (ns < est / 2 && ns < others * task_est_.load(std::memory_order_relaxed)) {
    wake_dropped_.store(true, std::memory_order_relaxed);
  }
  wake_est_.store(blend_rare(est, ns), std::memory_order_relaxed);
}

void IkPool::note_task_time(std::int64_t mean_ns) {
  task_est_.store(blend(task_est_.load(std::memory_order_relaxed), mean_ns), std::memory_order_relaxed);
}

void IkPool::run(std::size_t index, std::string name) {
  tovi_core::platform::set_current_thread_name(name);
  Slot& slot = slots_[index];
  std::unique_lock<std::mutex> lk(mu_);
  ++named_;
  done_cv_.notify_all();
  while (true) {
    bool slept = false;
    while (!stop_ && slot.wake == 0) {
      slept = true;
      slot.cv.wait(lk);
    }
    if (stop_) return;
    const std::uint64_t map = slot.wake;
    slot.wake = 0;
    // A worker that was still busy when it was asked again tells nothing about wake-ups.
    if (slept) note_wake_latency(now_ns() - slot.notified_ns);
    if (map != map_) continue;  // a later map has begun without this worker
    lk.unlock();
    for (std::size_t i; (i = claim(map, true)) != kNone;) {
      execute(i);
      if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        {
          std::lock_guard<std::mutex> done(mu_);
          if (map_ == map) last_done_ns_ = now_ns();
        }
        done_cv_.notify_one();
      }
    }
    lk.lock();
  }
}

std::size_t IkPool::claim(std::uint64_t map, bool by_worker) {
  constexpr std::uint64_t index_mask = (std::uint64_t{1} << kIndexBits) - 1;
  std::uint64_t s = claims_.load(std::memory_order_acquire);
  while (true) {
    if ((s >> (2 * kIndexBits)) != (map & (~std::uint64_t{0} >> (2 * kIndexBits)))) return kNone;
    const auto front = static_cast<std::size_t>((s >> kIndexBits) & index_mask);
    const auto back = static_cast<std::size_t>(s & index_mask);
    if (front >= back) return kNone;
    if (by_worker) {
      // Until a wake-up has been measured, the caller's is taken to cost a whole task.
      const std::int64_t task_ns = task_est_.load(std::memory_order_relaxed);
      const std::int64_t wake_ns = wake_est_.load(std::memory_order_relaxed);
      if (!worth_taking(now_ns() - caller_task_ns_.load(std::memory_order_relaxed), back - front, task_ns,
                        wake_ns > 0 ? wake_ns : task_ns)) {
        return kNone;
      }
    }
    // The caller takes tasks from the front and the workers from the back, so that each side
    // tends to get the same tasks from one map to the next and finds their data in its cache.
    const std::uint64_t next = by_worker ? s - 1 : s + (std::uint64_t{1} << kIndexBits);
    if (claims_.compare_exchange_weak(s, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return by_worker ? back - 1 : front;
    }
  }
}

void IkPool::execute(std::size_t i) {
  const std::int64_t start = now_ns();
  try {
    (*task_)(i);
  } catch (...) {
    errors_[i] = std::current_exception();
  }
  task_ns_[i] = now_ns() - start;
}

std::size_t IkPool::plan(std::size_t n, std::size_t workers, std::int64_t task_ns, std::int64_t wake_ns,
                         std::int64_t notify_ns) {
  if (task_ns <= 0 || wake_ns <= 0) return 0;
  const std::int64_t alone = static_cast<std::int64_t>(n) * task_ns;
  // Each further worker woken has to gain a sixteenth of the time alone: a wake-up costs CPU on
  // both sides, so a worker that would barely shorten the map stays asleep.
  const std::int64_t gain = alone / 16;
  std::int64_t best = alone;
  std::size_t best_k = 0;
  for (std::size_t k = 1; k < n && k <= workers && k <= kMaxPlanned; ++k) {
    const std::int64_t t = predicted_ns(n, k, task_ns, wake_ns, notify_ns);
    if (t + gain < best) {
      best = t;
      best_k = k;
    }
  }
  return best_k;
}

std::exception_ptr IkPool::run_inline(std::size_t n, const std::function<void(std::size_t)>& task) {
  std::exception_ptr first;
  for (std::size_t i = 0; i < n; ++i) {
    try {
      task(i);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  return first;
}

void IkPool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& task) {
  if (n == 0) return;
  if (n >= (std::size_t{1} << kIndexBits)) contract_violation("IkPool::parallel_for: too many tasks");
  const std::int64_t start = now_ns();
  map_size_.store(n, std::memory_order_relaxed);
  std::size_t k = plan(n, workers_.size(), task_est_.load(std::memory_order_relaxed),
                       wake_est_.load(std::memory_order_relaxed), notify_est_);
  bool retry = false;
  if (k > 0) {
    // The plan is checked against what maps actually take: whichever way is in use, the other
    // one is taken now and then, so that both times stay current.
    const bool pays = pooled_map_est_ <= 0 || inline_map_est_ <= 0 || pooled_map_est_ * 16 < inline_map_est_ * 15;
    if (pays) {
      retry_every_ = kRetryPoolEvery;
      probe_scale_ = 1;
    }
    const bool other = ++maps_since_other_ >= (pays ? kCheckInlineEvery : retry_every_);
    if (other) maps_since_other_ = 0;
    if (pays == other) k = 0;
    retry = !pays && other;
  }
  bool probe = false;
  if (k == 0 && !workers_.empty() && task_est_.load(std::memory_order_relaxed) > 0) {
    if (wake_dropped_.load(std::memory_order_relaxed)) {
      wake_dropped_.store(false, std::memory_order_relaxed);
      probe_scale_ = 1;
    }
    const auto scale = static_cast<std::int64_t>(probe_scale_);
    if ((wake_est_.load(std::memory_order_relaxed) <= 0 && start - last_wake_ns_ >= kFirstProbeGapNs) ||
        (++maps_since_probe_ >= kProbeEvery * probe_scale_ && start - last_wake_ns_ >= kProbeGapNs * scale)) {
      k = 1;
      probe = true;
      probe_scale_ = std::min(2 * probe_scale_, kProbeMaxScale);
    }
  }
  if (k == 0) {
    // A map far slower than the estimate may be one of longer tasks, or one during which the
    // caller was kept off its CPU (preempted, or its virtual CPU held back by the host). So such
    // a map counts only as the third in a row, and the ones after the first are timed by the
    // caller's CPU time, which leaves out the time it was kept waiting. Taking the CPU time costs
    // a system call, so only then; and only where that time is counted finely (Windows counts it
    // in clock ticks, so a map of a few milliseconds would read as nothing or as a whole tick).
    const bool by_cpu = far_off_maps_ > 0 && tovi_core::platform::thread_cpu_time_is_fine();
    const std::int64_t cpu_start = by_cpu ? tovi_core::platform::current_thread_cpu_ns() : 0;
    const std::exception_ptr first = run_inline(n, task);
    const std::int64_t took =
        by_cpu ? tovi_core::platform::current_thread_cpu_ns() - cpu_start : now_ns() - start;
    const bool far_off = inline_map_est_ > 0 && took > kFarOff * inline_map_est_;
    far_off_maps_ = far_off ? far_off_maps_ + 1 : 0;
    if (!far_off || far_off_maps_ >= kFarOffMapsCounted) {
      // One after the other, the map's time is the sum of its tasks'.
      note_task_time(std::max<std::int64_t>(1, took / static_cast<std::int64_t>(n)));
      inline_map_est_ = blend(inline_map_est_, took);
    }
    if (first) std::rethrow_exception(first);
    return;
  }
  maps_since_probe_ = 0;
  last_wake_ns_ = start;
  std::uint64_t map = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    map = ++map_;
    task_ = &task;
    errors_.assign(n, nullptr);
    task_ns_.assign(n, 0);
    remaining_.store(n, std::memory_order_relaxed);
    caller_task_ns_.store(now_ns(), std::memory_order_relaxed);
    claims_.store((map << (2 * kIndexBits)) | n, std::memory_order_release);
    const std::int64_t t = now_ns();
    for (std::size_t j = 0; j < k; ++j) {
      slots_[j].wake = map;
      slots_[j].notified_ns = t;
    }
  }
  const std::int64_t notify_start = now_ns();
  for (std::size_t j = 0; j < k; ++j) slots_[j].cv.notify_one();
  notify_est_ = blend_rare(notify_est_, std::max<std::int64_t>(1, (now_ns() - notify_start) / static_cast<std::int64_t>(k)));

  for (std::size_t i; (i = claim(map, false)) != kNone;) {
    caller_task_ns_.store(now_ns(), std::memory_order_relaxed);
    execute(i);
    remaining_.fetch_sub(1, std::memory_order_acq_rel);
  }
  if (remaining_.load(std::memory_order_acquire) != 0) {
    // Only tasks that workers have started are left.
    std::unique_lock<std::mutex> lk(mu_);
    bool slept = false;
    while (remaining_.load(std::memory_order_acquire) != 0) {
      slept = true;
      done_cv_.wait(lk);
    }
    if (slept) note_wake_latency(now_ns() - last_done_ns_);
  }
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += task_ns_[i];
  note_task_time(std::max<std::int64_t>(1, sum / static_cast<std::int64_t>(n)));
  if (!probe) {
    const std::int64_t took = now_ns() - start;
    pooled_map_est_ = blend(pooled_map_est_, took);
    if (retry) retry_every_ = took < inline_map_est_ ? kRetryPoolEvery : std::min(2 * retry_every_, kRetryPoolMax);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (errors_[i]) std::rethrow_exception(errors_[i]);
  }
}

}  // namespace tovi_caliber::api
