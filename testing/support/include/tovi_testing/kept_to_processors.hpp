#pragma once
// Linux: the calling thread kept to the first n processors of the set it may run on, for as long
// as the object lives (its own set again at the end). ok() is false where it cannot be: fewer
// processors than n, or the system refuses.
//
//   tovi_testing::KeptToProcessors kept(2);
//   if (kept.ok()) ...   // this thread, and the threads it starts now, run on 2 processors

#if defined(__linux__)
#include <sched.h>

namespace tovi_testing {

// The processors the calling thread may run on (0 when the system does not say).
inline int processors_of_this_thread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

class KeptToProcessors {
 public:
  explicit KeptToProcessors(int n) {
    CPU_ZERO(&old_);
    ok_ = ::sched_getaffinity(0, sizeof old_, &old_) == 0 && CPU_COUNT(&old_) >= n;
    if (!ok_) return;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int c = 0, kept = 0; c < CPU_SETSIZE && kept < n; ++c) {
      if (CPU_ISSET(c, &old_)) {
        CPU_SET(c, &some);
        ++kept;
      }
    }
    ok_ = ::sched_setaffinity(0, sizeof some, &some) == 0;
  }
  ~KeptToProcessors() {
    if (ok_) (void)::sched_setaffinity(0, sizeof old_, &old_);
  }
  KeptToProcessors(const KeptToProcessors&) = delete;
  KeptToProcessors& operator=(const KeptToProcessors&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t old_;
  bool ok_ = false;
};

}  // namespace tovi_testing
#endif
