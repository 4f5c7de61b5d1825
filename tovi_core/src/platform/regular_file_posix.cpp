/*
 * Opens paths without blocking, refuses what is not a regular file, and hands out a descriptor
 * that blocks again. The bounded reads go through the same open and check the limit twice, by the
 * reported size and by the bytes read. The remaining functions work on a descriptor the caller
 * already holds and leave it open.
 */
#include "tovi_core/platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace tovi_core::platform {

namespace {

// Checks what an O_NONBLOCK open gave, then lets the descriptor block again.
Result<UniqueFd, IoError> keep_if_regular(int raw) {
  // errno still belongs to the open call in the argument, so nothing that could change it may come
  // before these tests.
  if (raw < 0) {
    // A FIFO without a reader (or a socket) refuses a non-blocking write open with ENXIO.
    if (errno == ENXIO) return make_err(IoError::custom(kNotRegularFile));
    return make_err(IoError::last_os_error());
  }
  // Owned from here on, so the early returns need no close; each error value is built from errno
  // before `fd` is destroyed.
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(raw, &st) != 0) return make_err(IoError::last_os_error());
  if (S_ISDIR(st.st_mode)) return make_err(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return make_err(IoError::custom(kNotRegularFile));
  // Only O_NONBLOCK is taken out; the other status flags are written back as they were.
  const int flags = ::fcntl(raw, F_GETFL);
  if (flags < 0 || ::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK) != 0) return make_err(IoError::last_os_error());
  return fd;
}

template <class Bytes>
Result<void, IoError> read_bounded(const std::filesystem::path& path, Bytes& out, std::uint64_t limit) {
  out.clear();
  auto fd = open_regular_read(path);
  if (!fd) return make_err(std::move(fd).error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return make_err(IoError::last_os_error());
  if (static_cast<std::uint64_t>(st.st_size) > limit) return make_err(file_too_large(limit));
  if (auto r = read_to_end(fd->get(), out, limit); !r) return r;
  // Catches a file that grew after fstat, or one whose size is reported as 0 though it has
  // content. `out` is emptied, so a caller never gets a cut-off file with this error.
  if (out.size() > limit) {
    out.clear();
    return make_err(file_too_large(limit));
  }
  return {};
}

}  // namespace

IoError file_too_large(std::uint64_t limit) { return IoError::custom(fmt::format("file larger than {} bytes", limit)); }

Result<UniqueFd, IoError> open_regular_read(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the controlling one before the type check refuses it.
  return keep_if_regular(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

Result<UniqueFd, IoError> create_regular_write(const std::filesystem::path& path) {
  return keep_if_regular(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
}

Result<void, IoError> read_regular_file(const std::filesystem::path& path, std::string& out, std::uint64_t limit) {
  return read_bounded(path, out, limit);
}

Result<void, IoError> read_regular_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out,
                                        std::uint64_t limit) {
  return read_bounded(path, out, limit);
}

Result<void, IoError> truncate_at(int fd, std::uint64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return make_err(IoError::last_os_error());
  }
  // ftruncate leaves the offset alone; moved to the new end, the next write continues there
  // without a gap.
  if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) return make_err(IoError::last_os_error());
  return {};
}

Result<std::optional<std::uint8_t>, IoError> last_byte(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_err(IoError::last_os_error());
  if (st.st_size <= 0) return std::optional<std::uint8_t>();
  unsigned char b = 0;
  for (;;) {
    // pread leaves the file offset alone, so a caller can ask in the middle of appending. For a
    // size of 10 it reads offset 9.
    const ssize_t n = ::pread(fd, &b, 1, st.st_size - 1);
    if (n == 1) return std::optional<std::uint8_t>(b);
    if (n == 0) return std::optional<std::uint8_t>();
    if (errno != EINTR) return make_err(IoError::last_os_error());
  }
}

}  // namespace tovi_core::platform
