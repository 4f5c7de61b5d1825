#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tovi_testing/pty.hpp"

namespace tovi_testing {

bool Pty::available() { return true; }

Pty::Pty() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
  char n[128];
  if (::ptsname_r(master_, n, sizeof n) != 0) throw std::runtime_error("ptsname failed");
  path_ = n;
  termios t{};
  if (::tcgetattr(master_, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(master_, TCSANOW, &t);
  }
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() {
  if (master_ >= 0) ::close(master_);
}

bool Pty::write(std::span<const std::uint8_t> b) const {
  std::size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::write(master_, b.data() + done, b.size() - done);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

long Pty::read(std::span<std::uint8_t> out) const {
  const ssize_t n = ::read(master_, out.data(), out.size());
  if (n < 0) return errno == EAGAIN ? 0 : -1;
  return static_cast<long>(n);
}

}  // namespace tovi_testing
