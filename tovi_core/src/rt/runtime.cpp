// Runtimes: worker threads on one io_context, the blocking pool, block_on, thread markers.
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/exit.hpp"

#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "tovi_core/platform/asio_aborted.hpp"
#include "rt_internal.hpp"
#include "tovi_core/platform/system.hpp"
#include "tovi_core/platform/thread.hpp"
#include "tovi_core/platform/thread_exit.hpp"
#include "tovi_core/rt/time.hpp"

namespace tovi_core::rt {
namespace detail {

namespace {
// Nothing to destroy (thread_exit.hpp): the exit handlers read it on the exiting thread after the
// C library destroyed that thread's thread-local objects.
static_assert(std::is_trivially_destructible_v<ThreadMarker>);
thread_local ThreadMarker tl_marker;

// Asio's error categories are function-local statics, destroyed at exit in the reverse order of
// their construction, and worker threads compare error codes with them (also inside Asio) until
// the process ends. Made while the library loads, they are destroyed after every object that
// was made later: last, once the host's main has returned and the other statics are gone.
void make_error_categories() noexcept {
  (void)asio::system_category();
  (void)asio::error::get_misc_category();
  (void)asio::error::get_netdb_category();
  (void)asio::error::get_addrinfo_category();
}
[[maybe_unused]] const bool g_categories_made = (make_error_categories(), true);

// The process's multi-thread runtimes, for the stop at exit. Never destroyed.
struct LiveRuntimes {
  std::mutex mu;
  std::vector<std::weak_ptr<RuntimeInner>> list;
  std::vector<std::weak_ptr<asio::io_context>> nested;  // contexts run inside a worker's handler
  std::size_t pruned_at = 0;
  bool exiting = false;
  // The runtimes the stop at exit holds to the end: one that lost its last owner meanwhile is
  // not destroyed during exit.
  std::vector<std::shared_ptr<RuntimeInner>> kept;
  std::vector<std::shared_ptr<asio::io_context>> kept_nested;
};
LiveRuntimes& live_runtimes() {
  static LiveRuntimes& l = *new LiveRuntimes;
  return l;
}

// Set with LiveRuntimes::exiting, for the threads that look at it before every handler.
std::atomic<bool> g_exiting{false};

bool process_exiting() noexcept { return g_exiting.load(std::memory_order_acquire); }

// How long the exit waits for the workers to leave their handlers (they never block for long),
// and a blocking call on the exiting thread after the stop for its work.
constexpr auto kExitWait = std::chrono::milliseconds(500);

// Set on the thread that runs the stop at exit (the thread that exits the process).
thread_local bool tl_exits = false;

// Runtime threads (workers, pool threads) that have left their loop and have not ended yet: the
// C library's clean-up of their thread-local storage is still to come. The exit waits for them:
// on Windows a thread in that clean-up while the exit destroys the statics' thread-local keys
// can leave both waiting for each other for ever.
std::atomic<int> g_threads_ending{0};

void runtime_thread_ends_soon() noexcept {
  g_threads_ending.fetch_add(1);
  try {
    platform::at_thread_exit([](void*) { g_threads_ending.fetch_sub(1); }, nullptr);
  } catch (...) {
    g_threads_ending.fetch_sub(1);  // out of memory: not waited for
  }
}

// Runs when the process exits (the host's main returned, or exit was called), before the statics
// that were made before the first runtime started, among them Asio's error categories: every
// runtime's workers finish the handler at hand and then stay parked, so that no task, timer or
// I/O completion runs while the process tears its statics down. Nothing is destroyed and no
// thread is joined. On Windows this runs from the C runtime's exit list, before the process ends
// its threads: a thread it ends while it runs the C library's thread clean-up leaves that lock
// taken, and the DLL's detach later waits for it for ever; parked workers hold nothing.
void stop_runtimes_at_exit() noexcept {
  // A DLL's handlers at the process's exit, or a forked child's exit: the workers are gone (or
  // were never this process's), and one may have left a lock (this list's, its io_context's)
  // taken for good. Nothing can run any more; touch nothing.
  if (platform::process_ending()) return;
  tl_exits = true;
  auto& l = live_runtimes();
  std::vector<std::shared_ptr<RuntimeInner>>* rts = nullptr;
  {
    std::lock_guard lk(l.mu);
    if (l.exiting) return;
    l.exiting = true;
    g_exiting.store(true, std::memory_order_release);
    for (auto& w : l.list) {
      if (auto r = w.lock()) l.kept.push_back(std::move(r));
    }
    rts = &l.kept;
  }
  std::vector<std::shared_ptr<asio::io_context>> nested;
  {
    std::lock_guard lk(l.mu);
    for (auto& w : l.nested) {
      if (auto c = w.lock()) nested.push_back(std::move(c));
    }
  }
  for (auto& r : *rts) r->io.stop();
  for (auto& c : nested) c->stop();
  // Held to the end, as the runtimes are.
  {
    std::lock_guard lk(l.mu);
    for (auto& c : nested) l.kept_nested.push_back(std::move(c));
  }
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  const ThreadMarker me = tl_marker;
  for (auto& r : *rts) {
    // A worker that runs the exit itself is not waited for.
    const std::size_t mine = me.rt == r.get() && me.role == ThreadRole::Worker ? 1 : 0;
    std::unique_lock lk(r->mu);
    r->cv.wait_until(lk, deadline, [&] { return r->workers_parked + mine >= r->workers_running; });
  }
  // Those ending: the threads of runtimes shut down before the exit, and pool threads that left
  // after their keep-alive.
  const auto ended_by = std::chrono::steady_clock::now() + kExitWait;
  while (g_threads_ending.load() > 0 && std::chrono::steady_clock::now() < ended_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void register_live_runtime(const std::shared_ptr<RuntimeInner>& r) {
  auto& l = live_runtimes();
  {
    std::lock_guard lk(l.mu);
    if (l.list.size() >= 2 * l.pruned_at + 16) {
      std::erase_if(l.list, [](const std::weak_ptr<RuntimeInner>& w) { return w.expired(); });
      l.pruned_at = l.list.size();
    }
    l.list.push_back(r);
  }
  // Registered after the error categories were made, so it runs before they are destroyed.
  static std::once_flag once;
  std::call_once(once, [] {
    (void)platform::process_ending();  // its one-time look-up made now, not at the exit
    platform::run_at_process_exit([] { stop_runtimes_at_exit(); });
  });
}

}  // namespace
}  // namespace detail

bool process_is_exiting() noexcept { return detail::process_exiting(); }

void stop_at_process_exit(std::weak_ptr<asio::io_context> nested) {
  auto& l = detail::live_runtimes();
  bool stop_now = false;
  {
    std::lock_guard lk(l.mu);
    if (l.exiting) {
      stop_now = true;
    } else {
      std::erase_if(l.nested, [](const std::weak_ptr<asio::io_context>& w) { return w.expired(); });
      l.nested.push_back(nested);
    }
  }
  if (stop_now) {
    if (auto c = nested.lock()) c->stop();
  }
}

namespace detail {
namespace {
// A worker that left its context because the process exits stays here until the process ends.
[[noreturn]] void park_worker(RuntimeInner& r) {
  {
    std::lock_guard lk(r.mu);
    ++r.workers_parked;
  }
  r.cv.notify_all();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// One worker per processor the creating thread may run on (its workers inherit that): a process
// started on 2 processors of a larger machine gets 2, since more would only take turns on those
// two, and a task woken on a different thread each time would move between them with its data.
std::size_t default_workers() { return platform::usable_cpu_count(); }

// block_on's scheduler: the blocking thread sleeps on a word of its own, through the system's
// address wait, which the waker calls only when the thread sleeps. (A condition variable of
// MinGW's thread library is two kernel semaphores, made anew for each block_on, and a release and
// a wait on them for every wake-up.) Shared, so that schedule() can wake the thread while the
// driver may already be finishing.
class LocalDriver final : public Scheduler, public std::enable_shared_from_this<LocalDriver> {
 public:
  void schedule(std::shared_ptr<TaskCore>) noexcept override {
    auto keep = shared_from_this();
    if (state_.exchange(kPending, std::memory_order_acq_rel) == kSleeping) platform::wake_one_on_word(state_);
  }
  void task_done(TaskCore*) noexcept override {}
  std::shared_ptr<void> pin() noexcept override { return shared_from_this(); }
  // Until a schedule() since the last return.
  void wait() noexcept {
    for (;;) {
      std::uint32_t s = kPending;
      if (state_.compare_exchange_strong(s, kIdle, std::memory_order_acq_rel)) return;
      if (s == kIdle && !state_.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel)) continue;
      platform::wait_on_word(state_, kSleeping);  // may return early: looked at again
    }
  }
  // The same until `deadline` at most; false when no schedule() came by then.
  bool wait_until(std::chrono::steady_clock::time_point deadline) noexcept {
    for (;;) {
      std::uint32_t s = kPending;
      if (state_.compare_exchange_strong(s, kIdle, std::memory_order_acq_rel)) return true;
      if (s == kIdle && !state_.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel)) continue;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        s = kSleeping;
        if (state_.compare_exchange_strong(s, kIdle, std::memory_order_acq_rel)) return false;
        continue;  // scheduled meanwhile
      }
      platform::wait_on_word_for(state_, kSleeping, static_cast<int>(left.count()));
    }
  }

 private:
  static constexpr std::uint32_t kIdle = 0, kPending = 1, kSleeping = 2;
  std::atomic<std::uint32_t> state_{kIdle};
};

// "tovi_client::device::SessionHandle::sync_time (session.cpp:589)": the qualified name without
// return type, parameters or template arguments, then the file name and line.
std::string caller_text(const SourceLocation& at) {
  std::string_view f = at.function_name();
  if (auto p = f.find('('); p != std::string_view::npos) {
    std::string_view head = f.substr(0, p);
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = head.size(); i-- > 0;) {
      const char c = head[i];
      if (c == '>') ++depth;
      else if (c == '<') --depth;
      else if (c == ' ' && depth == 0) {
        start = i + 1;
        break;
      }
    }
    f = head.substr(start);
  }
  std::string_view file = at.file_name();
  if (auto p = file.rfind('/'); p != std::string_view::npos) file.remove_prefix(p + 1);
  std::string out(f.empty() ? std::string_view("<unknown>") : f);
  out += " (";
  out += file;
  out += ':';
  out += std::to_string(at.line());
  out += ')';
  return out;
}

}  // namespace

ThreadMarker& thread_marker() noexcept { return tl_marker; }

bool worker_has_ready_tasks() noexcept {
  return tl_marker.role == ThreadRole::Worker && tl_marker.rt &&
         tl_marker.rt->ready_len.load(std::memory_order_relaxed) != 0;
}

namespace {
// One thread runs the context (a one-worker or current-thread runtime): Asio then wakes no other.
int concurrency_hint(const RuntimeOptions& o, RuntimeKind k) {
  return k == RuntimeKind::CurrentThread || o.worker_threads == 1 ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT;
}
}  // namespace

RuntimeInner::RuntimeInner(RuntimeOptions o, RuntimeKind k)
    : opts(std::move(o)), kind(k), io(concurrency_hint(opts, k)) {
  work.emplace(asio::make_work_guard(io));
  if (kind == RuntimeKind::MultiThread) max_pumps = opts.worker_threads == 0 ? default_workers() : opts.worker_threads;
}

RuntimeInner::~RuntimeInner() {
  // Every thread in its loop holds the runtime: what is left has left its loop, the thread that
  // lets go of the runtime's last hold among them.
  join_pool_threads(std::move(pool_done));
}

void RuntimeInner::start_workers() {
  make_error_categories();  // before any thread can meet them (a no-op once they exist)
  if (kind != RuntimeKind::MultiThread) return;
  const std::size_t n = max_pumps;
  auto self = shared_from_this();
  register_live_runtime(self);
  for (std::size_t i = 0; i < n; ++i) {
    std::string nm = opts.worker_name ? opts.worker_name(i) : opts.name;
    {
      std::lock_guard lk(mu);
      ++drivers;
      ++workers_running;
    }
    try {
      std::thread([self, nm] {
        set_current_thread_name(nm);
        MarkerScope ms(ThreadMarker{self.get(), self->kind, ThreadRole::Worker});
        for (;;) {
          try {
            self->io.run();
            break;
          } catch (...) {
            // A handler never throws; keep serving if one did.
          }
        }
        if (process_exiting()) park_worker(*self);
        runtime_thread_ends_soon();
        {
          std::lock_guard lk(self->mu);
          --self->workers_running;
        }
        self->driver_exit();
      }).detach();
    } catch (...) {
      {
        std::lock_guard lk(mu);
        --workers_running;
      }
      driver_exit();
      throw;
    }
  }
}

namespace {
// Tasks one pump runs before it lets the handlers queued behind it (I/O, timers) go first.
constexpr int kPumpBatch = 64;
// A pump that took a task this recently is taken to be draining the queue: tasks queued now wait
// for it rather than for another thread woken for them. A task that runs this long gets a helper
// for the tasks queued behind it once it is done.
constexpr std::int64_t kDrainingNs = 50'000;
// A task woken by the task this worker runs waits for this worker, which usually takes it at
// once (the waker sends and then waits itself); should the waker go on running, another worker
// is woken after this. One watch covers many such wakes: it is armed only when none is, and at
// its end looks at the task still waiting, if any, so that a stream each of whose messages wakes
// a second task this way costs no timer wake-up per message.
constexpr std::chrono::microseconds kWakerGoesOnAfter{1000};
constexpr std::int64_t kWakerGoesOnNs = std::chrono::nanoseconds(kWakerGoesOnAfter).count();
// A pump that has emptied the queue looks for new tasks this long before its thread goes back to
// sleep, when the runtime is "hot": its last wake-up came this soon after a pump had gone idle
// (a caller that sends again as soon as it has the answer), so that the next task finds a thread
// awake instead of waking one; waking a thread that has slept a while costs about this much on
// a virtual machine's idle CPU. A spin that finds nothing makes the runtime cold again, and at most
// one pump spins: slower streams and an idle runtime never spin. A runtime of one worker never
// does (its I/O handlers would wait behind the spin).
constexpr std::int64_t kIdleSpinNs = 50'000;
// The runtime whose task this worker thread is running (inside pump).
thread_local RuntimeInner* tl_pumping = nullptr;

std::int64_t steady_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void RuntimeInner::schedule(std::shared_ptr<TaskCore> core) noexcept {
  ReadyEntry e{std::move(core), nullptr};
  schedule_batch(&e, 1);
}

void RuntimeInner::schedule_batch(ReadyEntry* es, std::size_t n) noexcept {
  std::size_t queued = 0;
  bool post = false;
  {
    std::lock_guard lk(qmu);
    try {
      for (; queued < n; ++queued) ready.push_back(std::move(es[queued].core));  // untouched when it throws
    } catch (...) {
      // No room in the queue: the rest go to Asio one by one, below.
    }
    ready_len.store(ready.size(), std::memory_order_relaxed);
    if (queued > 0 && searching == 0 && pumps < max_pumps) {
      if (tl_pumping == this) {
        // Woken by the task this thread runs: this pump takes it next, no thread is woken.
        if (deferred_at == 0) deferred_at = steady_ns();
        watch_locked(kWakerGoesOnAfter);
      } else {
        const std::int64_t now = steady_ns();
        if (pumps > 0 && now - last_take_at < kDrainingNs) {
          watch_locked();
        } else {
          // A thread is woken: a pump spinning at the last idle moment would have saved it.
          hot = idle_since != 0 && now - idle_since < kIdleSpinNs;
          ++searching;
          ++pumps;
          post = true;
        }
      }
    }
  }
  if (post) post_pump();
  for (std::size_t i = queued; i < n; ++i) asio::post(io, [c = std::move(es[i].core)]() { c->run(); });
}

void RuntimeInner::post_pump() noexcept {
  // The handler lives in `io`, which this object owns: it never outlives `this`.
  asio::post(io, [this] { pump(); });
}

void RuntimeInner::watch_locked(std::chrono::microseconds after) noexcept {
  if (watching) return;
  watching = true;
  // Arming an idle timer only sets the reactor's timer: no thread is woken until it expires.
  stuck_watch.expires_after(after);
  stuck_watch.async_wait([this](const asio::error_code& ec) {
    if (tovi_core::platform::is_aborted(ec)) return;
    bool post = false;
    {
      std::lock_guard lk(qmu);
      watching = false;
      if (ready.empty() || searching > 0 || pumps >= max_pumps) return;  // drained, or a pump is coming
      const std::int64_t now = steady_ns();
      if (deferred_at != 0 && now - deferred_at < kWakerGoesOnNs) {
        // A task waits for the task that woke it, not for long yet: look again when it would have.
        watch_locked(std::chrono::microseconds((kWakerGoesOnNs - (now - deferred_at)) / 1000 + 1));
        return;
      }
      if (now - last_take_at < kDrainingNs) {
        watch_locked();  // still being drained: look again later
        return;
      }
      ++searching;
      ++pumps;
      post = true;
    }
    if (post) post_pump();
  });
}

void RuntimeInner::pump() noexcept {
  std::unique_lock lk(qmu);
  for (int n = 0;; ++n) {
    if (ready.empty() && n > 0 && hot && !spinning && max_pumps > 1) {
      // Still searching, so a task queued meanwhile wakes no thread: this pump takes it.
      spinning = true;
      lk.unlock();
      spin_until([this] { return ready_len.load(std::memory_order_relaxed) != 0; }, kIdleSpinNs);
      lk.lock();
      spinning = false;
      if (ready.empty()) hot = false;
    }
    if (ready.empty()) {
      idle_since = steady_ns();
      --searching;
      --pumps;
      return;
    }
    if (n == kPumpBatch) {
      // Still searching; this thread's queue, so no other thread is woken for it.
      lk.unlock();
      asio::defer(io, [this] { pump(); });
      return;
    }
    std::shared_ptr<TaskCore> c = ready.pop_front();
    ready_len.store(ready.size(), std::memory_order_relaxed);
    deferred_at = 0;  // a pump is back: what the waker woke is taken now
    --searching;
    const std::int64_t took = steady_ns();
    last_take_at = took;
    // The rest wait for this pump, unless this task turns out long (see below and watch_locked).
    if (!ready.empty() && searching == 0 && pumps < max_pumps) watch_locked();
    lk.unlock();
    tl_pumping = this;
    c->run();
    tl_pumping = nullptr;
    c.reset();
    const bool long_task = steady_ns() - took >= kDrainingNs;
    lk.lock();
    ++searching;
    // A long task may well be followed by more: a helper takes what is queued beside this pump.
    if (long_task && ready.size() > 1 && searching == 1 && pumps < max_pumps) {
      ++searching;
      ++pumps;
      lk.unlock();
      post_pump();
      lk.lock();
    }
  }
}

void RuntimeInner::clear_ready() noexcept {
  TaskRing gone;
  {
    std::lock_guard lk(qmu);
    gone.swap(ready);
    ready_len.store(0, std::memory_order_relaxed);
  }
}

void RuntimeInner::task_done(TaskCore* core) noexcept {
  std::shared_ptr<TaskCore> keep;
  {
    std::lock_guard lk(mu);
    if (!core->registered) return;
    core->registered = false;
    if (core->reg_prev) core->reg_prev->reg_next = core->reg_next; else reg_head = core->reg_next;
    if (core->reg_next) core->reg_next->reg_prev = core->reg_prev;
    core->reg_prev = core->reg_next = nullptr;
    keep = std::move(core->keep);
  }
}

void RuntimeInner::spawn(std::shared_ptr<TaskCore> core) {
  {
    std::lock_guard lk(mu);
    if (!shut) {
      core->registered = true;
      core->keep = core;
      core->reg_prev = nullptr;
      core->reg_next = reg_head;
      if (reg_head) reg_head->reg_prev = core.get();
      reg_head = core.get();
      schedule(core);
      return;
    }
  }
  core->shutdown_destroy();  // spawned after shutdown: dropped at once
}

void RuntimeInner::join_pool_threads(std::vector<std::thread> threads) noexcept {
  if (threads.empty()) return;  // the usual case, at every spawn
  // At the process's exit the system has ended the other threads already: nothing to wait for.
  const bool ending = platform::process_ending();
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (ending || t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void RuntimeInner::spawn_blocking(std::unique_ptr<BlockingJob> job) {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(pmu);
    if (!pshut) {
      done.swap(pool_done);
      jobs.push_back(std::move(job));
      if (jobs.size() > pidle && pthreads < std::max<std::size_t>(1, opts.max_blocking_threads)) {
        start_pool_thread_locked();
      }
      pcv.notify_one();
    }
  }
  join_pool_threads(std::move(done));
  if (job) job->cancel();  // shut down: never runs
}

void RuntimeInner::start_pool_thread_locked() {
  auto self = shared_from_this();
  const auto me = pool.emplace(pool.end());
  try {
    // Started under pmu, which the thread takes first: its entry is complete before it looks.
    me->thread = std::thread([self, me] {
      set_current_thread_name(self->opts.name);
      MarkerScope ms(ThreadMarker{self.get(), self->kind, ThreadRole::Blocking});
      std::unique_lock lk(self->pmu);
      // The shutdown takes the entries with the jobs, and no job is queued after it: from then on
      // the jobs are empty and this thread's entry is gone.
      for (;;) {
        if (!self->jobs.empty()) {
          auto j = std::move(self->jobs.front());
          self->jobs.pop_front();
          me->busy = true;
          lk.unlock();
          j->run();
          j.reset();
          lk.lock();
          if (!self->pshut) me->busy = false;
          continue;
        }
        if (self->pshut) break;
        ++self->pidle;
        bool woke = self->pcv.wait_for(lk, self->opts.blocking_keep_alive,
                                       [&] { return !self->jobs.empty() || self->pshut; });
        --self->pidle;
        if (!woke) {
          self->pool_done.push_back(std::move(me->thread));
          self->pool.erase(me);
          break;
        }
      }
      runtime_thread_ends_soon();
      --self->pthreads;
      lk.unlock();
    });
    ++pthreads;
  } catch (...) {
    pool.erase(me);  // the queued job waits for another thread
  }
}

bool RuntimeInner::driver_enter() {
  std::lock_guard lk(mu);
  if (shut) return false;
  ++drivers;
  return true;
}

void RuntimeInner::driver_exit() {
  bool last = false, idle = false;
  auto self = shared_from_this();
  {
    std::lock_guard lk(mu);
    --drivers;
    if (shut && drivers == 0 && !cleaned) {
      cleaned = true;
      last = true;
    }
    idle = !shut && draining && drivers == 0;
  }
  if (idle) shutdown();  // drained: no driver is left, so this cleans up at once
  if (last) cleanup();
  std::lock_guard lk(mu);
  cv.notify_all();
}

void RuntimeInner::shutdown() noexcept {
  bool now = false;
  {
    std::lock_guard lk(mu);
    if (shut) return;
    shut = true;
    work.reset();
    if (drivers == 0) {
      cleaned = true;
      now = true;
    }
  }
  io.stop();
  std::deque<std::unique_ptr<BlockingJob>> pending;
  std::vector<std::thread> idle;
  {
    std::lock_guard lk(pmu);
    pshut = true;
    pending.swap(jobs);
    idle.swap(pool_done);
    for (auto& t : pool) {
      // One running a job (perhaps this very thread) ends when its job does.
      if (t.busy) {
        t.thread.detach();
      } else {
        idle.push_back(std::move(t.thread));
      }
    }
    pool.clear();
    pcv.notify_all();
  }
  for (auto& j : pending) j->cancel();
  pending.clear();
  join_pool_threads(std::move(idle));
  if (now) cleanup();
}

void RuntimeInner::cleanup() noexcept {
  std::vector<std::shared_ptr<TaskCore>> all;
  {
    std::lock_guard lk(mu);
    for (TaskCore* c = reg_head; c;) {
      TaskCore* n = c->reg_next;
      c->registered = false;
      c->reg_prev = c->reg_next = nullptr;
      all.push_back(std::move(c->keep));
      c = n;
    }
    reg_head = nullptr;
  }
  for (auto& c : all) c->shutdown_destroy();
  all.clear();
  clear_ready();
  {
    std::lock_guard lk(qmu);
    stuck_watch.cancel();
  }
  {
    std::lock_guard lk(tmu);
    timers_shut = true;
    for (auto& tw : timer_heap) {
      std::lock_guard lk2(tw->mu);
      tw->shutdown = true;
      tw->dead = true;
      if (Waiter* w = tw->waiter) {
        tw->waiter = nullptr;
        w->queued = false;
        wake(w);
      }
    }
    timer_heap.clear();
    timers_dead = 0;
    timer_armed.reset();
    timer_driver.cancel();
  }
  std::lock_guard lk(mu);
  cleanup_done = true;
  cv.notify_all();
}

void RuntimeInner::begin_drain() {
  std::lock_guard lk(mu);
  if (shut) return;
  draining = true;
  work.reset();  // the workers' run() returns once nothing is left in flight
}

bool RuntimeInner::wait_stopped(std::chrono::milliseconds d) {
  std::unique_lock lk(mu);
  bool stopped = false;
  // Once the exit has parked every worker nothing of the runtime runs any more, and its workers
  // never leave: there is nothing left to wait for (each park wakes this wait).
  cv.wait_for(lk, d, [&] {
    stopped = cleanup_done && drivers == 0;
    return stopped || (process_exiting() && workers_running > 0 && workers_parked >= workers_running);
  });
  return stopped;
}

namespace {
// Heap order: the earliest deadline on top, ties in arrival order.
bool later(const std::shared_ptr<TimerWait>& a, const std::shared_ptr<TimerWait>& b) noexcept {
  return a->deadline != b->deadline ? a->deadline > b->deadline : a->seq > b->seq;
}
}  // namespace

std::shared_ptr<TimerWait> RuntimeInner::add_timer(Instant deadline) {
  std::lock_guard lk(tmu);
  auto tw = std::make_shared<TimerWait>(this, deadline, timer_seq++);
  if (timers_shut) {
    tw->shutdown = true;
    tw->dead = true;
    return tw;
  }
  // Given-up sleeps wait for their deadline in the heap; when they are most of it, drop them.
  if (timers_dead > 256 && timers_dead * 2 > timer_heap.size()) {
    std::erase_if(timer_heap, [](const std::shared_ptr<TimerWait>& t) {
      std::lock_guard lk2(t->mu);
      return t->dead;
    });
    std::make_heap(timer_heap.begin(), timer_heap.end(), later);
    timers_dead = 0;
  }
  timer_heap.push_back(tw);
  std::push_heap(timer_heap.begin(), timer_heap.end(), later);
  if (!timer_armed || deadline < *timer_armed) arm_timer_driver_locked(deadline);
  return tw;
}

void RuntimeInner::drop_timer(TimerWait* tw) noexcept {
  bool counted = false;
  {
    std::lock_guard lk(tw->mu);
    if (!tw->dead) {
      tw->dead = true;
      counted = true;
    }
  }
  if (!counted) return;
  std::lock_guard lk(tmu);
  if (!timers_shut) ++timers_dead;
}

void RuntimeInner::arm_timer_driver_locked(Instant at) {
  timer_armed = at;
  // Re-arming cancels the wait in flight; its handler sees operation_aborted and does nothing.
  timer_driver.expires_at(at);
  timer_driver.async_wait([this](const asio::error_code& ec) {
    if (tovi_core::platform::is_aborted(ec)) return;
    fire_timers();
  });
}

void RuntimeInner::fire_timers() noexcept {
  std::lock_guard lk(tmu);
  if (timers_shut) return;
  timer_armed.reset();
  const Instant now = Clock::now();
  while (!timer_heap.empty() && timer_heap.front()->deadline <= now) {
    std::pop_heap(timer_heap.begin(), timer_heap.end(), later);
    std::shared_ptr<TimerWait> tw = std::move(timer_heap.back());
    timer_heap.pop_back();
    std::lock_guard lk2(tw->mu);
    if (tw->dead) {
      if (timers_dead > 0) --timers_dead;
      continue;
    }
    tw->dead = true;
    if (Waiter* w = tw->waiter) {
      tw->waiter = nullptr;
      w->queued = false;
      wake(w);
    }
  }
  if (!timer_heap.empty()) arm_timer_driver_locked(timer_heap.front()->deadline);
}

Scheduler* scheduler_of(RuntimeInner* rt) noexcept { return rt; }

void spawn_core(RuntimeInner* rt, std::shared_ptr<TaskCore> core) {
  if (!rt) throw std::logic_error("tovi_core::rt: spawn on an empty Handle");
  rt->spawn(std::move(core));
}

void spawn_blocking_job(RuntimeInner* rt, std::unique_ptr<BlockingJob> job) {
  if (!rt) throw std::logic_error("tovi_core::rt: spawn_blocking on an empty Handle");
  rt->spawn_blocking(std::move(job));
}

namespace {
// A blocking call's task and driver left by the exiting thread, held until the process ends.
void keep_until_the_end(std::shared_ptr<TaskCore> core, std::shared_ptr<LocalDriver> d) noexcept {
  static std::mutex* mu = new std::mutex;
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  try {
    std::lock_guard lk(*mu);
    kept->push_back(std::move(core));
    kept->push_back(std::move(d));
  } catch (...) {
    // Out of memory: the copies below are leaked instead.
    new std::shared_ptr<TaskCore>(std::move(core));
    new std::shared_ptr<LocalDriver>(std::move(d));
  }
}

const std::string& needs_name(RuntimeInner* needs, RuntimeInner* rt) noexcept {
  return (needs != nullptr ? needs : rt)->opts.name;
}
}  // namespace

RuntimeInner* timer_runtime_for_block_on() noexcept {
  // A current-thread runtime's timers run only inside its own block_on: use the fallback then.
  if (tl_marker.rt && tl_marker.kind == RuntimeKind::MultiThread) return tl_marker.rt;
  return fallback_handle().inner();
}

void drive(const std::shared_ptr<TaskCore>& core, RuntimeInner* rt, RuntimeInner* needs,
           const SourceLocation& caller) {
  if (!rt) throw std::logic_error("tovi_core::rt: block_on on an empty Handle");
  ThreadMarker m = tl_marker;
  // A worker that waits for its own runtime may be the very thread that work needs.
  if (m.role == ThreadRole::Worker && m.rt && m.rt == needs) {
    core->shutdown_destroy();
    throw BlockOnWorkerError(caller_text(caller) + ": blocking call on a worker thread of runtime \"" + m.rt->opts.name +
                             "\", which has to finish the work itself; await it there, or call from another thread");
  }
  // Inside a current-thread runtime's block_on this thread *is* the runtime: waiting here would stop it.
  if (m.rt && m.kind == RuntimeKind::CurrentThread && m.role == ThreadRole::BlockOn)
    throw std::logic_error("tovi_core::rt: cannot block inside a current-thread runtime");
  auto keep_rt = rt->shared_from_this();
  if (rt->kind == RuntimeKind::CurrentThread) {
    if (!rt->driver_enter()) {
      core->shutdown_destroy();
      return;
    }
    core->set_scheduler(rt);
    {
      MarkerScope ms(ThreadMarker{rt, RuntimeKind::CurrentThread, ThreadRole::BlockOn});
      rt->schedule(core);
      while (!core->is_finished()) {
        std::size_t n = 0;
        try {
          n = rt->io.run_one();
        } catch (...) {
          n = 1;
        }
        if (n == 0 && !core->is_finished()) {  // stopped under us
          core->shutdown_destroy();
          break;
        }
      }
    }
    rt->driver_exit();
    return;
  }
  auto d = std::make_shared<LocalDriver>();
  core->set_scheduler(d.get());
  MarkerScope ms(m.rt ? m : ThreadMarker{rt, rt->kind, ThreadRole::BlockOn});
  core->run();
  std::optional<std::chrono::steady_clock::time_point> exit_bound;
  while (!core->is_finished()) {
    // On the exiting thread after the stop at exit (a host's atexit handler that runs after the
    // library's): the parked workers do nothing of the work any more, other threads may.
    if (tl_exits && process_exiting()) {
      if (!exit_bound) exit_bound = std::chrono::steady_clock::now() + kExitWait;
      if (!d->wait_until(*exit_bound)) {
        // Left suspended, never resumed nor destroyed: whatever still points at the task (a
        // waiter in a channel, a timer) stays valid until the process ends.
        keep_until_the_end(core, d);
        throw ProcessExitingError(caller_text(caller) + ": the process is exiting: runtime \"" + needs_name(needs, rt) +
                                  "\" stopped at its exit, and the work did not end within " +
                                  std::to_string(kExitWait.count()) + " ms");
      }
    } else {
      d->wait();
    }
    core->run();
  }
}

}  // namespace detail

std::string JoinError::to_string() const {
  if (kind_ == Kind::Cancelled) return "task " + std::to_string(id_) + " was cancelled";
  std::string q = "\"";
  for (char c : msg_) {
    switch (c) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\t': q += "\\t"; break;
      default: q += c;
    }
  }
  q += '"';
  return "task " + std::to_string(id_) + " panicked with message " + q;
}

Handle Handle::current() {
  auto h = try_current();
  if (!h) throw std::logic_error("tovi_core::rt: no runtime on this thread");
  return *h;
}

std::optional<Handle> Handle::try_current() {
  if (!detail::tl_marker.rt) return std::nullopt;
  return Handle(detail::tl_marker.rt->shared_from_this());
}

EnterGuard Handle::enter() const { return EnterGuard(*this); }
bool Handle::is_worker_thread() const noexcept {
  return inner_ && detail::tl_marker.rt == inner_.get() && detail::tl_marker.role == detail::ThreadRole::Worker;
}
RuntimeKind Handle::kind() const { return inner_->kind; }
asio::io_context& Handle::io_context() const {
  if (!inner_) throw std::logic_error("tovi_core::rt: io_context on an empty Handle");
  return inner_->io;
}
const std::string& Handle::name() const { return inner_->opts.name; }
bool Handle::is_shut_down() const {
  std::lock_guard lk(inner_->mu);
  return inner_->shut;
}

EnterGuard::EnterGuard(Handle h) : h_(std::move(h)), prev_(detail::tl_marker) {
  if (!h_) throw std::logic_error("tovi_core::rt: enter on an empty Handle");
  detail::tl_marker = detail::ThreadMarker{h_.inner(), h_.kind(), detail::ThreadRole::Entered};
}
EnterGuard::~EnterGuard() { detail::tl_marker = prev_; }

WorkerGuard::WorkerGuard(Handle h) : h_(std::move(h)), prev_(detail::tl_marker) {
  if (!h_) throw std::logic_error("tovi_core::rt: a worker guard on an empty Handle");
  detail::tl_marker = detail::ThreadMarker{h_.inner(), h_.kind(), detail::ThreadRole::Worker};
}
WorkerGuard::~WorkerGuard() { detail::tl_marker = prev_; }

Runtime Runtime::multi_thread(std::string name, std::size_t worker_threads) {
  RuntimeOptions o;
  o.name = std::move(name);
  o.worker_threads = worker_threads;
  return multi_thread(std::move(o));
}

Runtime Runtime::multi_thread(RuntimeOptions options) {
  auto inner = std::make_shared<detail::RuntimeInner>(std::move(options), RuntimeKind::MultiThread);
  try {
    inner->start_workers();
  } catch (...) {
    inner->shutdown();  // the workers already started leave on their own
    throw;
  }
  return Runtime(std::move(inner));
}

Runtime Runtime::current_thread(std::string name) {
  RuntimeOptions o;
  o.name = std::move(name);
  return Runtime(std::make_shared<detail::RuntimeInner>(std::move(o), RuntimeKind::CurrentThread));
}

Runtime& Runtime::operator=(Runtime&& o) noexcept {
  if (this != &o) {
    shutdown_background();
    inner_ = std::move(o.inner_);
  }
  return *this;
}

Runtime::~Runtime() { shutdown_background(); }

void Runtime::shutdown_background() noexcept {
  if (inner_) std::exchange(inner_, nullptr)->shutdown();
}

bool Runtime::shutdown_timeout(std::chrono::milliseconds d) {
  if (!inner_) return true;
  auto inner = std::exchange(inner_, nullptr);
  inner->shutdown();
  if (detail::tl_marker.rt == inner.get()) return false;
  return inner->wait_stopped(d);
}

bool Runtime::shutdown_when_idle(std::chrono::milliseconds d) {
  if (!inner_) return true;
  auto inner = std::exchange(inner_, nullptr);
  if (inner->kind != RuntimeKind::MultiThread) {
    inner->shutdown();
    return true;
  }
  inner->begin_drain();
  if (detail::tl_marker.rt == inner.get()) return false;  // the workers finish by themselves
  const bool idle = inner->wait_stopped(d);
  inner->shutdown();
  return idle;
}

Handle fallback_handle() {
  static Runtime* rt = new Runtime(Runtime::multi_thread("tovi-rt-fallback", 2));  // never shut down
  return rt->handle();
}

bool in_runtime() noexcept { return detail::tl_marker.rt != nullptr; }
std::optional<RuntimeKind> current_kind() noexcept {
  if (!detail::tl_marker.rt) return std::nullopt;
  return detail::tl_marker.kind;
}
bool on_worker_thread() noexcept { return detail::tl_marker.role == detail::ThreadRole::Worker; }
std::string_view current_thread_name() noexcept { return platform::current_thread_name(); }

void set_current_thread_name(const std::string& name) { platform::set_current_thread_name(name); }

}  // namespace tovi_core::rt
