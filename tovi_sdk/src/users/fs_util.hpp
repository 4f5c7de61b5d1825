#pragma once
// Small file helpers shared by the user store, the parameter store and the bundles.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
inline std::string os_text(const std::error_code& ec) { return IoError::from_errno(ec.value()).to_string(); }

// Creates or truncates `path` (never following a final symlink) and writes, fsyncs and
// closes it. Returns the errno of the first failing step (0 on success) and which step.
enum class WriteStep { Create, Write, Sync, Close };
struct WriteFailure {
  WriteStep step;
  int err;
};
inline bool write_synced_file(const fs::path& path, std::span<const std::byte> data, WriteFailure& fail,
                              mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    fail = {WriteStep::Create, errno};
    return false;
  }
  tovi_core::platform::UniqueFd guard(fd);
  if (auto r = tovi_core::platform::write_all(fd, data); !r) {
    fail = {WriteStep::Write, r.error().code ? r.error().code : EIO};
    return false;
  }
  if (::fsync(fd) != 0) {
    fail = {WriteStep::Sync, errno};
    return false;
  }
  if (::close(guard.release()) != 0) {
    fail = {WriteStep::Close, errno};
    return false;
  }
  return true;
}

inline void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

inline int rename_path(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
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

// Reads a whole file; false with errno on failure.
bool read_file(const fs::path& path, std::string& out, int& err);

}  // namespace tovi_sdk::users::detail
