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

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tovi_core::platform {

std::int64_t process_id();

enum class ProcessState { Alive, Gone, Unknown };
ProcessState process_state(std::int64_t pid);

std::string user_tag();

bool utc_time(std::time_t t, std::tm& out);
bool local_time(std::time_t t, std::tm& out);

std::string_view system_name();

std::optional<std::string> host_model_text();

}  // namespace tovi_core::platform
