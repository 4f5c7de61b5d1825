#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "sim_io.hpp"

namespace tovi_sim::io {

namespace {

// The family of the address in `a` (its first field on every system).
sa_family_t family_of(const SockAddr& a) {
  sa_family_t f{};
  std::memcpy(&f, a.data() + offsetof(sockaddr, sa_family), sizeof f);
  return f;
}

socklen_t length_of(const SockAddr& a) {
  return static_cast<socklen_t>(family_of(a) == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
}

}  // namespace

Handle udp_socket(const std::string& ip, std::uint16_t port, std::uint16_t& bound, bool shared) {
  static_assert(sizeof(sockaddr_in6) <= sizeof(SockAddr));
  const std::string host = bare_ip(ip);
  sockaddr_in a4{};
  sockaddr_in6 a6{};
  socklen_t alen = 0;
  sockaddr* a = nullptr;
  if (::inet_pton(AF_INET, host.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    a = reinterpret_cast<sockaddr*>(&a4);
    alen = sizeof a4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr) == 1) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    a = reinterpret_cast<sockaddr*>(&a6);
    alen = sizeof a6;
  } else {
    throw std::runtime_error("sim: bad bind address");
  }
  const int fd = ::socket(a->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("sim: socket failed: " + std::string(std::strerror(errno)));
  if (shared) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (::bind(fd, a, alen) != 0) {
    const int e = errno;
    ::close(fd);
    throw std::runtime_error("sim: bind failed: " + std::string(std::strerror(e)));
  }
  ::getsockname(fd, a, &alen);
  bound = ntohs(a->sa_family == AF_INET6 ? a6.sin6_port : a4.sin_port);
  return fd;
}

void close(Handle h) {
  if (h >= 0) ::close(static_cast<int>(h));
}

bool parse_ipv4(const std::string& text, std::array<std::uint8_t, 4>& out) {
  in_addr ip{};
  if (::inet_pton(AF_INET, text.c_str(), &ip) != 1) return false;
  std::memcpy(out.data(), &ip.s_addr, 4);
  return true;
}

std::array<std::uint8_t, 4> local_ip_toward(const SockAddr& peer) {
  std::array<std::uint8_t, 4> out{127, 0, 0, 1};
  if (family_of(peer) != AF_INET) return out;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in to{};
  std::memcpy(&to, peer.data(), sizeof to);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0) {
    std::memcpy(out.data(), &local.sin_addr.s_addr, 4);
  }
  ::close(fd);
  return out;
}

void set_port(SockAddr& addr, std::uint16_t port) {
  if (family_of(addr) == AF_INET6) {
    sockaddr_in6 a{};
    std::memcpy(&a, addr.data(), sizeof a);
    a.sin6_port = htons(port);
    std::memcpy(addr.data(), &a, sizeof a);
    return;
  }
  sockaddr_in a{};
  std::memcpy(&a, addr.data(), sizeof a);
  a.sin_port = htons(port);
  std::memcpy(addr.data(), &a, sizeof a);
}

void send_to(Handle h, std::span<const std::uint8_t> bytes, const SockAddr& to) {
  for (int tries = 0; tries < 1000; ++tries) {
    const ssize_t r = ::sendto(static_cast<int>(h), bytes.data(), bytes.size(), 0,
                               reinterpret_cast<const sockaddr*>(to.data()), length_of(to));
    if (r >= 0 || (errno != ENOBUFS && errno != EAGAIN)) return;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

long recv_from(Handle h, std::span<std::uint8_t> buf, SockAddr& from) {
  socklen_t len = sizeof(SockAddr);
  return static_cast<long>(::recvfrom(static_cast<int>(h), buf.data(), buf.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(from.data()), &len));
}

void set_recv_timeout(Handle h, int timeout_ms) {
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(static_cast<int>(h), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The socket is blocking (recv_from says per call that it must not wait).
long recv_from_wait(Handle h, std::span<std::uint8_t> buf, SockAddr& from) {
  socklen_t len = sizeof(SockAddr);
  return static_cast<long>(
      ::recvfrom(static_cast<int>(h), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(from.data()), &len));
}

Waker make_waker() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("sim: pipe failed");
  return {p[0], p[1]};
}

void wake(const Waker& w) {
  const char c = 1;
  (void)!::write(static_cast<int>(w.write), &c, 1);
}

void close(Waker& w) {
  close(w.read);
  close(w.write);
  w = {};
}

void wait(const Waker& w, std::span<const Handle> handles, std::chrono::microseconds timeout, bool* ready) {
  pollfd fds[8];
  int n = 0;
  fds[n++] = {static_cast<int>(w.read), POLLIN, 0};
  int index[8];
  for (std::size_t i = 0; i < handles.size() && n < 8; ++i) {
    ready[i] = false;
    if (handles[i] < 0) continue;
    index[n] = static_cast<int>(i);
    fds[n++] = {static_cast<int>(handles[i]), POLLIN, 0};
  }
  const long long us = std::max<long long>(timeout.count(), 0);
  const timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
  ::ppoll(fds, static_cast<nfds_t>(n), &ts, nullptr);
  if (fds[0].revents & POLLIN) {
    char drain[64];
    while (::read(static_cast<int>(w.read), drain, sizeof drain) > 0) {
    }
  }
  for (int k = 1; k < n; ++k) {
    if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) ready[index[k]] = true;
  }
}

Handle open_pty(std::string& path) {
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) throw std::runtime_error("sim: no pty");
  char name[128];
  if (::ptsname_r(fd, name, sizeof name) != 0) throw std::runtime_error("sim: ptsname failed");
  path = name;
  termios t{};
  if (::tcgetattr(fd, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

bool has_pty() { return true; }

long read_pty(Handle h, std::span<std::uint8_t> buf) {
  return static_cast<long>(::read(static_cast<int>(h), buf.data(), buf.size()));
}

void write_pty(Handle h, std::span<const std::uint8_t> bytes) {
  (void)!::write(static_cast<int>(h), bytes.data(), bytes.size());
}

}  // namespace tovi_sim::io
