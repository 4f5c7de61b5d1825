#pragma once
// Small file helpers shared by the user store, the parameter store and the bundles. Files that
// replace others go through tovi_core::platform::write_file_atomic.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/io_error.hpp"

namespace tovi_sdk::users::detail {

namespace fs = std::filesystem;
using tovi_core::platform::IoError;

inline std::string os_text(int e) { return IoError::from_errno(e).to_string(); }
inline std::string os_text(const std::error_code& ec) { return IoError::from_error_code(ec).to_string(); }

inline int rename_path(const fs::path& from, const fs::path& to) {
  auto r = tovi_core::platform::rename_replace(from, to);
  return r ? 0 : r.error().code != 0 ? r.error().code : EIO;
}

inline void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Regular file test, following symlinks; any failure is "no".
inline bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The largest parameter or registry file read: anything above it is refused before parsing.
inline constexpr std::uint64_t kMaxStoreFileBytes = 16 * 1024 * 1024;

// Reads a whole file; false with errno on failure.
bool read_file(const fs::path& path, std::string& out, int& err);

}  // namespace tovi_sdk::users::detail
