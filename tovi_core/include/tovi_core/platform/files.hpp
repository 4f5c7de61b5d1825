#pragma once
// File primitives with the guarantees the SDK's stores rely on.
//
//   UniqueFd                           owning file descriptor (closed on destruction).
//   write_file_atomic(path, bytes)     readers see the old or the new content, never a mix:
//                                      unique temp file ".<name>.<32 hex>.tmp" in the same
//                                      directory (or the caller's temp name), write, fsync,
//                                      rename over, fsync the directory. On failure the temp
//                                      file is removed (unless asked to keep it) and the target
//                                      is left as it was; the error names the failed step and
//                                      the temp file, so each store words its own message.
//   sync_dir(dir)                      fsync of a directory (file systems that cannot: ok).
//   create_exclusive(path, mode)       O_CREAT|O_EXCL: fails with already_exists() if the path
//                                      exists (symlinks included).
//   FileLock::lock / try_lock / lock_for(path, timeout)
//                                      advisory flock on a lock file (created when missing),
//                                      released when the FileLock dies. try_lock fails with
//                                      would_block(), lock_for with timed_out().
//   PrivateTempDir::create("tovi-")    a fresh 0700 directory under the system temp directory,
//                                      removed with its contents on destruction.
//   ensure_private_dir(path)           creates a 0700 directory or checks an existing one
//                                      (opened with O_NOFOLLOW: no symlink, a directory, owned
//                                      by us; group/other bits are removed).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_core/platform/io_error.hpp"
#include "tovi_core/result.hpp"

namespace tovi_core::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all bytes to fd (retrying short writes and EINTR).
Result<void, IoError> write_all(int fd, std::span<const std::byte> data);

// Appends what fd holds up to its end to `out` (retrying EINTR). It stops once more than
// `limit` bytes were read, so a caller that measured a file can tell that it grew past its limit
// (out.size() > limit) without reading it whole.
Result<void, IoError> read_to_end(int fd, std::string& out, std::uint64_t limit = UINT64_MAX);
Result<void, IoError> read_to_end(int fd, std::vector<std::uint8_t>& out, std::uint64_t limit = UINT64_MAX);

struct AtomicWriteOptions {
  mode_t mode = 0666;  // for the new file, before the umask
  bool sync = true;    // fsync the file and the directory
  // The temp file's name in the target's directory; empty: ".<name>.<32 hex>.tmp", retried on
  // a collision. A given name must not exist (already_exists() otherwise) unless `reuse_temp`:
  // then an existing file of that name is truncated (for a writer that holds a lock over the
  // directory, such as the user registry), never followed when it is a symlink.
  std::string temp_name;
  bool reuse_temp = false;
  bool keep_temp_on_failure = false;  // leave a failed temp file for inspection
};

// The step of write_file_atomic that failed.
enum class AtomicWriteStep : std::uint8_t { Create, Write, Sync, Close, Rename, SyncDir };

struct AtomicWriteError : IoError {
  AtomicWriteStep step = AtomicWriteStep::Create;
  std::filesystem::path temp;  // the temp file (empty when the target has no file name)
};

Result<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target, std::span<const std::byte> data,
                                                 const AtomicWriteOptions& opts = {});
Result<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target, std::string_view data,
                                                 const AtomicWriteOptions& opts = {});

// fsync of a directory ("" is "."); EINVAL, ENOTSUP and EROFS (nothing to sync there) are ok.
Result<void, IoError> sync_dir(const std::filesystem::path& dir);

// Opened for writing (O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC).
Result<UniqueFd, IoError> create_exclusive(const std::filesystem::path& path, mode_t mode = 0666);

class FileLock {
 public:
  enum class Kind { Exclusive, Shared };

  // Opens (creating when missing, mode 0666 before the umask) and locks the file.
  static Result<FileLock, IoError> lock(const std::filesystem::path& path, Kind kind = Kind::Exclusive);
  static Result<FileLock, IoError> try_lock(const std::filesystem::path& path, Kind kind = Kind::Exclusive);
  static Result<FileLock, IoError> lock_for(const std::filesystem::path& path, std::chrono::milliseconds timeout,
                                            Kind kind = Kind::Exclusive);
  // Locks a descriptor the caller opened (a serial port, a data file); the lock owns it.
  // timeout < 0: block; 0: try once; > 0: poll until then.
  static Result<FileLock, IoError> acquire(UniqueFd fd, Kind kind, std::chrono::milliseconds timeout);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock();

  int fd() const { return fd_.get(); }
  bool held() const { return static_cast<bool>(fd_); }
  void unlock();

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

class PrivateTempDir {
 public:
  // parent empty: std::filesystem::temp_directory_path(). prefix must not contain '/'.
  static Result<PrivateTempDir, IoError> create(std::string_view prefix = "tovi-",
                                                const std::filesystem::path& parent = {});
  PrivateTempDir(PrivateTempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  PrivateTempDir& operator=(PrivateTempDir&& o) noexcept;
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  ~PrivateTempDir();

  const std::filesystem::path& path() const { return path_; }
  // Keeps the directory on disk; returns its path.
  std::filesystem::path release();

 private:
  explicit PrivateTempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Missing parents are created with the default mode; the last component with 0700.
Result<void, IoError> ensure_private_dir(const std::filesystem::path& path);

}  // namespace tovi_core::platform
