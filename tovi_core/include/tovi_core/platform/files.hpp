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
//   open_file(path, kRead | kNoFollow)  the one way to open a file (close-on-exec always).
//   file_info(fd) / path_info(path)     kind, size, modification time, identity (fstat/lstat).
//   rename_replace / rename_no_replace / rename_exchange / hard_link / remove_file / make_dir
//                                      single-call path operations; errors are errno values.
//   list_directory(dir)                the entries of a directory with their (not followed) info.
//   remove_tree(path)                  a file or a directory with everything in it; links are
//                                      removed themselves, never followed; bounded in depth and time.
//   create_temp_file(dir, prefix, suffix)
//                                      a fresh file "<prefix><random><suffix>", mode 0600.
//
// Descriptors are the C runtime's on every system (on Windows opened through the wide-character
// API from the UTF-8 path, shareable for reading, writing and deletion, as on POSIX).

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

// A path from UTF-8 text (the SDK's texts are UTF-8; on Windows a narrow std::string would be
// read in the C locale's code page). On Windows, text that is not UTF-8 throws
// std::filesystem::filesystem_error; on POSIX the bytes are taken as they are.
inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// A path's text: on POSIX its bytes as they are (not always UTF-8: what shows it goes through
// text::from_utf8_lossy); on Windows its UTF-16 converted to UTF-8, a lone surrogate (which a
// Windows name may hold, and which path::string() throws on) as U+FFFD.
#ifdef _WIN32
std::string path_text(const std::filesystem::path& p);
#else
inline std::string path_text(const std::filesystem::path& p) { return p.native(); }
#endif

// Permission bits of a new file or directory (before the umask); ignored where the system has
// no such bits.
using FileMode = unsigned;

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
  FileMode mode = 0666;  // for the new file, before the umask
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
Result<UniqueFd, IoError> create_exclusive(const std::filesystem::path& path, FileMode mode = 0666);

// ---- opening, inspecting and moving files ------------------------------------------------------

enum OpenFlags : unsigned {
  kRead = 1u << 0,
  kWrite = 1u << 1,
  kReadWrite = kRead | kWrite,
  kCreate = 1u << 2,
  kExclusive = 1u << 3,  // with kCreate: fail with already_exists() when the path exists
  kTruncate = 1u << 4,
  kAppend = 1u << 5,
  kNoFollow = 1u << 6,     // a final symbolic link is refused (ELOOP), never followed
  kNonBlocking = 1u << 7,  // opening a FIFO or device does not wait (see set_blocking)
  kDirectory = 1u << 8,    // the path must name a directory (ENOTDIR otherwise)
};

Result<UniqueFd, IoError> open_file(const std::filesystem::path& path, unsigned flags, FileMode mode = 0666);
// Clears the non-blocking mode of an open descriptor (after a kNonBlocking open).
void set_blocking(int fd);

enum class FileKind : std::uint8_t { Regular, Directory, Symlink, Other };

struct FileInfo {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // modification time, ns since the Unix epoch
  FileMode mode = 0;          // permission bits
  std::uint64_t device = 0;   // device and file id: equal pairs name the same file
  std::uint64_t inode = 0;

  bool is_regular() const { return kind == FileKind::Regular; }
  bool is_directory() const { return kind == FileKind::Directory; }
  bool is_symlink() const { return kind == FileKind::Symlink; }
  bool same_file(const FileInfo& o) const { return device == o.device && inode == o.inode; }
};

Result<FileInfo, IoError> file_info(int fd);
// follow_links false: a symbolic link is described itself (lstat).
Result<FileInfo, IoError> path_info(const std::filesystem::path& path, bool follow_links = false);

// Reads up to out.size() bytes (retrying interruptions); 0 at the end of the file.
Result<std::size_t, IoError> read_some(int fd, std::span<std::byte> out);
// Reads up to out.size() bytes at `offset` without moving the file position.
Result<std::size_t, IoError> read_at(int fd, std::span<std::byte> out, std::uint64_t offset);
Result<void, IoError> write_all(int fd, std::string_view data);
// Flushes the file's data and metadata to stable storage (fsync).
Result<void, IoError> sync_file(int fd);
// Closes the descriptor and reports what closing reported (a late write error on some systems).
Result<void, IoError> close_file(UniqueFd fd);
Result<void, IoError> truncate_file(int fd, std::uint64_t size);
// Moves the file position to the start.
Result<void, IoError> rewind_file(int fd);

// Renames, replacing an existing target (files; an empty directory on POSIX).
Result<void, IoError> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames only when `to` does not exist (already_exists() otherwise).
Result<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Swaps two existing paths in one step. Where the system or file system cannot, the error is
// EINVAL, ENOSYS or EOPNOTSUPP (callers then fall back to two renames).
Result<void, IoError> rename_exchange(const std::filesystem::path& a, const std::filesystem::path& b);
// A second name for an existing file; already_exists() when `to` exists.
Result<void, IoError> hard_link(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file (not a directory); a symbolic link itself, never its target.
Result<void, IoError> remove_file(const std::filesystem::path& path);
// One directory (parents must exist); already_exists() when the path exists.
Result<void, IoError> make_dir(const std::filesystem::path& path, FileMode mode = 0777);
Result<void, IoError> set_mode(const std::filesystem::path& path, FileMode mode);

struct DirEntry {
  std::string name;  // UTF-8, never "." or ".."
  FileInfo info;     // of the entry itself (links not followed)
};
// The entries of a directory that is not itself a symbolic link; entries that vanish while it is
// read are left out.
Result<std::vector<DirEntry>, IoError> list_directory(const std::filesystem::path& dir);

// Removes `path` and, when it is a directory, everything in it, deepest entries first. A symbolic
// link (on Windows also a junction) is removed itself and never followed, wherever it is in the
// tree; a path that is not there is no error. A tree deeper than kRemoveTreeMaxDepth directories
// is refused (ENAMETOOLONG) before anything below that depth is touched. Every entry is tried;
// the first failure is returned. On Windows an entry that another handle holds (a sharing
// violation, a removal still pending until that handle closes) is tried again for up to
// kRemoveTreeBusyFor, then its error is returned.
inline constexpr int kRemoveTreeMaxDepth = 256;
inline constexpr std::chrono::milliseconds kRemoveTreeBusyFor{2000};
Result<void, IoError> remove_tree(const std::filesystem::path& path);

struct TempFile {
  UniqueFd fd;  // open for writing
  std::filesystem::path path;
};
// dir empty: the system temp directory. prefix and suffix must not contain separators.
Result<TempFile, IoError> create_temp_file(const std::filesystem::path& dir, std::string_view prefix,
                                           std::string_view suffix);

// Advisory lock on an open descriptor, released by unlock_fd or when it is closed.
// timeout < 0: block; 0: try once (would_block()); > 0: poll until then (timed_out()).
enum class LockKind { Exclusive, Shared };
Result<void, IoError> lock_fd(int fd, LockKind kind, std::chrono::milliseconds timeout);
void unlock_fd(int fd);

class FileLock {
 public:
  using Kind = LockKind;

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
