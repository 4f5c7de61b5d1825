#pragma once
// Thread names, the CPU time a thread has used, and the processors a thread may run on. The OS
// keeps only 15 bytes of a name, so the full name is also kept per thread for the library's own
// records and logs.
//
//   platform::set_current_thread_name("tovi-recording-monitor");
//   platform::current_thread_name();   // "tovi-recording-monitor" (full)
//   platform::os_thread_name();        // "tovi-recording-" (what ps/top show)
//
// The OS name is the first 15 bytes cut back to a UTF-8 boundary (and before any NUL).

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovi_core::platform {

void set_current_thread_name(std::string_view name);
// The full name set on this thread (its first 127 bytes, cut at a UTF-8 boundary); empty when
// none was set. Valid until the next set on this thread or the thread's end.
std::string_view current_thread_name();
// The name the OS holds for this thread.
std::string os_thread_name();
// The part of `name` the OS gets.
std::string_view os_thread_name_part(std::string_view name);

// CPU time the calling thread has used, in ns (time it spent waiting to run does not count). A
// system call each time (about a microsecond), so not for every small step.
std::int64_t current_thread_cpu_ns();
// Whether that time is counted finely enough to time a step of microseconds. Windows counts it
// in clock ticks (about 15.6 ms): a step shorter than a tick reads as nothing or as a whole tick.
bool thread_cpu_time_is_fine() noexcept;

// Sleeps while `word` holds `expected`, with no spinning first (it may also return early: look
// again); wake_one_on_word wakes one thread sleeping on the word, wake_all_on_word every one (in
// one call). The OS's own wait on an address.
void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept;
// The same, for at most timeout_ms (a wake, a change of the word or the time running out ends it).
void wait_on_word_for(const std::atomic<std::uint32_t>& word, std::uint32_t expected, int timeout_ms) noexcept;
void wake_one_on_word(std::atomic<std::uint32_t>& word) noexcept;
void wake_all_on_word(std::atomic<std::uint32_t>& word) noexcept;

// The processors the calling thread may run on (at least 1): those of its affinity mask (Windows:
// the process's), so a process started on 2 processors of a larger machine (taskset, a
// container's CPU set) counts 2; all of the machine's when the system does not say.
unsigned usable_cpu_count() noexcept;

}  // namespace tovi_core::platform
