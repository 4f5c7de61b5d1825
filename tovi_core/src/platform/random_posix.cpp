#include "tovi_core/platform/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tovi_core/text.hpp"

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
      if (errno == ENOSYS) return from_urandom(out.subspan(done));
      return make_err(IoError::last_os_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {
void fill_or_throw(std::span<std::uint8_t> out) {
  auto r = random_bytes(out);
  if (!r) throw std::system_error(r.error().code, std::generic_category(), "system random source failed");
}
}  // namespace

std::uint64_t random_u64() {
  std::uint8_t b[8];
  fill_or_throw(b);
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

Uuid Uuid::new_v4() {
  Uuid u;
  fill_or_throw(u.bytes);
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

std::string Uuid::simple() const {
  static const char* tab = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (auto b : bytes) {
    s += tab[b >> 4];
    s += tab[b & 0xF];
  }
  return s;
}

std::string Uuid::hyphenated() const {
  std::string s = simple();
  s.insert(20, 1, '-');
  s.insert(16, 1, '-');
  s.insert(12, 1, '-');
  s.insert(8, 1, '-');
  return s;
}

}  // namespace tovi_core::platform
