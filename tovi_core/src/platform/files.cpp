// The parts of the file layer that are the same on every system: they only use the primitives of
// files_posix.cpp / files_win32.cpp.
#include "tovi_core/platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "tovi_core/platform/random.hpp"
#include "tovi_core/platform/system.hpp"
#include "tovi_core/text.hpp"
#include "files_detail.hpp"

namespace tovi_core::platform {

namespace fs = std::filesystem;

Result<void, IoError> write_all(int fd, std::string_view data) {
  return write_all(fd, std::as_bytes(std::span<const char>(data.data(), data.size())));
}

namespace {

// Appends to what out already holds until end of file or until got passes limit. limit is a stop
// mark, not a cap: with limit 10 and a 100-byte file the first read may deliver all 100 bytes, and
// the loop then ends with success.
template <class Bytes>
Result<void, IoError> read_to_end_into(int fd, Bytes& out, std::uint64_t limit) {
  const std::size_t start = out.size();
  std::size_t got = 0;
  constexpr std::size_t kChunk = 64 * 1024;
  while (got <= limit) {
    // Grows by a whole chunk before each read, so both exits must trim out back to the bytes
    // received. After an error the bytes read so far stay.
    out.resize(start + got + kChunk);
    auto n = read_some(fd, std::as_writable_bytes(std::span(out.data() + start + got, kChunk)));
    if (!n) {
      out.resize(start + got);
      return make_err(std::move(n).error());
    }
    if (*n == 0) break;
    got += *n;
  }
  out.resize(start + got);
  return {};
}

std::string random_hex32() {
  std::uint8_t b[16];
  if (!random_bytes(b)) {
    // Uniqueness still comes from the exclusive create; fall back to something that varies.
    const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < 16; ++i) {
      // The eight clock bytes are used twice; the xor with i keeps bytes 0 and 8, which share a
      // clock byte, from being equal.
      b[i] = static_cast<std::uint8_t>((t >> ((i % 8) * 8)) ^ static_cast<std::uint64_t>(process_id()) ^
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

Result<void, IoError> read_to_end(int fd, std::string& out, std::uint64_t limit) {
  return read_to_end_into(fd, out, limit);
}
Result<void, IoError> read_to_end(int fd, std::vector<std::uint8_t>& out, std::uint64_t limit) {
  return read_to_end_into(fd, out, limit);
}

// Writes a temporary file beside target and renames it over target, so a reader opening target
// finds the old content or the new, not a partial write. With opts.sync the data is flushed before
// the rename and the directory after it; otherwise a crash could leave the new name without its
// data.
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
  // UTF-8 on every system (on Windows the path holds UTF-16 and string() converts it).
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return error(AtomicWriteStep::Create, IoError::custom(fmt::format("{} has no file name", target.string())));
  }
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");

  UniqueFd fd;
  if (!opts.temp_name.empty()) {
    tmp = dir / utf8_path(opts.temp_name);
    // With reuse_temp a leftover file is emptied and reused; otherwise an existing one makes the
    // open fail. That failure goes through error, not fail, so the existing file is left in place.
    auto f = open_file(tmp, kWrite | kCreate | kNoFollow | (opts.reuse_temp ? kTruncate : kExclusive), opts.mode);
    if (!f) return error(AtomicWriteStep::Create, std::move(f).error());
    fd = std::move(f).value();
  } else {
    // Keep the temp name within NAME_MAX even for long targets.
    const std::string stem(text::truncate_utf8(name, 200));
    // Only a name that already exists leads to another try. With a 200-byte stem the name has 1 +
    // 200 + 1 + 32 + 4 = 238 bytes, below the usual limit of 255.
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
      tmp = dir / utf8_path("." + stem + "." + random_hex32() + ".tmp");
      auto f = open_file(tmp, kWrite | kCreate | kExclusive | kNoFollow, opts.mode);
      if (f) {
        fd = std::move(f).value();
      } else if (!f.error().already_exists()) {
        return error(AtomicWriteStep::Create, std::move(f).error());
      }
    }
    if (!fd) return error(AtomicWriteStep::Create, IoError::from_errno(EEXIST));
  }

  // For failures once the temporary file is open. It closes before removing, since Windows can
  // refuse to delete an open file, and ignores a failed removal so that the original error is
  // reported.
  auto fail = [&](AtomicWriteStep step, IoError e) {
    fd.reset();
    if (!opts.keep_temp_on_failure) (void)remove_file(tmp);
    return error(step, std::move(e));
  };
  if (auto r = write_all(fd.get(), data); !r) return fail(AtomicWriteStep::Write, std::move(r).error());
  if (opts.sync) {
    if (auto r = sync_file(fd.get()); !r) return fail(AtomicWriteStep::Sync, std::move(r).error());
  }
  if (auto r = close_file(std::move(fd)); !r) return fail(AtomicWriteStep::Close, std::move(r).error());
  if (auto r = rename_replace(tmp, target); !r) return fail(AtomicWriteStep::Rename, std::move(r).error());
  if (opts.sync) {
    // The rename is done, so target holds the new data even if this step fails, and no temporary
    // file is left to remove.
    if (auto r = sync_dir(dir); !r) return error(AtomicWriteStep::SyncDir, std::move(r).error());
  }
  return {};
}

Result<void, AtomicWriteError> write_file_atomic(const fs::path& target, std::string_view data,
                                                 const AtomicWriteOptions& opts) {
  return write_file_atomic(target, std::as_bytes(std::span<const char>(data.data(), data.size())), opts);
}

Result<UniqueFd, IoError> create_exclusive(const fs::path& path, FileMode mode) {
  return open_file(path, kWrite | kCreate | kExclusive, mode);
}

// ---- FileLock -------------------------------------------------------------------------------

Result<void, IoError> lock_fd(int fd, LockKind kind, std::chrono::milliseconds timeout) {
  if (fd < 0) return make_err(IoError::from_errno(EBADF));
  // A negative timeout waits inside the system call without limit; zero makes one attempt and
  // returns its would-block error; a positive one polls.
  if (timeout.count() < 0) return detail::lock_fd_once(fd, kind, true);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // The attempt comes before the clock check, so the lock is tried once more after the final
    // sleep.
    auto r = detail::lock_fd_once(fd, kind, false);
    if (r) return r;
    if (!r.error().would_block()) return r;
    if (timeout.count() == 0) return r;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return make_err(IoError::from_errno(ETIMEDOUT));
    // duration_cast rounds down, so 0.4 ms left would give a sleep of 0 ms; the added millisecond
    // carries the last sleep past the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                      std::chrono::milliseconds(1);
    std::this_thread::sleep_for(std::min(pause, left));
    // The waits grow as 1, 2, 4, 8, 16, 32 and then stay at 50 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Result<FileLock, IoError> FileLock::acquire(UniqueFd fd, Kind kind, std::chrono::milliseconds timeout) {
  if (!fd) return make_err(IoError::from_errno(EBADF));
  if (auto r = lock_fd(fd.get(), kind, timeout); !r) return make_err(std::move(r).error());
  return FileLock(std::move(fd));
}

namespace {
// Creates the file if needed but does not truncate it, so existing content survives. Releasing the
// lock does not delete the file.
Result<UniqueFd, IoError> open_lock_file(const fs::path& path) { return open_file(path, kReadWrite | kCreate, 0666); }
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
  // lock_fd takes a negative timeout as waiting forever, so here it becomes a single attempt.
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

// Unlocks explicitly, because on POSIX a close alone leaves the lock held while a duplicate of the
// descriptor is open. A second call does nothing.
void FileLock::unlock() {
  if (!fd_) return;
  unlock_fd(fd_.get());
  fd_.reset();
}

// ---- removing a tree -------------------------------------------------------------------------

namespace {

struct TreeRemoval {
  std::optional<IoError> first;  // the first failure
  bool busy = true;               // every failure may pass by waiting

  // Keeps the first error but combines may_pass over all failures: one lasting failure turns busy
  // off for the rest of the pass.
  void fail(IoError e, bool may_pass) {
    if (!first) first = std::move(e);
    busy = busy && may_pass;
  }
};

// One pass, deepest entries first; what vanishes meanwhile is no failure.
void remove_tree_once(const fs::path& p, int depth, TreeRemoval& out) {
  // Links are not followed, so a link to a directory is removed itself and its target stays.
  auto info = path_info(p, false);
  if (!info) {
    if (!info.error().not_found()) out.fail(std::move(info).error(), false);
    return;
  }
  const bool directory = info->is_directory();
  if (directory) {
    // Bounds the recursion, counting the root as depth 0; a directory at the limit is reported and
    // left with its content.
    if (depth >= kRemoveTreeMaxDepth) {
      out.fail(IoError::from_errno(ENAMETOOLONG), false);
      return;
    }
    auto entries = list_directory(p);
    if (!entries) {
      if (!entries.error().not_found()) out.fail(std::move(entries).error(), false);
      return;
    }
    // A failed child does not stop its siblings. Removing this directory may then fail as well,
    // but out keeps the child's error because it came first.
    for (const auto& e : *entries) remove_tree_once(p / utf8_path(e.name), depth + 1, out);
  }
  bool busy = false;
  auto removed = detail::remove_tree_entry(p, directory, busy);
  if (!removed && !removed.error().not_found()) out.fail(std::move(removed).error(), busy);
}

}  // namespace

// A path that does not exist counts as removed. Each round starts with a fresh TreeRemoval, so
// failures that have cleared are forgotten. On POSIX busy stays false after a failure, so there is
// just one pass.
Result<void, IoError> remove_tree(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + kRemoveTreeBusyFor;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    TreeRemoval pass;
    remove_tree_once(path, 0, pass);
    if (!pass.first) return {};
    if (!pass.busy || std::chrono::steady_clock::now() >= deadline) return make_err(std::move(*pass.first));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// ---- private directories --------------------------------------------------------------------

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) (void)remove_tree(path_);
    path_ = std::move(o.path_);
    // A moved-from path has an unspecified value, and an empty path_ is what marks an object as
    // owning nothing.
    o.path_.clear();
  }
  return *this;
}

PrivateTempDir::~PrivateTempDir() {
  if (path_.empty()) return;
  (void)remove_tree(path_);
}

// Hands the directory to the caller: with path_ empty the destructor no longer deletes it.
fs::path PrivateTempDir::release() {
  fs::path p = std::move(path_);
  path_.clear();
  return p;
}

}  // namespace tovi_core::platform
