#pragma once
// What a Zenoh handler received, for a test thread to wait on.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace zenoh_test {

template <class T>
class Inbox {
 public:
  void push(T v) {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  bool wait_for_count(size_t n, std::chrono::milliseconds t = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return items_.size() >= n; });
  }
  std::vector<T> items() {
    std::lock_guard lk(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

}  // namespace zenoh_test
