#include "tovi_core/platform/thread.hpp"

#include <pthread.h>
#include <time.h>

#include "tovi_core/text.hpp"

namespace tovi_core::platform {

namespace {
thread_local std::string t_name;
constexpr std::size_t kOsNameMax = 15;  // Linux: 16 bytes with the NUL
}  // namespace

std::string_view os_thread_name_part(std::string_view name) {
  const auto nul = name.find('\0');
  if (nul != std::string_view::npos) name = name.substr(0, nul);
  return text::truncate_utf8(name, kOsNameMax);
}

void set_current_thread_name(std::string_view name) {
  t_name.assign(name);
  const std::string os(os_thread_name_part(name));
  // Failure (only possible for over-long names, which we never pass) leaves the old OS name.
  (void)::pthread_setname_np(::pthread_self(), os.c_str());
}

const std::string& current_thread_name() { return t_name; }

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
