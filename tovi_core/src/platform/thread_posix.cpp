#include "tovi_core/platform/thread.hpp"

#include <pthread.h>
#include <time.h>

#include "thread_detail.hpp"

namespace tovi_core::platform {

void detail::set_os_thread_name(const std::string& name) {
  // Failure (only possible for over-long names, which we never pass) leaves the old OS name.
  (void)::pthread_setname_np(::pthread_self(), name.c_str());
}

std::string os_thread_name() {
  char buf[64] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return std::string(buf);
}

std::int64_t current_thread_cpu_ns() {
  timespec ts{};
  // Cannot fail for the calling thread's own clock.
  (void)::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace tovi_core::platform
