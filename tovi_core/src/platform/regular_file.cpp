// Host-given paths opened as regular files only, on top of the file primitives of each system.
#include "tovi_core/platform/regular_file.hpp"

#include <cerrno>
#include <cstddef>

#include <fmt/format.h>

#include "files_detail.hpp"

namespace tovi_core::platform {

namespace {

// Checks what a non-blocking open gave, then lets the descriptor block again.
Result<UniqueFd, IoError> keep_if_regular(Result<UniqueFd, IoError> opened) {
  if (!opened) {
    // A FIFO without a reader (or a socket) refuses a non-blocking write open with ENXIO.
    if (opened.error().code == ENXIO) return make_err(IoError::custom(kNotRegularFile));
    // Other open errors, such as a missing file, go to the caller unchanged.
    return opened;
  }
  // The type is asked of the open descriptor, not of the path, so a path replaced after the open
  // cannot change the answer.
  const auto info = file_info(opened->get());
  if (!info) return make_err(info.error());
  if (info->is_directory()) return make_err(IoError::from_errno(EISDIR));
  if (!info->is_regular()) return make_err(IoError::custom(kNotRegularFile));
  set_blocking(opened->get());
  return opened;
}

template <class Bytes>
Result<void, IoError> read_bounded(const std::filesystem::path& path, Bytes& out, std::uint64_t limit) {
  out.clear();
  auto fd = open_regular_read(path);
  if (!fd) return make_err(std::move(fd).error());
  const auto info = file_info(fd->get());
  if (!info) return make_err(info.error());
  // A file of exactly `limit` bytes passes: with a limit of 10, size 10 is read and size 11 is
  // refused before any reading.
  if (info->size > limit) return make_err(file_too_large(limit));
  if (auto r = read_to_end(fd->get(), out, limit); !r) return r;
  // The file may have grown since the size was taken, and some systems report 0 for files with
  // content (/proc), so the bytes read are counted as well.
  if (out.size() > limit) {
    out.clear();
    return make_err(file_too_large(limit));
  }
  return {};
}

}  // namespace

IoError file_too_large(std::uint64_t limit) { return IoError::custom(fmt::format("file larger than {} bytes", limit)); }

Result<UniqueFd, IoError> open_regular_read(const std::filesystem::path& path) {
  return keep_if_regular(open_file(path, kRead | kNonBlocking));
}

Result<UniqueFd, IoError> create_regular_write(const std::filesystem::path& path) {
  return keep_if_regular(open_file(path, kWrite | kCreate | kTruncate | kNonBlocking, 0666));
}

// Without kTruncate the old content stays, unlike create_regular_write; a caller can cut it
// afterwards with truncate_at.
Result<UniqueFd, IoError> open_regular_write(const std::filesystem::path& path) {
  return keep_if_regular(open_file(path, kWrite | kCreate | kNonBlocking, 0666));
}

Result<void, IoError> read_regular_file(const std::filesystem::path& path, std::string& out, std::uint64_t limit) {
  return read_bounded(path, out, limit);
}

Result<void, IoError> read_regular_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out,
                                        std::uint64_t limit) {
  return read_bounded(path, out, limit);
}

Result<void, IoError> truncate_at(int fd, std::uint64_t size) {
  if (auto r = truncate_file(fd, size); !r) return r;
  // Truncating does not move the file position. Left at 100 after a cut to 40, the next write
  // would leave a gap of zeros from 40 to 99.
  return detail::seek_file(fd, size);
}

Result<std::optional<std::uint8_t>, IoError> last_byte(int fd) {
  const auto info = file_info(fd);
  if (!info) return make_err(info.error());
  // An empty file has no last byte: that is an empty optional, not an error, and it keeps `size -
  // 1` from wrapping round.
  if (info->size == 0) return std::optional<std::uint8_t>();
  std::byte b{};
  auto n = read_at(fd, std::span(&b, 1), info->size - 1);
  if (!n) return make_err(std::move(n).error());
  // The file shrank between the size query and the read, so it is answered like an empty one.
  if (*n == 0) return std::optional<std::uint8_t>();
  return std::optional<std::uint8_t>(static_cast<std::uint8_t>(b));
}

}  // namespace tovi_core::platform
