#include "tovi_caliber/api/ik_pool.hpp"

#include <tovi_core/platform/thread.hpp>

namespace tovi_caliber::api {

IkPool::IkPool(std::size_t threads, const std::string& name_prefix) {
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
  work_cv_.notify_all();
  // Workers are idle between calls (parallel_for waits for its tasks), so joining is immediate.
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
}

void IkPool::run(std::size_t /*index*/, std::string name) {
  tovi_core::platform::set_current_thread_name(name);
  std::size_t seen = 0;
  std::unique_lock<std::mutex> lk(mu_);
  ++named_;
  done_cv_.notify_all();
  while (true) {
    work_cv_.wait(lk, [&] { return stop_ || (generation_ != seen && next_ < count_); });
    if (stop_) return;
    while (next_ < count_) {
      const std::size_t i = next_++;
      const auto* task = task_;
      lk.unlock();
      std::exception_ptr err;
      try {
        (*task)(i);
      } catch (...) {
        err = std::current_exception();
      }
      lk.lock();
      if (err) errors_[i] = err;
      if (--remaining_ == 0) done_cv_.notify_all();
    }
    seen = generation_;
  }
}

void IkPool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& task) {
  if (n == 0) return;
  std::unique_lock<std::mutex> lk(mu_);
  task_ = &task;
  count_ = n;
  next_ = 0;
  remaining_ = n;
  errors_.assign(n, nullptr);
  ++generation_;
  work_cv_.notify_all();
  // The caller takes tasks too, so a map never waits on a worker that is slow to wake.
  while (next_ < count_) {
    const std::size_t i = next_++;
    lk.unlock();
    std::exception_ptr err;
    try {
      task(i);
    } catch (...) {
      err = std::current_exception();
    }
    lk.lock();
    if (err) errors_[i] = err;
    --remaining_;
  }
  done_cv_.wait(lk, [&] { return remaining_ == 0; });
  task_ = nullptr;
  count_ = 0;
  for (auto& e : errors_) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace tovi_caliber::api
