// A small data-parallel pool of named worker threads with an ordered parallel map.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovi_caliber::api {

class IkPool {
 public:
  /// Starts `threads` workers named prefix + index (0-based). Throws std::system_error when a
  /// thread cannot be started (the ones already started are stopped again).
  IkPool(std::size_t threads, const std::string& name_prefix);
  ~IkPool();
  IkPool(const IkPool&) = delete;
  IkPool& operator=(const IkPool&) = delete;

  std::size_t size() const { return workers_.size(); }
  /// Runs task(i) for i in 0..n-1 on the workers (the calling thread takes tasks as well) and
  /// returns when all are done. An exception thrown by a task is rethrown here (the first by index).
  void parallel_for(std::size_t n, const std::function<void(std::size_t)>& task);

 private:
  void run(std::size_t index, std::string name);
  void stop_all();

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::size_t remaining_ = 0;
  std::size_t generation_ = 0;
  bool stop_ = false;
  std::size_t named_ = 0;  // workers that have set their name
  std::vector<std::exception_ptr> errors_;
  std::vector<std::thread> workers_;
};

}  // namespace tovi_caliber::api
