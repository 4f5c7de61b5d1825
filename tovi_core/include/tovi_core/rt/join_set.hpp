#pragma once
// tovi_core::rt::JoinSet<T>: a set of spawned tasks (or blocking jobs) owned together.
//
// set.spawn(handle, task) / set.spawn(task) (current runtime) / set.spawn_blocking(handle, f)
// `co_await set.join_next()` -> std::optional<Result<T, JoinError>>: the outcome of some finished
//   task, in completion order as far as it can tell; nullopt when the set is empty. An abandoned
//   join_next() takes nothing.
// try_join_next() never waits (nullopt when nothing has finished yet).
// abort_all() aborts every task still in the set (their outcomes stay to be joined).
// Destroying the set aborts every task still in it (it does not wait for them).
// One task at a time uses a JoinSet.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/sync.hpp"
#include "tovi_core/rt/task.hpp"

namespace tovi_core::rt {

template <class T>
class JoinSet {
 public:
  JoinSet() : notify_(std::make_shared<Notify>()) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { abort_all(); }

  JoinHandle<T> spawn(const Handle& h, Task<T> t) {
    auto core = std::make_shared<detail::JoinState<T>>(t.release(), detail::scheduler_of(h.inner()), h.inner());
    core->done_notify = notify_;
    detail::spawn_core(h.inner(), core);
    handles_.emplace_back(core);
    return JoinHandle<T>(std::move(core));
  }
  JoinHandle<T> spawn(Task<T> t) { return spawn(Handle::current(), std::move(t)); }
  template <class F, class = std::enable_if_t<std::is_invocable_v<std::decay_t<F>&>>>
  JoinHandle<T> spawn(const Handle& h, F&& f) {
    return spawn(h, detail::keep_alive(std::decay_t<F>(std::forward<F>(f))));
  }
  template <class F>
  JoinHandle<T> spawn_blocking(const Handle& h, F&& f) {
    auto core = std::make_shared<detail::JoinState<T>>(std::coroutine_handle<>{}, nullptr, h.inner());
    core->done_notify = notify_;
    detail::spawn_blocking_job(h.inner(),
                               std::make_unique<detail::BlockingFn<std::decay_t<F>, T>>(core, std::forward<F>(f)));
    handles_.emplace_back(core);
    return JoinHandle<T>(std::move(core));
  }

  std::size_t len() const noexcept { return handles_.size(); }
  bool empty() const noexcept { return handles_.empty(); }
  void abort_all() noexcept {
    for (auto& c : handles_) c->abort();
  }

  std::optional<Result<T, JoinError>> try_join_next() {
    for (std::size_t i = 0; i < handles_.size(); ++i) {
      if (handles_[i]->is_finished()) {
        auto c = std::move(handles_[i]);
        handles_[i] = std::move(handles_.back());
        handles_.pop_back();
        return c->take();
      }
    }
    return std::nullopt;
  }

  Task<std::optional<Result<T, JoinError>>> join_next() {
    for (;;) {
      if (handles_.empty()) co_return std::nullopt;
      if (auto r = try_join_next()) co_return r;
      co_await notify_->notified();
    }
  }

 private:
  std::shared_ptr<Notify> notify_;
  std::vector<std::shared_ptr<detail::JoinState<T>>> handles_;
};

}  // namespace tovi_core::rt
