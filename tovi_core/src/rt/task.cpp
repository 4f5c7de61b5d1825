// Root-task state machine: scheduling, the ready list, abort and completion.
#include "tovi_core/rt/task.hpp"
#include "tovi_core/rt/select.hpp"

#include <stdexcept>

#include "rt_internal.hpp"
#include "tovi_core/platform/thread.hpp"
#include "tovi_core/platform/thread_exit.hpp"
#include "tovi_core/rt/sync.hpp"

namespace tovi_core::rt::detail {

namespace {
// Relaxed order is enough: ids only need to differ, and no other data is published through this
// counter.
std::atomic<std::uint64_t> g_next_task_id{1};
// The task whose code this thread is running, null outside of one; CoreScope sets it and
// Waiter::arm reads it.
thread_local TaskCore* tl_core = nullptr;
constexpr int kBudget = 128;  // resumptions before a busy task gives its thread back
}  // namespace

TaskCore* current_core() noexcept { return tl_core; }

// Remembers the outer task and restores it at the end, so destroying one core inside another
// task's resumption leaves the outer task current again.
CoreScope::CoreScope(TaskCore* c) noexcept : prev_(tl_core) { tl_core = c; }
CoreScope::~CoreScope() { tl_core = prev_; }

// Ties the waiter to the current task and to the coroutine to resume. The throw comes before
// either field is written, so a failed arm leaves the waiter as it was.
void Waiter::arm(std::coroutine_handle<> h) {
  TaskCore* c = tl_core;
  if (!c) throw std::logic_error("tovi_core::rt: awaited outside of a task (use block_on or spawn)");
  core = c;
  handle = h;
}

namespace {
thread_local ThreadParker* tl_parker = nullptr;  // the thread's reference, given back at its end
}  // namespace

// Makes the thread's parker on first use. The release is registered before tl_parker is set: if
// registration throws, the reference is given back and the slot stays null, so a later call can
// try again.
ThreadParker& this_thread_parker() {
  if (tl_parker == nullptr) {
    auto* p = new ThreadParker;
    try {
      platform::at_thread_exit(
          [](void* q) {
            // A block_on later in the thread's end makes a new one (on Windows the slot is gone
            // already: a later use finds it anew, null).
            if constexpr (platform::kExitCallsSeeThreadLocals) tl_parker = nullptr;
            static_cast<ThreadParker*>(q)->release();
          },
          p);
    } catch (...) {
      p->release();
      throw;
    }
    tl_parker = p;
  }
  return *tl_parker;
}

void ThreadParker::park() noexcept {
  std::uint32_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    // A wake that came before the park is stored in the word, so no sleep is needed.
    if (s == kWoken) return;
    // A failed exchange reloads s, so an unpark landing between the load and the sleep shows up as
    // kWoken on the next turn instead of being slept through.
    if (s == kIdle && !state_.compare_exchange_weak(s, kSleeping, std::memory_order_acquire)) continue;
    platform::wait_on_word(state_, kSleeping);
    s = state_.load(std::memory_order_acquire);
  }
}

// The OS is asked only when the thread sleeps already.
void ThreadParker::unpark() noexcept {
  if (state_.exchange(kWoken, std::memory_order_acq_rel) == kSleeping) platform::wake_one_on_word(state_);
}

// A waiter with a parker stands for a blocked thread and its core is not touched; otherwise it
// joins its task's ready list.
void wake(Waiter* w) noexcept {
  if (w->parker) {
    w->parker->unpark();
    return;
  }
  w->core->make_ready(w);
}
void unready(Waiter* w) noexcept {
  if (w->core) w->core->unready(w);
}

TaskCore::TaskCore(std::coroutine_handle<> root, Scheduler* sched, RuntimeInner* rt) noexcept
    : root_(root), sched_(sched), rt_(rt), id_(g_next_task_id.fetch_add(1, std::memory_order_relaxed)) {}

// Frame destructors run with this core as the current one. root_ is cleared before destroy(), so
// they already see it null.
TaskCore::~TaskCore() {
  if (root_) {
    CoreScope scope(this);
    std::exchange(root_, {}).destroy();
  }
}

// The caller must hold mu_. Links and the ready flag are cleared so the same waiter can be queued
// again.
Waiter* TaskCore::pop_ready() noexcept {
  Waiter* w = rhead_;
  if (!w) return nullptr;
  rhead_ = w->rnext;
  if (rhead_) rhead_->rprev = nullptr; else rtail_ = nullptr;
  w->rnext = w->rprev = nullptr;
  w->ready = false;
  return w;
}

void TaskCore::make_ready(Waiter* w) noexcept {
  bool post = false;
  {
    std::lock_guard lk(mu_);
    if (w->ready) return;
    w->ready = true;
    w->rnext = nullptr;
    w->rprev = rtail_;
    if (rtail_) rtail_->rnext = w; else rhead_ = w;
    rtail_ = w;
    // A task inside run() needs no post: run() checks rhead_ under this same lock before it clears
    // running_, so it finds the new waiter itself.
    if (!scheduled_ && !running_ && !is_finished() && sched_) {
      scheduled_ = true;
      post = true;
    }
  }
  // The caller holds the lock of the primitive this waiter sits in, so the frame (and this core,
  // which owns the frame) is alive here.
  if (post) sched_->schedule(shared_from_this());
}

// Like make_ready, but the caller does the posting. scheduled_ is already true when post is
// filled, so a caller that dropped it would leave the task stuck: later wakes would see it as
// scheduled and post nothing.
void TaskCore::make_ready_deferred(Waiter* w, std::shared_ptr<TaskCore>& post, std::shared_ptr<void>& pin) noexcept {
  {
    std::lock_guard lk(mu_);
    if (w->ready) return;
    w->ready = true;
    w->rnext = nullptr;
    w->rprev = rtail_;
    if (rtail_) rtail_->rnext = w; else rhead_ = w;
    rtail_ = w;
    if (scheduled_ || running_ || is_finished() || !sched_) return;
    scheduled_ = true;
  }
  post = shared_from_this();
  pin = sched_->pin();
}

void TaskCore::schedule_now(std::shared_ptr<TaskCore> self) noexcept {
  if (sched_) sched_->schedule(std::move(self));
}

// Collects a wake for flush(). The added parker reference or the shared core keeps the target
// alive until then, even if the waiter itself is gone.
void WakeBatch::wake(Waiter* w) noexcept {
  Entry e;
  if (w->parker) {
    w->parker->add_ref();
    e.parker = w->parker;
  } else {
    w->core->make_ready_deferred(w, e.core, e.pin);
    // Nothing to post: the waiter was ready already, or the task is scheduled, running, finished
    // or without a scheduler.
    if (!e.core) return;
  }
  if (n_ < kInline) {
    inline_[n_++] = std::move(e);
    return;
  }
  if (more_n_ == more_cap_) {
    int cap = more_cap_ ? more_cap_ * 2 : 32;
    std::unique_ptr<Entry[]> grown;
    try {
      grown.reset(new Entry[static_cast<std::size_t>(cap)]);
    } catch (...) {
      // No room: wake now (the lock is still held, which is safe).
      if (e.parker) {
        e.parker->unpark();
        e.parker->release();
        return;
      }
      // The pointer is read first because e.core is moved into the call, whose parameter then
      // keeps the task alive.
      TaskCore* c = e.core.get();
      c->schedule_now(std::move(e.core));
      return;
    }
    for (int i = 0; i < more_n_; ++i) grown[i] = std::move(more_[i]);
    more_ = std::move(grown);
    more_cap_ = cap;
  }
  more_[more_n_++] = std::move(e);
}

void Scheduler::schedule_batch(ReadyEntry* es, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) schedule(std::move(es[i].core));
}

namespace {
// Hands each run of entries of one scheduler over in one call; unparks the parked threads.
void schedule_runs(ReadyEntry* es, int n) noexcept {
  // For the entries parker, A, A, B (two tasks of scheduler A, one of B) this unparks once, then
  // hands over a batch of two and a batch of one.
  for (int i = 0; i < n;) {
    if (ThreadParker* p = std::exchange(es[i].parker, nullptr)) {
      p->unpark();
      p->release();
      ++i;
      continue;
    }
    Scheduler* s = es[i].core->scheduler();
    int j = i + 1;
    while (j < n && !es[j].parker && es[j].core->scheduler() == s) ++j;
    s->schedule_batch(es + i, static_cast<std::size_t>(j - i));
    for (int k = i; k < j; ++k) {
      es[k].core.reset();
      es[k].pin.reset();
    }
    i = j;
  }
}
}  // namespace

// Inline entries go first because they were filled first, which keeps the order of the wakes. The
// counts drop to zero but more_ keeps its capacity for reuse.
void WakeBatch::flush() noexcept {
  schedule_runs(inline_, n_);
  n_ = 0;
  schedule_runs(more_.get(), more_n_);
  more_n_ = 0;
}

// Unlinks from any position in constant time. A waiter must leave the list before its memory goes,
// or pop_ready would follow a dead pointer.
void TaskCore::unready(Waiter* w) noexcept {
  std::lock_guard lk(mu_);
  if (!w->ready) return;
  if (w->rprev) w->rprev->rnext = w->rnext; else rhead_ = w->rnext;
  if (w->rnext) w->rnext->rprev = w->rprev; else rtail_ = w->rprev;
  w->rnext = w->rprev = nullptr;
  w->ready = false;
}

// The flag is set before the waiter is queued, so run() finds both and reposts the task instead of
// resuming it at once.
void TaskCore::yield(Waiter* w) noexcept {
  {
    std::lock_guard lk(mu_);
    yield_requested_ = true;
  }
  make_ready(w);
}

// Only records the request; run() destroys the frame. An idle task is posted so that this happens
// soon, a running one notices after its current resumption. Repeated calls do nothing.
void TaskCore::abort() noexcept {
  bool post = false;
  {
    std::lock_guard lk(mu_);
    if (is_finished() || abort_requested_) return;
    abort_requested_ = true;
    if (!scheduled_ && !running_ && sched_) {
      scheduled_ = true;
      post = true;
    }
  }
  if (post) sched_->schedule(shared_from_this());
}

// Resumes ready waiters until none is left, the task ends, or the budget is spent. mu_ is released
// around resumptions and finishing, since those can call back into methods that lock it.
void TaskCore::run() noexcept {
  auto self = shared_from_this();
  CoreScope scope(this);
  std::unique_lock lk(mu_);
  scheduled_ = false;
  if (running_) return;  // a stale post while someone else drives it
  running_ = true;
  int budget = kBudget;
  for (;;) {
    if (is_finished()) break;
    // Checked before choosing a handle, so no waiter is resumed once the request is seen. The next
    // turn finds the task finished and leaves the loop.
    if (abort_requested_) {
      lk.unlock();
      finish_root_cancelled();
      lk.lock();
      continue;
    }
    std::coroutine_handle<> h;
    if (!started_) {
      started_ = true;
      h = root_;
    } else {
      if (!rhead_) break;
      // Tested only when a waiter is ready, so an idle task is not reposted. Setting scheduled_
      // and clearing running_ under one lock keeps a concurrent make_ready from posting it twice.
      if (budget <= 0 || yield_requested_) {
        yield_requested_ = false;
        scheduled_ = true;
        running_ = false;
        lk.unlock();
        if (sched_) sched_->schedule(self);
        return;
      }
      h = pop_ready()->handle;
    }
    --budget;
    lk.unlock();
    h.resume();
    if (root_.done()) finish_root_ok();
    lk.lock();
  }
  running_ = false;
}

// The result is taken out before the frame holding it is destroyed. An outcome set earlier, such
// as Panicked, is kept; only Pending becomes Ok.
void TaskCore::finish_root_ok() noexcept {
  take_result(root_);
  std::exchange(root_, {}).destroy();
  if (outcome_ == Outcome::Pending) outcome_ = Outcome::Ok;
  finish(outcome_);
}

void TaskCore::finish_root_cancelled() noexcept {
  if (root_) std::exchange(root_, {}).destroy();
  finish(Outcome::Cancelled);
}

// Rethrows the exception to reach its text. Copying that text may itself throw, which is swallowed
// here because the function is noexcept; panic_ is stored already.
void TaskCore::set_panic(std::exception_ptr e) noexcept {
  outcome_ = Outcome::Panicked;
  panic_ = e;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    try { panic_msg_ = ex.what(); } catch (...) {}
  } catch (...) {
    try { panic_msg_ = "unknown exception"; } catch (...) {}
  }
}

void TaskCore::finish(Outcome o) noexcept {
  outcome_ = o;
  {
    std::lock_guard lk(mu_);
    rhead_ = rtail_ = nullptr;
  }
  {
    // finished_ changes under join_mu_, so add_join_waiter either queues before wake_all or sees
    // the end and returns false; no joiner is left waiting.
    std::lock_guard lk(join_mu_);
    finished_.store(true, std::memory_order_release);
    wake_all(joiners_);
  }
  if (done_notify) done_notify->notify_one();
  if (sched_) sched_->task_done(this);
}

bool TaskCore::add_join_waiter(Waiter* w) {
  std::lock_guard lk(join_mu_);
  if (is_finished()) return false;
  joiners_.push_back(w);
  return true;
}

void TaskCore::remove_join_waiter(Waiter* w) noexcept {
  std::lock_guard lk(join_mu_);
  joiners_.remove(w);
}

// Destroys an idle task on the calling thread. A running one only gets an abort request, as its
// frame cannot be destroyed under the thread executing it.
void TaskCore::shutdown_destroy() noexcept {
  {
    std::lock_guard lk(mu_);
    if (is_finished()) return;
    if (running_) {
      abort_requested_ = true;
      return;
    }
    // Claims the task, so a run() posted earlier returns at its running_ check.
    running_ = true;
  }
  {
    CoreScope scope(this);
    if (root_) finish_root_cancelled();
    else finish(Outcome::Cancelled);
  }
  std::lock_guard lk(mu_);
  running_ = false;
}

// Claims the task for work driven from outside run(). On false it was aborted or finished, and the
// work must not start.
bool TaskCore::begin_external() noexcept {
  std::lock_guard lk(mu_);
  if (abort_requested_ || is_finished()) return false;
  running_ = true;
  return true;
}

void TaskCore::finish_external(std::exception_ptr panic) noexcept {
  if (panic) set_panic(panic);
  finish(panic ? Outcome::Panicked : Outcome::Ok);
}

void TaskCore::cancel_external() noexcept {
  {
    std::lock_guard lk(mu_);
    if (is_finished() || running_) return;
    running_ = true;
  }
  finish(Outcome::Cancelled);
}

}  // namespace tovi_core::rt::detail

namespace tovi_core::rt::detail {
// An xorshift step per call, reduced to 0..n-1; n must not be zero. The seed mixes in the address
// of the thread's own state, so threads follow different sequences.
unsigned select_random_start(unsigned n) noexcept {
  thread_local std::uint64_t s = 0x9E3779B97F4A7C15ull ^ reinterpret_cast<std::uintptr_t>(&s);
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return static_cast<unsigned>(s % n);
}
}  // namespace tovi_core::rt::detail
