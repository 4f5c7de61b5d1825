/*
 * Fills a buffer through getrandom, going round again after short reads and signals, and falls
 * back to reading /dev/urandom on a kernel without that call.
 */
#include "tovi_core/platform/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace tovi_core::platform {

namespace {
Result<void, IoError> from_urandom(std::span<std::uint8_t> out) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_err(IoError::last_os_error());
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is taken before close, which may change errno. A read of 0 sets no errno, so it
      // gets a message of its own.
      IoError e = n < 0 ? IoError::last_os_error() : IoError::custom("unexpected end of /dev/urandom");
      ::close(fd);
      return make_err(std::move(e));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}
}  // namespace

Result<void, IoError> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only the part not yet filled is handed on; the bytes before `done` stay.
      if (errno == ENOSYS) return from_urandom(out.subspan(done));
      return make_err(IoError::last_os_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tovi_core::platform
