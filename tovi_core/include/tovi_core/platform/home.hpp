#pragma once
// The user's home directory, where the SDK keeps ".tovi".
//
//   auto home = platform::home_dir();   // std::optional<std::filesystem::path>
//
// First hit wins: USERPROFILE, then HOME, each only when it holds an absolute path, then the
// system's own record of the user (getpwuid_r on POSIX, the Profile known folder on Windows,
// where the variables are read as wide text). On POSIX a path is absolute when it starts with
// '/'; on Windows it is a drive or UNC path (is_windows_absolute_path). A relative or empty
// value (HOME=".", HOME="home/me", HOME="") is ignored as if the variable were unset: it is never
// resolved against the current directory, and the next source is tried. None when no source
// gives an absolute path; callers then use their own fallback (usually the current directory).

#include <filesystem>
#include <optional>
#include <string_view>

namespace tovi_core::platform {

std::optional<std::filesystem::path> home_dir();

// The absolute-path test used for USERPROFILE and HOME on this platform.
bool is_absolute_home(std::string_view value);

// The Windows form of the test (used by the Windows build): a drive path (ASCII letter, ':',
// then '/' or '\') or a UNC path (two identical separators, a non-empty server part up to the
// next separator of that kind, then a non-empty share part).
bool is_windows_absolute_path(std::string_view value);

}  // namespace tovi_core::platform
