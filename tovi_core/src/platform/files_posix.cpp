/*
 * Carries out the file layer's basic steps through Linux and POSIX system calls, turning a failed
 * call into an IoError built from errno. Where a close or lstat could overwrite errno, it is saved
 * first. UniqueFd owns an open descriptor, while functions taking a plain int only borrow it. The
 * portable code combines these steps into atomic writes, timed locks and tree removal, and the
 * private-directory code at the end adds checks of type, owner and permissions.
 */
#include "tovi_core/platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "files_detail.hpp"
#include "tovi_core/text.hpp"

namespace tovi_core::platform {

namespace fs = std::filesystem;

// Closes the descriptor held so far, then takes ownership of fd; a negative value means none. fd
// must differ from the one held, which is closed first.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// write may accept only part of the data: if it takes 4 of 10 bytes, the next call starts at byte
// 4 with 6 left. After an error some data may already be written. Empty data succeeds without a
// call.
Result<void, IoError> write_all(int fd, std::span<const std::byte> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(IoError::last_os_error());
    }
    // Without this test a write that takes nothing would be repeated forever.
    if (n == 0) return make_err(IoError::custom("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Returns 0 at end of file and may return less than out.size() before it, so a caller that wants
// everything must loop, as read_to_end does.
Result<std::size_t, IoError> read_some(int fd, std::span<std::byte> out) {
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return make_err(IoError::last_os_error());
  }
}

// pread leaves the file position alone, so reads that depend on the position are not disturbed.
Result<std::size_t, IoError> read_at(int fd, std::span<std::byte> out, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return make_err(IoError::last_os_error());
  }
}

Result<void, IoError> sync_file(int fd) {
  if (::fsync(fd) != 0) return make_err(IoError::last_os_error());
  return {};
}

// release gives up ownership before the close, so the destructor cannot close the same number
// again, which might by then belong to another file. Unlike reset, this reports a close error.
Result<void, IoError> close_file(UniqueFd fd) {
  if (!fd) return make_err(IoError::from_errno(EBADF));
  // POSIX leaves the descriptor closed after EINTR on Linux; it is not retried.
  if (::close(fd.release()) != 0 && errno != EINTR) return make_err(IoError::last_os_error());
  return {};
}

Result<void, IoError> truncate_file(int fd, std::uint64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return make_err(IoError::last_os_error());
  }
  return {};
}

Result<void, IoError> rewind_file(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return make_err(IoError::last_os_error());
  return {};
}

Result<void, IoError> detail::seek_file(int fd, std::uint64_t offset) {
  // An offset above this range would change its value in the cast to off_t.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return make_err(IoError::from_errno(EINVAL));
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return make_err(IoError::last_os_error());
  return {};
}

Result<void, IoError> sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return make_err(IoError::last_os_error());
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; the rename itself has happened.
  if (rc != 0 && err != EINVAL && err != ENOTSUP && err != EROFS) return make_err(IoError::from_errno(err));
  return {};
}

// mode counts only when kCreate makes a new file, and the umask still removes bits from it. With
// neither kRead nor kWrite the file is opened for reading.
Result<UniqueFd, IoError> open_file(const fs::path& path, unsigned flags, FileMode mode) {
  int f = O_CLOEXEC | O_NOCTTY;
  const bool r = (flags & kRead) != 0, w = (flags & kWrite) != 0;
  f |= r && w ? O_RDWR : w ? O_WRONLY : O_RDONLY;
  if (flags & kCreate) f |= O_CREAT;
  if (flags & kExclusive) f |= O_EXCL;
  if (flags & kTruncate) f |= O_TRUNC;
  if (flags & kAppend) f |= O_APPEND;
  if (flags & kNoFollow) f |= O_NOFOLLOW;
  if (flags & kNonBlocking) f |= O_NONBLOCK;
  if (flags & kDirectory) f |= O_DIRECTORY;
  const int fd = ::open(path.c_str(), f, static_cast<mode_t>(mode));
  if (fd < 0) return make_err(IoError::last_os_error());
  return UniqueFd(fd);
}

// Clears only O_NONBLOCK and keeps the other status flags. They belong to the open file, so
// duplicates of the descriptor are affected too.
void set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

namespace {
FileInfo from_stat(const struct stat& st) {
  FileInfo i;
  i.kind = S_ISREG(st.st_mode)   ? FileKind::Regular
           : S_ISDIR(st.st_mode) ? FileKind::Directory
           : S_ISLNK(st.st_mode) ? FileKind::Symlink
                                 : FileKind::Other;
  i.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Joins both parts into one count: 2 s and 5 ns give 2000000005.
  i.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // Drops the file type bits: 0100644 becomes 0644.
  i.mode = static_cast<FileMode>(st.st_mode & 07777);
  i.device = static_cast<std::uint64_t>(st.st_dev);
  i.inode = static_cast<std::uint64_t>(st.st_ino);
  return i;
}
}  // namespace

Result<FileInfo, IoError> file_info(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_err(IoError::last_os_error());
  return from_stat(st);
}

Result<FileInfo, IoError> path_info(const fs::path& path, bool follow_links) {
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return make_err(IoError::last_os_error());
  return from_stat(st);
}

// An existing file at the new name is replaced in one step; the call fails across file systems.
Result<void, IoError> rename_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return make_err(IoError::last_os_error());
  return {};
}

// Fails with EEXIST if the new name is taken. The kernel checks and renames in one step, which a
// separate test beforehand could not do.
Result<void, IoError> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return make_err(IoError::last_os_error());
  }
  return {};
}

// Swaps two existing names in one step, so neither is missing at any moment.
Result<void, IoError> rename_exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return make_err(IoError::last_os_error());
  }
  return {};
}

Result<void, IoError> hard_link(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return make_err(IoError::last_os_error());
  return {};
}

Result<void, IoError> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return make_err(IoError::last_os_error());
  return {};
}

// directory must match the entry, since rmdir takes only empty directories and unlink refuses
// directories. busy stays false, so remove_tree does not retry.
Result<void, IoError> detail::remove_tree_entry(const fs::path& path, bool directory, bool& busy) {
  busy = false;
  if ((directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) return make_err(IoError::last_os_error());
  return {};
}

Result<void, IoError> make_dir(const fs::path& path, FileMode mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return make_err(IoError::last_os_error());
  return {};
}

// chmod follows a symbolic link and, unlike the mode given to make_dir, is not reduced by the
// umask.
Result<void, IoError> set_mode(const fs::path& path, FileMode mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return make_err(IoError::last_os_error());
  return {};
}

// Entries come unsorted, and links are described as themselves. An entry that cannot be examined,
// such as one deleted since readdir returned it, is left out.
Result<std::vector<DirEntry>, IoError> list_directory(const fs::path& dir) {
  UniqueFd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dfd) return make_err(IoError::last_os_error());
  // fdopendir takes over its descriptor and closedir closes it, so it gets a duplicate. dfd stays
  // valid for fstatat, which looks names up in this same directory even if its path is renamed.
  const int dup_fd = ::fcntl(dfd.get(), F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return make_err(IoError::last_os_error());
  DIR* d = ::fdopendir(dup_fd);
  if (!d) {
    const IoError e = IoError::last_os_error();
    ::close(dup_fd);
    return make_err(e);
  }
  std::vector<DirEntry> out;
  while (dirent* de = ::readdir(d)) {
    std::string name(de->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(DirEntry{std::move(name), from_stat(st)});
  }
  ::closedir(d);
  return out;
}

Result<TempFile, IoError> create_temp_file(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  // A slash would lead to another directory, and a NUL would end the C string early.
  if (prefix.find('/') != std::string_view::npos || suffix.find('/') != std::string_view::npos ||
      prefix.find('\0') != std::string_view::npos || suffix.find('\0') != std::string_view::npos) {
    return make_err(IoError::custom("invalid temporary file name"));
  }
  fs::path base = dir;
  if (base.empty()) {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) return make_err(IoError::from_error_code(ec));
  }
  // mkostemps needs six X right before the suffix and overwrites them in place, so templ ends up
  // holding the real path. Prefix a and suffix .txt give aXXXXXX.txt with a suffix length of 4.
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  templ.append(suffix);
  // mkostemps opens with O_CREAT | O_EXCL and mode 0600.
  const int fd = ::mkostemps(templ.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return make_err(IoError::last_os_error());
  return TempFile{UniqueFd(fd), fs::path(templ)};
}

// A flock lock belongs to the open file, not the process: two separate opens conflict even within
// one process, while duplicates share the lock. A wait interrupted by a signal starts again.
Result<void, IoError> detail::lock_fd_once(int fd, LockKind kind, bool blocking) {
  const int op = (kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH) | (blocking ? 0 : LOCK_NB);
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return make_err(IoError::last_os_error());
  }
  return {};
}

void unlock_fd(int fd) { (void)::flock(fd, LOCK_UN); }

// ---- private directories --------------------------------------------------------------------

namespace {

// Opens `path` without following a final symlink and checks it is our own directory;
// group/other permission bits are dropped.
Result<void, IoError> check_private_dir(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    // A link and a plain file can fail the open with the same code, so lstat tells them apart for
    // the message.
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return make_err(IoError::custom(fmt::format("{} is a symbolic link", path.string())));
      return make_err(IoError::custom(fmt::format("{} is not a directory", path.string())));
    }
    return make_err(IoError::from_errno(err));
  }
  UniqueFd guard(fd);
  struct stat st {};
  // Examines the open descriptor, not the path, so the directory checked is the one whose mode
  // changes below, even if the path is swapped meanwhile.
  if (::fstat(fd, &st) != 0) return make_err(IoError::last_os_error());
  if (!S_ISDIR(st.st_mode)) return make_err(IoError::custom(fmt::format("{} is not a directory", path.string())));
  if (st.st_uid != ::geteuid()) {
    return make_err(IoError::custom(fmt::format("{} is not owned by the current user", path.string())));
  }
  // Mode 0755 becomes 0700; a directory already closed to group and others is left as it is.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) return make_err(IoError::last_os_error());
  return {};
}

}  // namespace

Result<PrivateTempDir, IoError> PrivateTempDir::create(std::string_view prefix, const fs::path& parent) {
  if (prefix.find('/') != std::string_view::npos || prefix.find('\0') != std::string_view::npos) {
    return make_err(IoError::custom(fmt::format("invalid temporary directory prefix {}", text::debug_str(prefix))));
  }
  fs::path base = parent;
  if (base.empty()) {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) return make_err(IoError::from_error_code(ec));
  }
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return make_err(IoError::last_os_error());
  // Built before the check, so that a failed check removes the new directory through the
  // destructor.
  PrivateTempDir dir{fs::path(templ)};
  if (auto r = check_private_dir(dir.path_); !r) return make_err(std::move(r).error());
  return dir;
}

// Missing parents get ordinary permissions; only the last directory is made private. An existing
// one is accepted if check_private_dir succeeds, which may narrow its mode.
Result<void, IoError> ensure_private_dir(const fs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return make_err(IoError::from_error_code(ec));
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return make_err(IoError::last_os_error());
  return check_private_dir(path);
}

}  // namespace tovi_core::platform
