#include "tovi_core/platform/thread.hpp"
#include "tovi_core/platform/thread_exit.hpp"

#include <pthread.h>
#include <time.h>
#if defined(__linux__)
#include <climits>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "thread_detail.hpp"

namespace tovi_core::platform {

namespace {
// The calls hang off a pthread key, whose destructor the C library runs when a thread ends by
// leaving its function or pthread_exit, after its thread-local objects were destroyed and while
// its thread-local storage is still there. It runs no key's destructor for the thread that calls
// exit() (the main thread at the return from main): that thread's objects live until the process
// ends, and the exit handlers that run on it (the host's and the library's, which glibc runs
// after that thread's thread-local destructors) still find them. A thread_local with a
// destructor would be destroyed before those handlers, which then wrote to freed memory.
struct ExitCalls {
  std::vector<std::pair<void (*)(void*), void*>> calls;
};
// The thread's list, also reachable from the key's value: a pointer, nothing to destroy.
thread_local ExitCalls* t_exit_calls = nullptr;

void run_exit_calls(void* p) {
  auto* list = static_cast<ExitCalls*>(p);
  // A call may register more (a log line at a thread's end makes the line it writes): they go
  // to this list while it runs, and run before it is gone.
  while (!list->calls.empty()) {
    const auto [fn, arg] = list->calls.back();
    list->calls.pop_back();
    fn(arg);
  }
  t_exit_calls = nullptr;  // a call from a later key's destructor makes a new list (and sets the key again)
  delete list;
}

pthread_key_t exit_calls_key() {
  static const pthread_key_t key = [] {
    pthread_key_t k{};
    if (::pthread_key_create(&k, &run_exit_calls) != 0) throw std::bad_alloc();
    return k;
  }();
  return key;
}
}  // namespace

void at_thread_exit(void (*fn)(void*), void* arg) {
  if (t_exit_calls == nullptr) {
    const pthread_key_t key = exit_calls_key();
    auto made = std::make_unique<ExitCalls>();
    if (::pthread_setspecific(key, made.get()) != 0) throw std::bad_alloc();
    t_exit_calls = made.release();
  }
  t_exit_calls->calls.emplace_back(fn, arg);
}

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

bool thread_cpu_time_is_fine() noexcept { return true; }

#if defined(__linux__)
// A futex on the word itself (std::atomic's own wait spins and yields the CPU a few times first).
void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  (void)::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
                  nullptr, 0);
}

void wait_on_word_for(const std::atomic<std::uint32_t>& word, std::uint32_t expected, int timeout_ms) noexcept {
  if (timeout_ms <= 0) return;
  timespec ts{};
  ts.tv_sec = timeout_ms / 1000;
  ts.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1'000'000;
  (void)::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr,
                  0);
}

void wake_one_on_word(std::atomic<std::uint32_t>& word) noexcept {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
                  0);
}

void wake_all_on_word(std::atomic<std::uint32_t>& word) noexcept {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
                  0);
}
#else
void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  word.wait(expected, std::memory_order_acquire);
}

// No timed wait on an address here: short sleeps until the word changes or the time is up.
void wait_on_word_for(const std::atomic<std::uint32_t>& word, std::uint32_t expected, int timeout_ms) noexcept {
  for (int i = 0; i < timeout_ms && word.load(std::memory_order_acquire) == expected; ++i) {
    timespec ts{0, 1'000'000};
    (void)::nanosleep(&ts, nullptr);
  }
}

void wake_one_on_word(std::atomic<std::uint32_t>& word) noexcept {
  word.notify_one();
}

void wake_all_on_word(std::atomic<std::uint32_t>& word) noexcept {
  word.notify_all();
}
#endif

unsigned usable_cpu_count() noexcept {
#if defined(__linux__)
  // A fixed set covers 1024 processors; on a larger machine the call fails and the machine counts.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace tovi_core::platform
