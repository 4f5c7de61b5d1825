#pragma once
// The process, its user, the host, and calendar time.
//
//   platform::process_id()              this process's id
//   platform::process_state(pid)        Alive / Gone / Unknown (exists but not ours to judge)
//   platform::user_tag()                a short text naming the current user, for per-user names
//                                       in shared places such as the temp directory (POSIX: uid)
//   platform::utc_time(t) / local_time(t)
//                                       std::tm of a time_t (thread-safe); false when the time
//                                       cannot be represented
//   platform::system_name()             "Linux" or "Win"
//   platform::host_model_text()         the raw text of the host's hardware model, read from the
//                                       system (Linux: the DMI product name; Windows: a
//                                       PowerShell query), bounded in size and time; none when
//                                       unavailable. Callers decode, trim and cache it.
//   platform::env_var(name)             an environment variable as UTF-8 text; none when unset
//   platform::set_env_var(name, value) / unset_env_var(name)
//                                       every read and change made through these three takes
//                                       one lock of the process, so a change made while the
//                                       library's threads read (a test moving HOME) is no race

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tovi_core::platform {

std::int64_t process_id();

enum class ProcessState { Alive, Gone, Unknown };
ProcessState process_state(std::int64_t pid);

// True when this process's other threads are gone, and a lock one of them held stays taken:
// Windows, while the DLLs are detached at the process's exit; POSIX, in a child of a fork (made
// after the library loaded), which has only the thread that forked, for its whole life (nothing
// of the parent's runtimes, devices or recordings is its to stop, finish or wait for). False
// elsewhere.
bool process_ending();

// Runs `fn` when the process exits normally (the host's main returns or it calls exit), while
// its threads still run. Windows: in the C runtime's own exit list, not this DLL's (which runs
// only at the detach, after the other threads were ended); the DLL stays loaded from then on.
void run_at_process_exit(void (*fn)());

std::string user_tag();

bool utc_time(std::time_t t, std::tm& out);
bool local_time(std::time_t t, std::tm& out);

std::string_view system_name();

std::optional<std::string> host_model_text();

std::optional<std::string> env_var(const char* name);
void set_env_var(const char* name, const std::string& value);
void unset_env_var(const char* name);

}  // namespace tovi_core::platform
