/*
 * Finds serial ports through sysfs and opens and drives them through termios. Both lookups start
 * at a tty's device link and climb the parent directories to the USB device. An opened descriptor
 * stays non-blocking for its whole life, so reading and writing wait in poll and take "not ready"
 * as a normal answer. The caller owns the descriptor and gives it back through close_serial_port.
 */
#include "tovi_core/platform/serial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tovi_core::platform {

namespace fs = std::filesystem;

namespace {

// An empty first line gives an empty string; nullopt means that the file could not be opened or
// holds nothing.
std::optional<std::string> read_line(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  if (!in || !std::getline(in, s)) return std::nullopt;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// termios takes its own speed codes, not plain numbers. A rate outside this table, say 250000,
// gives nullopt, which open_serial_port turns into EINVAL.
std::optional<speed_t> speed_of(unsigned baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return std::nullopt;
  }
}

}  // namespace

Result<std::vector<SerialPortInfo>, IoError> list_serial_ports() {
  std::error_code ec;
  std::vector<SerialPortInfo> out;
  const fs::path root = "/sys/class/tty";
  // A system without this directory has an empty list, not an error.
  if (!fs::exists(root, ec)) return out;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const fs::path dev = it->path() / "device";
    // Entries without a device link, such as virtual terminals, are left out.
    if (!fs::exists(dev, ec)) continue;
    SerialPortInfo info;
    info.name = "/dev/" + name;
    // Walk up from the tty's device to the USB device that carries idVendor / idProduct.
    fs::path p = fs::canonical(dev, ec);
    // A USB adapter's port usually sits below its interface, which sits below the device:
    // .../1-2/1-2:1.0/ttyUSB0 finds the ids at depth 2. A port with no ids within six levels is
    // still listed, without USB data.
    for (int depth = 0; !ec && depth < 6 && !p.empty() && p != p.root_path(); ++depth, p = p.parent_path()) {
      auto vid = read_line(p / "idVendor");
      auto pid = read_line(p / "idProduct");
      if (vid && pid) {
        info.usb = true;
        // sysfs writes the ids as bare hex digits, hence base 16: "00ff" is 255.
        info.vid = static_cast<std::uint16_t>(std::strtoul(vid->c_str(), nullptr, 16));
        info.pid = static_cast<std::uint16_t>(std::strtoul(pid->c_str(), nullptr, 16));
        info.serial_number = read_line(p / "serial");
        break;
      }
    }
    ec.clear();
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<std::string> serial_port_usb_serial(const std::string& name) {
  const fs::path p(name);
  const std::string base = p.filename().string();
  // Only the last path part is used, so "/dev/ttyUSB0" and "ttyUSB0" are the same port; a dot name
  // would lead out of the tty's own directory.
  if (base.empty() || base == "." || base == "..") return std::nullopt;
  std::error_code ec;
  fs::path dev = fs::canonical(fs::path("/sys/class/tty") / base / "device", ec);
  if (ec) return std::nullopt;
  // Walk up from the interface to the USB device that carries idVendor and serial.
  for (int i = 0; i < 4 && !dev.empty() && dev != dev.root_path(); ++i, dev = dev.parent_path()) {
    // The search ends at the first device with ids, even when it has no serial: a hub further up
    // has ids too, and its serial would be the wrong one.
    if (fs::exists(dev / "idVendor", ec)) {
      std::ifstream f(dev / "serial");
      std::string s;
      if (f && std::getline(f, s) && !s.empty()) return s;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Result<NativeSerial, IoError> open_serial_port(const std::string& name, unsigned baud, bool exclusive) {
  const auto speed = speed_of(baud);
  if (!speed) return make_err(IoError::from_errno(EINVAL));
  // O_NONBLOCK also keeps the open from waiting for a carrier signal.
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return make_err(IoError::last_os_error());
  if (!exclusive) {
    // Best effort: a port whose settings cannot be read is used as it is.
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0) {
      ::cfmakeraw(&tio);
      ::cfsetispeed(&tio, *speed);
      ::cfsetospeed(&tio, *speed);
      tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
      tio.c_cflag |= CS8 | CLOCAL | CREAD;
      ::tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
  }
  // The error is an argument, so it is taken from errno before close can change it.
  auto fail = [fd](IoError e) {
    ::close(fd);
    return make_err(std::move(e));
  };
  // The lock is advisory and turns away only programs that also call flock, at once instead of
  // waiting; TIOCEXCL then makes later plain opens fail for ordinary users.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(IoError::last_os_error());
  if (::ioctl(fd, TIOCEXCL) != 0) return fail(IoError::last_os_error());
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail(IoError::last_os_error());
  ::cfmakeraw(&tio);
  // The character size is a field of several bits, so it is cleared before CS8 is set.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // An empty port then answers a non-blocking read with EAGAIN, which serial_read reports as 0
  // bytes.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, *speed);
  ::cfsetospeed(&tio, *speed);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail(IoError::last_os_error());
  return fd;
}

void close_serial_port(NativeSerial h) {
  if (h >= 0) ::close(h);
}

Result<void, IoError> serial_write_all(NativeSerial fd, std::span<const std::byte> b, int timeout_ms) {
  std::size_t off = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (off < b.size()) {
    const ssize_t n = ::write(fd, b.data() + off, b.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return make_err(IoError::last_os_error());
    // Looked at only when a write made no progress, so even a timeout of 0 gets one attempt.
    if (std::chrono::steady_clock::now() > deadline) return make_err(IoError::from_errno(ETIMEDOUT));
    // Waits in slices of 50 ms so that the deadline is looked at again; a stuck port can overrun
    // it by about one slice.
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 50);
  }
  return {};
}

// A result of 0 is no error: the time ran out, a signal came, or nothing was there after all, so
// it can come before timeout_ms is over.
Result<std::size_t, IoError> serial_read(NativeSerial fd, std::span<std::byte> out, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  const int pr = ::poll(&p, 1, timeout_ms);
  if (pr < 0) {
    if (errno == EINTR) return std::size_t{0};
    return make_err(IoError::last_os_error());
  }
  if (pr == 0) return std::size_t{0};
  // Bytes that arrived before a hang-up are still read; the error is reported once no input is
  // left.
  if ((p.revents & POLLIN) == 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    return make_err(IoError::from_errno(EIO));
  }
  const ssize_t n = ::read(fd, out.data(), out.size());
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return std::size_t{0};
    return make_err(IoError::last_os_error());
  }
  return static_cast<std::size_t>(n);
}

Result<void, IoError> serial_drain(NativeSerial fd) {
  // A descriptor that is no terminal, or cannot drain, has nothing to wait for and counts as
  // drained.
  if (::tcdrain(fd) != 0 && errno != ENOTTY && errno != EINVAL) return make_err(IoError::last_os_error());
  return {};
}

}  // namespace tovi_core::platform
