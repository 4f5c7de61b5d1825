#include "tovi_core/platform/system.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "tovi_core/platform/files.hpp"

namespace tovi_core::platform {

namespace {
// Set in the child of a fork made after the library loaded: it has only the thread that forked.
std::atomic<bool> g_forked_child{false};
void mark_forked_child() noexcept { g_forked_child.store(true, std::memory_order_relaxed); }
[[maybe_unused]] const bool g_fork_watched = ::pthread_atfork(nullptr, nullptr, &mark_forked_child) == 0;
}  // namespace

// Threads end with their process here: none is gone while an exit handler runs, except in a
// child of a fork, which never had the parent's other threads.
bool process_ending() { return g_forked_child.load(std::memory_order_relaxed); }

void run_at_process_exit(void (*fn)()) { std::atexit(fn); }

std::int64_t process_id() { return static_cast<std::int64_t>(::getpid()); }

ProcessState process_state(std::int64_t pid) {
  if (pid <= 0 || static_cast<std::int64_t>(static_cast<pid_t>(pid)) != pid) return ProcessState::Unknown;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return ProcessState::Alive;
  return errno == ESRCH ? ProcessState::Gone : ProcessState::Unknown;
}

std::string user_tag() { return std::to_string(::getuid()); }

bool utc_time(std::time_t t, std::tm& out) { return ::gmtime_r(&t, &out) != nullptr; }
bool local_time(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

std::string_view system_name() { return "Linux"; }

std::optional<std::string> host_model_text() {
  constexpr std::uint64_t kLimit = 256;
  // Non-blocking open: a FIFO or device at the path is refused, never waited on.
  auto fd = open_file("/sys/class/dmi/id/product_name", kRead | kNonBlocking);
  if (!fd) return std::nullopt;
  auto info = file_info(fd->get());
  if (!info || !info->is_regular()) return std::nullopt;
  std::string out;
  if (!read_to_end(fd->get(), out, kLimit) || out.size() > kLimit) return std::nullopt;
  return out;
}

namespace {
std::mutex& env_mutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: threads may read at exit
  return *m;
}
}  // namespace

std::optional<std::string> env_var(const char* name) {
  std::lock_guard lock(env_mutex());
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void set_env_var(const char* name, const std::string& value) {
  std::lock_guard lock(env_mutex());
  ::setenv(name, value.c_str(), 1);
}

void unset_env_var(const char* name) {
  std::lock_guard lock(env_mutex());
  ::unsetenv(name);
}

}  // namespace tovi_core::platform
