// Files on Windows: handles opened with the wide-character API and shared for reading, writing and
// deletion (so that, as on POSIX, a file can be renamed over or removed while it is open), handed
// to the C runtime as descriptors.
#include "tovi_core/platform/files.hpp"

#include "win32.hpp"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "files_detail.hpp"
#include "tovi_core/platform/random.hpp"
#include "tovi_core/text.hpp"

namespace tovi_core::platform {

namespace fs = std::filesystem;

namespace {

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

IoError crt_error() { return IoError::from_errno(errno); }

std::int64_t filetime_to_unix_ns(const FILETIME& ft) {
  const std::uint64_t ticks = (std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;  // 100 ns since 1601
  constexpr std::int64_t kEpochDiff = 116444736000000000LL;                                 // 1601 -> 1970
  return (static_cast<std::int64_t>(ticks) - kEpochDiff) * 100;
}

bool is_link_tag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

Result<FileInfo, IoError> info_of_handle(HANDLE h) {
  FileInfo i;
  const DWORD type = ::GetFileType(h);
  if (type != FILE_TYPE_DISK) {
    if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return make_err(win32::last_error());
    i.kind = FileKind::Other;
    return i;
  }
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!::GetFileInformationByHandle(h, &bh)) return make_err(win32::last_error());
  i.kind = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Directory : FileKind::Regular;
  if ((bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) && is_link_tag(tag.ReparseTag)) {
      i.kind = FileKind::Symlink;
    }
  }
  i.size = (std::uint64_t(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
  i.mtime_ns = filetime_to_unix_ns(bh.ftLastWriteTime);
  const bool read_only = (bh.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  i.mode = i.kind == FileKind::Directory ? 0777 : read_only ? 0444 : 0666;
  i.device = bh.dwVolumeSerialNumber;
  i.inode = (std::uint64_t(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  return i;
}

// The attributes of a path without opening it; INVALID_FILE_ATTRIBUTES when it cannot be read.
DWORD attributes_of(const fs::path& path) { return ::GetFileAttributesW(path.c_str()); }

std::string random_suffix(std::size_t n) {
  static const char* tab = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uint8_t b[32];
  if (n > sizeof b) n = sizeof b;
  if (!random_bytes(std::span(b, n))) {
    const auto t = static_cast<std::uint64_t>(::GetTickCount64()) ^ ::GetCurrentProcessId();
    for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>(t >> (k % 8 * 8));
  }
  std::string s;
  for (std::size_t k = 0; k < n; ++k) s += tab[b[k] % 36];
  return s;
}

}  // namespace

std::string path_text(const fs::path& p) { return win32::narrow(p.native()); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = fd;
}

Result<void, IoError> write_all(int fd, std::span<const std::byte> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(data.size() - done, INT_MAX / 2));
    const int n = ::_write(fd, data.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(crt_error());
    }
    if (n == 0) return make_err(IoError::custom("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t, IoError> read_some(int fd, std::span<std::byte> out) {
  const auto chunk = static_cast<unsigned>(std::min<std::size_t>(out.size(), INT_MAX / 2));
  for (;;) {
    const int n = ::_read(fd, out.data(), chunk);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return make_err(crt_error());
  }
}

Result<std::size_t, IoError> read_at(int fd, std::span<std::byte> out, std::uint64_t offset) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return make_err(IoError::from_errno(EBADF));
  // A positioned read moves the file pointer of a synchronous handle; put it back so that, as
  // with pread, the descriptor's position is unchanged.
  LARGE_INTEGER zero{}, here{};
  if (!::SetFilePointerEx(h, zero, &here, FILE_CURRENT)) return make_err(win32::last_error());
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
  const BOOL ok = ::ReadFile(h, out.data(), want, &got, &ov);
  const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
  ::SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
  if (!ok && err != ERROR_HANDLE_EOF) return make_err(win32::from_error(err));
  return static_cast<std::size_t>(got);
}

Result<void, IoError> sync_file(int fd) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return make_err(IoError::from_errno(EBADF));
  if (!::FlushFileBuffers(h)) return make_err(win32::last_error());
  return {};
}

Result<void, IoError> close_file(UniqueFd fd) {
  if (!fd) return make_err(IoError::from_errno(EBADF));
  if (::_close(fd.release()) != 0) return make_err(crt_error());
  return {};
}

Result<void, IoError> truncate_file(int fd, std::uint64_t size) {
  if (const errno_t e = ::_chsize_s(fd, static_cast<long long>(size)); e != 0) return make_err(IoError::from_errno(e));
  return {};
}

Result<void, IoError> rewind_file(int fd) {
  if (::_lseeki64(fd, 0, SEEK_SET) != 0) return make_err(crt_error());
  return {};
}

Result<void, IoError> detail::seek_file(int fd, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return make_err(IoError::from_errno(EINVAL));
  if (::_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return make_err(crt_error());
  return {};
}

// Windows has no way to flush a directory entry on its own; the renames that need durability
// ask for write-through instead.
Result<void, IoError> sync_dir(const fs::path& dir) {
  const DWORD a = attributes_of(dir.empty() ? fs::path(".") : dir);
  if (a == INVALID_FILE_ATTRIBUTES) return make_err(win32::last_error());
  if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0) return make_err(IoError::from_errno(ENOTDIR));
  return {};
}

Result<UniqueFd, IoError> open_file(const fs::path& path, unsigned flags, FileMode mode) {
  const bool r = (flags & kRead) != 0, w = (flags & kWrite) != 0;
  DWORD access = 0;
  if (r || !w) access |= GENERIC_READ;
  if (w) access |= GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  if ((flags & kCreate) != 0) {
    disposition = (flags & kExclusive) != 0 ? CREATE_NEW : (flags & kTruncate) != 0 ? CREATE_ALWAYS : OPEN_ALWAYS;
  } else if ((flags & kTruncate) != 0) {
    disposition = TRUNCATE_EXISTING;
  }
  DWORD attrs = FILE_ATTRIBUTE_NORMAL;
  if ((mode & 0222) == 0 && (flags & kCreate) != 0) attrs = FILE_ATTRIBUTE_READONLY;
  if ((flags & kNoFollow) != 0) attrs |= FILE_FLAG_OPEN_REPARSE_POINT;
  if ((flags & kDirectory) != 0) attrs |= FILE_FLAG_BACKUP_SEMANTICS;
  HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED) {
      // Opening a directory as a file: the error POSIX gives.
      const DWORD a = attributes_of(path);
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return make_err(IoError::from_errno(EISDIR));
      }
    }
    return make_err(win32::from_error(err));
  }
  if ((flags & (kNoFollow | kDirectory)) != 0) {
    auto info = info_of_handle(h);
    if (!info) {
      ::CloseHandle(h);
      return make_err(std::move(info).error());
    }
    if ((flags & kNoFollow) != 0 && info->is_symlink()) {
      ::CloseHandle(h);
      return make_err(IoError::from_errno(ELOOP));
    }
    if ((flags & kDirectory) != 0 && !info->is_directory()) {
      ::CloseHandle(h);
      return make_err(IoError::from_errno(ENOTDIR));
    }
  }
  int crt = r && w ? _O_RDWR : w ? _O_WRONLY : _O_RDONLY;
  if ((flags & kAppend) != 0) crt |= _O_APPEND;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
  if (fd < 0) {
    ::CloseHandle(h);
    return make_err(IoError::from_errno(EMFILE));
  }
  return UniqueFd(fd);
}

void set_blocking(int) {}  // a file descriptor on Windows never is non-blocking

Result<FileInfo, IoError> file_info(int fd) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return make_err(IoError::from_errno(EBADF));
  return info_of_handle(h);
}

Result<FileInfo, IoError> path_info(const fs::path& path, bool follow_links) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return make_err(win32::last_error());
  auto info = info_of_handle(h);
  ::CloseHandle(h);
  return info;
}

namespace {

// How long a rename over a file that someone holds open keeps trying: our own readers hold a
// file for one read; another program (an editor, a virus scanner, an indexer) usually for a
// moment too.
constexpr auto kRenameBusyFor = std::chrono::milliseconds(2000);

// Errors of a rename whose target (or source) is open somewhere. A classic rename never replaces
// a file with open handles: ERROR_ACCESS_DENIED when every open shares deletion, a sharing
// violation otherwise.
bool rename_busy(DWORD err) { return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION; }

// A denied rename that no wait mends: a read-only or directory target, a missing source.
bool rename_denied_for_good(const fs::path& from, const fs::path& to) {
  const DWORD t = attributes_of(to);
  if (t != INVALID_FILE_ATTRIBUTES && (t & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) return true;
  return attributes_of(from) == INVALID_FILE_ATTRIBUTES;
}

// FileRenameInfoEx, which mingw-w64's headers name only for a later _WIN32_WINNT than ours.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// A rename that replaces the target even while others hold it open, their handles keeping the
// old file (POSIX semantics, Windows 10 1809 and later on NTFS). ERROR_SUCCESS when done; an
// error when the system or the file system does not offer it or it fails.
DWORD rename_over_open_target(const fs::path& from, const fs::path& to) {
  HANDLE h = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  const std::wstring& name = to.native();
  std::vector<std::byte> buf(offsetof(FILE_RENAME_INFO, FileName) + (name.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  const BOOL ok = ::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()));
  const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
  ::CloseHandle(h);
  return err;
}

}  // namespace

// MoveFileExW, which replaces a target only while no one holds it open. When someone does, the
// rename that leaves their handles on the old file comes next; where the system has none, the
// rename is tried again for a bounded time, as Windows' own tools do.
Result<void, IoError> rename_replace(const fs::path& from, const fs::path& to) {
  const auto deadline = std::chrono::steady_clock::now() + kRenameBusyFor;
  auto pause = std::chrono::milliseconds(1);
  bool posix_rename = true;
  for (;;) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD err = ::GetLastError();
    if (!rename_busy(err) || rename_denied_for_good(from, to)) return make_err(win32::from_error(err));
    if (posix_rename) {
      const DWORD r = rename_over_open_target(from, to);
      if (r == ERROR_SUCCESS) return {};
      // Not offered here (an older system, another file system): only waiting is left.
      if (!rename_busy(r)) posix_rename = false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return make_err(win32::from_error(err));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

Result<void, IoError> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return make_err(win32::last_error());
  return {};
}

Result<void, IoError> rename_exchange(const fs::path& a, const fs::path& b) {
  // No atomic exchange here; tell a missing side apart as POSIX does, so that callers choose
  // between a plain rename and their two-step fallback.
  if (attributes_of(a) == INVALID_FILE_ATTRIBUTES || attributes_of(b) == INVALID_FILE_ATTRIBUTES) {
    return make_err(win32::last_error());
  }
  return make_err(IoError::from_errno(ENOSYS));
}

Result<void, IoError> hard_link(const fs::path& from, const fs::path& to) {
  if (!::CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return make_err(win32::last_error());
  return {};
}

Result<void, IoError> remove_file(const fs::path& path) {
  if (!::DeleteFileW(path.c_str())) {
    const DWORD err = ::GetLastError();
    const DWORD a = attributes_of(path);
    if (err == ERROR_ACCESS_DENIED && a != INVALID_FILE_ATTRIBUTES) {
      if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0 && (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return make_err(IoError::from_errno(EISDIR));
      }
      if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0 && ::RemoveDirectoryW(path.c_str())) return {};  // a directory link
    }
    return make_err(win32::from_error(err));
  }
  return {};
}

// A file opened elsewhere without delete sharing refuses with a sharing violation; one opened
// with it is removed but keeps its name (access denied to every later open or removal) until its
// last handle closes, and keeps its directory from being removed (not empty) until then.
Result<void, IoError> detail::remove_tree_entry(const fs::path& path, bool directory, bool& busy) {
  busy = false;
  if (directory ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str())) return {};
  const DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return make_err(win32::from_error(err));
  const DWORD a = attributes_of(path);
  if (!directory && err == ERROR_ACCESS_DENIED && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      ::RemoveDirectoryW(path.c_str())) {
    return {};  // a link to a directory (a junction or a directory symbolic link) itself
  }
  const bool read_only = a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0;
  busy = err == ERROR_SHARING_VIOLATION || err == ERROR_DIR_NOT_EMPTY || (err == ERROR_ACCESS_DENIED && !read_only);
  return make_err(win32::from_error(err));
}

Result<void, IoError> make_dir(const fs::path& path, FileMode) {
  if (!::CreateDirectoryW(path.c_str(), nullptr)) return make_err(win32::last_error());
  return {};
}

Result<void, IoError> set_mode(const fs::path& path, FileMode mode) {
  const DWORD a = attributes_of(path);
  if (a == INVALID_FILE_ATTRIBUTES) return make_err(win32::last_error());
  if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
  const DWORD want = (mode & 0222) == 0 ? (a | FILE_ATTRIBUTE_READONLY) : (a & ~DWORD(FILE_ATTRIBUTE_READONLY));
  if (want != a && !::SetFileAttributesW(path.c_str(), want)) return make_err(win32::last_error());
  return {};
}

Result<std::vector<DirEntry>, IoError> list_directory(const fs::path& dir) {
  const fs::path base = dir.empty() ? fs::path(".") : dir;
  auto self = path_info(base, false);
  if (!self) return make_err(std::move(self).error());
  if (self->is_symlink()) return make_err(IoError::from_errno(ELOOP));
  if (!self->is_directory()) return make_err(IoError::from_errno(ENOTDIR));
  WIN32_FIND_DATAW fd{};
  const fs::path pattern = base / L"*";
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  std::vector<DirEntry> out;
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return out;  // empty
    return make_err(win32::from_error(err));
  }
  do {
    const std::wstring_view wname(fd.cFileName);
    if (wname == L"." || wname == L"..") continue;
    DirEntry e;
    e.name = win32::narrow(wname);
    const bool link = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_link_tag(fd.dwReserved0);
    e.info.kind = link                                                 ? FileKind::Symlink
                  : (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Directory
                                                                          : FileKind::Regular;
    e.info.size = (std::uint64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
    e.info.mtime_ns = filetime_to_unix_ns(fd.ftLastWriteTime);
    e.info.mode = e.info.kind == FileKind::Directory                   ? 0777
                  : (fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444
                                                                         : 0666;
    out.push_back(std::move(e));
  } while (::FindNextFileW(h, &fd));
  const DWORD err = ::GetLastError();
  ::FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return make_err(win32::from_error(err));
  return out;
}

Result<TempFile, IoError> create_temp_file(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  auto bad = [](std::string_view s) { return s.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos; };
  if (bad(prefix) || bad(suffix)) return make_err(IoError::custom("invalid temporary file name"));
  fs::path base = dir;
  if (base.empty()) {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) return make_err(IoError::from_error_code(ec));
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = base / utf8_path(std::string(prefix) + random_suffix(6) + std::string(suffix));
    auto fd = open_file(p, kWrite | kCreate | kExclusive, 0600);
    if (fd) return TempFile{std::move(fd).value(), std::move(p)};
    if (!fd.error().already_exists()) return make_err(std::move(fd).error());
  }
  return make_err(IoError::from_errno(EEXIST));
}

namespace {
// The byte that locks stand on: far past the end of any file of ours, so that the locks (which
// Windows enforces on reads and writes of the range) never get in the way of the data.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
}  // namespace

Result<void, IoError> detail::lock_fd_once(int fd, LockKind kind, bool blocking) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return make_err(IoError::from_errno(EBADF));
  OVERLAPPED ov{};
  ov.OffsetHigh = kLockOffsetHigh;
  DWORD flags = kind == LockKind::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  if (!blocking) flags |= LOCKFILE_FAIL_IMMEDIATELY;
  if (!::LockFileEx(h, flags, 0, 1, 0, &ov)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return make_err(IoError::from_errno(EWOULDBLOCK));
    return make_err(win32::from_error(err));
  }
  return {};
}

void unlock_fd(int fd) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return;
  OVERLAPPED ov{};
  ov.OffsetHigh = kLockOffsetHigh;
  (void)::UnlockFileEx(h, 0, 1, 0, &ov);
}

// ---- private directories --------------------------------------------------------------------

namespace {

// A directory that is not a link. Its access list comes from the parent (the user's profile or
// temp directory, private to the user), which is what Windows offers in place of mode bits.
Result<void, IoError> check_private_dir(const fs::path& path) {
  auto info = path_info(path, false);
  if (!info) return make_err(std::move(info).error());
  if (info->is_symlink()) return make_err(IoError::custom(fmt::format("{} is a symbolic link", path.string())));
  if (!info->is_directory()) return make_err(IoError::custom(fmt::format("{} is not a directory", path.string())));
  return {};
}

}  // namespace

Result<PrivateTempDir, IoError> PrivateTempDir::create(std::string_view prefix, const fs::path& parent) {
  if (prefix.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return make_err(IoError::custom(fmt::format("invalid temporary directory prefix {}", text::debug_str(prefix))));
  }
  fs::path base = parent;
  if (base.empty()) {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) return make_err(IoError::from_error_code(ec));
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = base / utf8_path(std::string(prefix) + random_suffix(6));
    auto made = make_dir(p, 0700);
    if (made) {
      PrivateTempDir dir{std::move(p)};
      if (auto r = check_private_dir(dir.path_); !r) return make_err(std::move(r).error());
      return dir;
    }
    if (!made.error().already_exists()) return make_err(std::move(made).error());
  }
  return make_err(IoError::from_errno(EEXIST));
}

Result<void, IoError> ensure_private_dir(const fs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return make_err(IoError::from_error_code(ec));
  }
  if (auto r = make_dir(path, 0700); !r && !r.error().already_exists()) return make_err(std::move(r).error());
  return check_private_dir(path);
}

}  // namespace tovi_core::platform
