#include "tovi_core/platform/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tovi_core::platform {

namespace {
Ipv4Addr from_sockaddr(const struct sockaddr* sa) {
  Ipv4Addr a;
  if (sa != nullptr && sa->sa_family == AF_INET) {
    struct sockaddr_in in {};
    std::memcpy(&in, sa, sizeof in);
    std::memcpy(a.octets.data(), &in.sin_addr.s_addr, 4);  // network order = octet order
  }
  return a;
}
}  // namespace


bool InterfaceAddress::is_up() const { return (flags & IFF_UP) != 0; }
bool InterfaceAddress::is_running() const { return (flags & IFF_RUNNING) != 0; }
bool InterfaceAddress::is_loopback() const { return (flags & IFF_LOOPBACK) != 0; }
bool InterfaceAddress::supports_broadcast() const { return (flags & IFF_BROADCAST) != 0; }
bool InterfaceAddress::supports_multicast() const { return (flags & IFF_MULTICAST) != 0; }

Result<std::vector<InterfaceAddress>, IoError> ipv4_interfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return make_err(IoError::last_os_error());
  std::vector<InterfaceAddress> out;
  for (auto* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress a;
    a.name = ifa->ifa_name != nullptr ? ifa->ifa_name : "";
    a.flags = ifa->ifa_flags;
    a.address = from_sockaddr(ifa->ifa_addr);
    a.netmask = from_sockaddr(ifa->ifa_netmask);
    if ((ifa->ifa_flags & IFF_BROADCAST) != 0 && ifa->ifa_broadaddr != nullptr &&
        ifa->ifa_broadaddr->sa_family == AF_INET) {
      a.broadcast = from_sockaddr(ifa->ifa_broadaddr);
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<unsigned> interface_index(const std::string& name) {
  const unsigned idx = ::if_nametoindex(name.c_str());
  if (idx == 0) return std::nullopt;
  return idx;
}

std::optional<Ipv4Addr> parse_ipv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  Ipv4Addr out;
  std::memcpy(out.octets.data(), &a.s_addr, 4);
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(const std::string& text) {
  in6_addr a{};
  if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), a.s6_addr, 16);
  return out;
}

std::string ipv6_to_string(const std::array<std::uint8_t, 16>& bytes) {
  in6_addr a{};
  std::memcpy(a.s6_addr, bytes.data(), 16);
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, &a, buf, sizeof buf) == nullptr) return {};
  return buf;
}

// ---- non-blocking socket calls -------------------------------------------------------------------

bool udp_receive_queued() noexcept { return false; }
bool stream_receive_thread_pays() noexcept { return true; }

Result<void, IoError> set_socket_nonblocking(NativeSocket) { return {}; }

Result<std::size_t, IoError> socket_send_nowait(NativeSocket s, std::span<const std::byte> data) {
  for (;;) {
    const ssize_t n = ::send(s, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return make_err(IoError::last_os_error());
  }
}

Result<std::size_t, IoError> socket_send_nowait(NativeSocket s, std::span<const std::span<const std::byte>> data) {
  iovec iov[64];
  std::size_t n = 0;
  for (const auto& b : data) {
    if (n == 64) break;
    iov[n++] = iovec{const_cast<std::byte*>(b.data()), b.size()};
  }
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = n;
  for (;;) {
    const ssize_t w = ::sendmsg(s, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w >= 0) return static_cast<std::size_t>(w);
    if (errno != EINTR) return make_err(IoError::last_os_error());
  }
}

Result<std::size_t, IoError> socket_recv_nowait(NativeSocket s, std::span<std::byte> out) {
  for (;;) {
    const ssize_t n = ::recv(s, out.data(), out.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return make_err(IoError::last_os_error());
  }
}

bool socket_wait_readable(NativeSocket s, int timeout_ms) {
  pollfd pfd{s, POLLIN, 0};
  return ::poll(&pfd, 1, timeout_ms) != 0;  // also on an error: the read reports it
}

bool socket_wait_writable(NativeSocket s, int timeout_ms) {
  pollfd pfd{s, POLLOUT, 0};
  return ::poll(&pfd, 1, timeout_ms) != 0;
}

void socket_shutdown(NativeSocket s) noexcept { (void)::shutdown(s, SHUT_RDWR); }
void socket_close(NativeSocket s) noexcept { (void)::close(s); }

Result<void, IoError> socket_reset_on_close(NativeSocket s) {
  const ::linger l{1, 0};
  if (::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return make_err(IoError::last_os_error());
  return {};
}

std::error_code to_error_code(const IoError& e) {
  return e.code != 0 ? std::error_code(e.code, std::system_category()) : std::make_error_code(std::errc::io_error);
}

Result<void, IoError> set_receive_buffer(NativeSocket s, int bytes) {
  if (::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return make_err(IoError::last_os_error());
  return {};
}

Result<void, IoError> prepare_recv_wait(NativeSocket s, int timeout_ms) {
  timeval tv{};
  const int ms = timeout_ms < 1 ? 1 : timeout_ms;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  if (::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return make_err(IoError::last_os_error());
  const int flags = ::fcntl(s, F_GETFL);
  if (flags < 0) return make_err(IoError::last_os_error());
  if ((flags & O_NONBLOCK) != 0 && ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK) != 0) return make_err(IoError::last_os_error());
  return {};
}

// A blocking socket (prepare_recv_wait): one receive waits up to its timeout.
Result<std::size_t, IoError> socket_recv_wait(NativeSocket s, std::span<std::byte> out) {
  const ssize_t n = ::recv(s, out.data(), out.size(), 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EINTR || errno == EAGAIN) return make_err(IoError::from_errno(EWOULDBLOCK));
  return make_err(IoError::last_os_error());
}

namespace {
in_addr to_in_addr(const Ipv4Addr& a) {
  in_addr out{};
  std::memcpy(&out.s_addr, a.octets.data(), 4);  // octet order = network order
  return out;
}

ip_mreqn to_mreqn(const MulticastInterface& itf) {
  ip_mreqn m{};
  m.imr_address = to_in_addr(itf.address);
  m.imr_ifindex = static_cast<int>(itf.index);
  return m;
}

template <class Option>
Result<void, IoError> set_ip_option(NativeSocket s, int name, const Option& v) {
  if (::setsockopt(s, IPPROTO_IP, name, &v, sizeof v) != 0) return make_err(IoError::last_os_error());
  return {};
}
}  // namespace

Result<void, IoError> set_multicast_interface(NativeSocket s, const MulticastInterface& itf) {
  return set_ip_option(s, IP_MULTICAST_IF, to_mreqn(itf));
}

Result<void, IoError> set_multicast_ttl(NativeSocket s, int ttl) { return set_ip_option(s, IP_MULTICAST_TTL, ttl); }

Result<void, IoError> set_multicast_loop(NativeSocket s, bool on) {
  const int v = on ? 1 : 0;
  return set_ip_option(s, IP_MULTICAST_LOOP, v);
}

Result<void, IoError> join_multicast_group(NativeSocket s, const Ipv4Addr& group, const MulticastInterface& itf) {
  ip_mreqn join = to_mreqn(itf);
  join.imr_multiaddr = to_in_addr(group);
  return set_ip_option(s, IP_ADD_MEMBERSHIP, join);
}

Ipv4Addr multicast_receive_bind_address(const Ipv4Addr& group) { return group; }

Result<void, IoError> allow_listen_port_reuse(NativeSocket s) {
  const int on = 1;
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return make_err(IoError::last_os_error());
  return {};
}

// ---- UdpSocket ----------------------------------------------------------------------------------

namespace {
sockaddr_in to_sockaddr(const UdpSocket::Endpoint& e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(e.port);
  sa.sin_addr = to_in_addr(e.address);
  return sa;
}
UdpSocket::Endpoint from_sockaddr_in(const sockaddr_in& sa) {
  UdpSocket::Endpoint e;
  std::memcpy(e.address.octets.data(), &sa.sin_addr.s_addr, 4);
  e.port = ntohs(sa.sin_port);
  return e;
}
}  // namespace

Result<UdpSocket, IoError> UdpSocket::bind(const Endpoint& local) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_err(IoError::last_os_error());
  UdpSocket s(fd);
  const sockaddr_in sa = to_sockaddr(local);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return make_err(IoError::last_os_error());
  return s;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    if (s_ != kNone) ::close(s_);
    s_ = o.s_;
    o.s_ = kNone;
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (s_ != kNone) ::close(s_);
}

Result<void, IoError> UdpSocket::set_broadcast(bool on) {
  const int v = on ? 1 : 0;
  if (::setsockopt(s_, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) != 0) return make_err(IoError::last_os_error());
  return {};
}

Result<UdpSocket::Endpoint, IoError> UdpSocket::local_endpoint() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(s_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return make_err(IoError::last_os_error());
  return from_sockaddr_in(sa);
}

Result<std::size_t, IoError> UdpSocket::send_to(std::span<const std::byte> data, const Endpoint& to) {
  const sockaddr_in sa = to_sockaddr(to);
  for (;;) {
    const ssize_t n = ::sendto(s_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return make_err(IoError::last_os_error());
  }
}

Result<bool, IoError> UdpSocket::wait_readable(int timeout_ms) {
  pollfd pfd{s_, POLLIN, 0};
  const int pr = ::poll(&pfd, 1, timeout_ms);
  if (pr < 0) {
    if (errno == EINTR) return false;
    return make_err(IoError::last_os_error());
  }
  return pr > 0;
}

Result<UdpSocket::Received, IoError> UdpSocket::recv_from_nowait(std::span<std::byte> out) {
  for (;;) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = ::recvfrom(s_, out.data(), out.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n >= 0) return Received{static_cast<std::size_t>(n), from_sockaddr_in(from)};
    if (errno != EINTR) return make_err(IoError::last_os_error());
  }
}

}  // namespace tovi_core::platform
