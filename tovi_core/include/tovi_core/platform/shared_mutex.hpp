#pragma once
// A reader-writer lock with std::shared_mutex's members (lock, try_lock, unlock, lock_shared,
// try_lock_shared, unlock_shared), for std::unique_lock, std::shared_lock and std::lock_guard:
//
//   mutable platform::SharedMutex mu_;
//   std::shared_lock read(mu_);    // readers side by side
//   std::unique_lock write(mu_);   // one writer
//
// Use it instead of std::shared_mutex. On Windows the toolchain's std::shared_mutex is a lock
// of its threading library, set up at first use with two kernel semaphores, and its destructor
// is empty (the C++ runtime takes a lock made by the static initializer to need no destroying),
// so every such lock ever taken left its handles open for the rest of the process: a few with
// each connection a host made. This one is the system's slim reader-writer lock there, which
// holds no kernel object and needs no destroying; elsewhere it is std::shared_mutex.

#include <shared_mutex>  // std::shared_lock, and the type itself off Windows

#ifdef _WIN32

namespace tovi_core::platform {

class SharedMutex {
 public:
  constexpr SharedMutex() noexcept = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() noexcept;
  bool try_lock() noexcept;
  void unlock() noexcept;

  void lock_shared() noexcept;
  bool try_lock_shared() noexcept;
  void unlock_shared() noexcept;

 private:
  void* word_ = nullptr;  // an SRWLOCK: one pointer, all zero when unlocked
};

}  // namespace tovi_core::platform

#else

namespace tovi_core::platform {
using SharedMutex = std::shared_mutex;
}  // namespace tovi_core::platform

#endif
