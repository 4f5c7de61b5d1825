#pragma once
// A small bounded multi-producer queue for the library's dedicated writer
// threads (device log files, error-code history): producers offer without
// waiting, the one consumer blocks until an item arrives or the queue closes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace tovi_sdk::log {

enum class OfferResult { Queued, Full, Closed };

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  OfferResult try_push(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return OfferResult::Closed;
      if (items_.size() >= capacity_) return OfferResult::Full;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return OfferResult::Queued;
  }

  // Blocks until an item is there; none once the queue is closed and drained.
  std::optional<T> pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // As pop(), waiting at most `d`; `idle` tells that nothing came meanwhile.
  template <class Rep, class Period>
  std::optional<T> pop_for(std::chrono::duration<Rep, Period> d, bool& idle) {
    std::unique_lock lock(mu_);
    idle = !cv_.wait_for(lock, d, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A one-shot acknowledgement a flush request carries: the writer signals it
// once everything before the request is on disk; the requester may stop
// waiting at any time (the object is shared).
class FlushAck {
 public:
  void signal() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  template <class Deadline>
  bool wait_until(Deadline deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace tovi_sdk::log
