#include "tovi_core/platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "tovi_core/platform/random.hpp"
#include "tovi_core/text.hpp"

namespace tovi_core::platform {

namespace fs = std::filesystem;

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void, IoError> write_all(int fd, std::span<const std::byte> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(IoError::last_os_error());
    }
    if (n == 0) return make_err(IoError::custom("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

template <class Bytes>
Result<void, IoError> read_to_end_into(int fd, Bytes& out, std::uint64_t limit) {
  const std::size_t start = out.size();
  std::size_t got = 0;
  constexpr std::size_t kChunk = 64 * 1024;
  while (got <= limit) {
    out.resize(start + got + kChunk);
    const ssize_t n = ::read(fd, out.data() + start + got, kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.resize(start + got);
      return make_err(IoError::last_os_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(start + got);
  return {};
}

}  // namespace

Result<void, IoError> read_to_end(int fd, std::string& out, std::uint64_t limit) {
  return read_to_end_into(fd, out, limit);
}
Result<void, IoError> read_to_end(int fd, std::vector<std::uint8_t>& out, std::uint64_t limit) {
  return read_to_end_into(fd, out, limit);
}

namespace {

std::string random_hex32() {
  std::uint8_t b[16];
  if (!random_bytes(b)) {
    // Uniqueness still comes from O_EXCL; fall back to something that varies.
    const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < 16; ++i) {
      b[i] = static_cast<std::uint8_t>((t >> ((i % 8) * 8)) ^ static_cast<std::uint64_t>(::getpid()) ^
                                       static_cast<std::uint64_t>(i));
    }
  }
  static const char* tab = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (auto x : b) {
    s += tab[x >> 4];
    s += tab[x & 0xF];
  }
  return s;
}

}  // namespace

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

Result<void, AtomicWriteError> write_file_atomic(const fs::path& target, std::span<const std::byte> data,
                                                 const AtomicWriteOptions& opts) {
  fs::path tmp;
  auto error = [&](AtomicWriteStep step, IoError io) {
    AtomicWriteError e;
    static_cast<IoError&>(e) = std::move(io);
    e.step = step;
    e.temp = tmp;
    return make_err(std::move(e));
  };
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return error(AtomicWriteStep::Create, IoError::custom(fmt::format("{} has no file name", target.string())));
  }
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");

  UniqueFd fd;
  if (!opts.temp_name.empty()) {
    tmp = dir / opts.temp_name;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (opts.reuse_temp ? O_TRUNC : O_EXCL);
    fd.reset(::open(tmp.c_str(), flags, opts.mode));
    if (!fd) return error(AtomicWriteStep::Create, IoError::last_os_error());
  } else {
    // Keep the temp name within NAME_MAX even for long targets.
    const std::string stem(text::truncate_utf8(name, 200));
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
      tmp = dir / ("." + stem + "." + random_hex32() + ".tmp");
      int f = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, opts.mode);
      if (f >= 0) {
        fd.reset(f);
      } else if (errno != EEXIST) {
        return error(AtomicWriteStep::Create, IoError::last_os_error());
      }
    }
    if (!fd) return error(AtomicWriteStep::Create, IoError::from_errno(EEXIST));
  }

  auto fail = [&](AtomicWriteStep step, IoError e) {
    fd.reset();
    if (!opts.keep_temp_on_failure) ::unlink(tmp.c_str());
    return error(step, std::move(e));
  };
  if (auto r = write_all(fd.get(), data); !r) return fail(AtomicWriteStep::Write, std::move(r).error());
  if (opts.sync && ::fsync(fd.get()) != 0) return fail(AtomicWriteStep::Sync, IoError::last_os_error());
  if (::close(fd.release()) != 0) return fail(AtomicWriteStep::Close, IoError::last_os_error());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(AtomicWriteStep::Rename, IoError::last_os_error());
  if (opts.sync) {
    if (auto r = sync_dir(dir); !r) return error(AtomicWriteStep::SyncDir, std::move(r).error());
  }
  return {};
}

Result<void, AtomicWriteError> write_file_atomic(const fs::path& target, std::string_view data,
                                                 const AtomicWriteOptions& opts) {
  return write_file_atomic(target, std::as_bytes(std::span<const char>(data.data(), data.size())), opts);
}

Result<UniqueFd, IoError> create_exclusive(const fs::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return make_err(IoError::last_os_error());
  return UniqueFd(fd);
}

// ---- FileLock -------------------------------------------------------------------------------

Result<FileLock, IoError> FileLock::acquire(UniqueFd fd, Kind kind, std::chrono::milliseconds timeout) {
  if (!fd) return make_err(IoError::from_errno(EBADF));
  const int op = kind == Kind::Exclusive ? LOCK_EX : LOCK_SH;
  if (timeout.count() < 0) {
    while (::flock(fd.get(), op) != 0) {
      if (errno != EINTR) return make_err(IoError::last_os_error());
    }
    return FileLock(std::move(fd));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd.get(), op | LOCK_NB) == 0) return FileLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return make_err(IoError::last_os_error());
    if (timeout.count() == 0) return make_err(IoError::from_errno(EWOULDBLOCK));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return make_err(IoError::from_errno(ETIMEDOUT));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                      std::chrono::milliseconds(1);
    std::this_thread::sleep_for(std::min(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

namespace {
Result<UniqueFd, IoError> open_lock_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return make_err(IoError::last_os_error());
  return UniqueFd(fd);
}
}  // namespace

Result<FileLock, IoError> FileLock::lock(const fs::path& path, Kind kind) {
  auto fd = open_lock_file(path);
  if (!fd) return make_err(std::move(fd).error());
  return acquire(std::move(fd).value(), kind, std::chrono::milliseconds(-1));
}

Result<FileLock, IoError> FileLock::try_lock(const fs::path& path, Kind kind) {
  auto fd = open_lock_file(path);
  if (!fd) return make_err(std::move(fd).error());
  return acquire(std::move(fd).value(), kind, std::chrono::milliseconds(0));
}

Result<FileLock, IoError> FileLock::lock_for(const fs::path& path, std::chrono::milliseconds timeout, Kind kind) {
  auto fd = open_lock_file(path);
  if (!fd) return make_err(std::move(fd).error());
  if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
  return acquire(std::move(fd).value(), kind, timeout);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    unlock();
    fd_ = std::move(o.fd_);
  }
  return *this;
}

FileLock::~FileLock() { unlock(); }

void FileLock::unlock() {
  if (!fd_) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

// ---- private directories --------------------------------------------------------------------

namespace {

// Opens `path` without following a final symlink and checks it is our own directory;
// group/other permission bits are dropped.
Result<void, IoError> check_private_dir(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return make_err(IoError::custom(fmt::format("{} is a symbolic link", path.string())));
      return make_err(IoError::custom(fmt::format("{} is not a directory", path.string())));
    }
    return make_err(IoError::from_errno(err));
  }
  UniqueFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_err(IoError::last_os_error());
  if (!S_ISDIR(st.st_mode)) return make_err(IoError::custom(fmt::format("{} is not a directory", path.string())));
  if (st.st_uid != ::geteuid()) {
    return make_err(IoError::custom(fmt::format("{} is not owned by the current user", path.string())));
  }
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
    if (ec) return make_err(IoError::from_errno(ec.value()));
  }
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return make_err(IoError::last_os_error());
  PrivateTempDir dir{fs::path(templ)};
  if (auto r = check_private_dir(dir.path_); !r) return make_err(std::move(r).error());
  return dir;
}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

PrivateTempDir::~PrivateTempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path PrivateTempDir::release() {
  fs::path p = std::move(path_);
  path_.clear();
  return p;
}

Result<void, IoError> ensure_private_dir(const fs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return make_err(IoError::from_errno(ec.value()));
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return make_err(IoError::last_os_error());
  return check_private_dir(path);
}

}  // namespace tovi_core::platform
