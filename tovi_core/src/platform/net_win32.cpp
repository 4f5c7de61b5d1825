// Networking on Windows: Windows Sockets 2 and the adapter list of IP Helper.
#include "tovi_core/platform/net.hpp"

#include "win32.hpp"

#include <iphlpapi.h>
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tovi_core::platform {

namespace {

// The control code that turns off the reporting of ICMP port-unreachable answers as receive
// errors on a UDP socket (vendor code 12 of the Windows Sockets control codes).
#ifdef SIO_UDP_CONNRESET
constexpr DWORD kUdpConnReset = SIO_UDP_CONNRESET;
#else
constexpr DWORD kUdpConnReset = _WSAIOW(IOC_VENDOR, 12);
#endif

// Windows Sockets must be started once per process before any other call (Asio does the same for
// its sockets; the count is kept by the system).
void ensure_winsock() {
  static const bool started = [] {
    WSADATA d{};
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
}

IoError last_socket_error() { return win32::from_error(static_cast<DWORD>(::WSAGetLastError())); }

// The bits of InterfaceAddress::flags on Windows.
constexpr unsigned kUp = 1u << 0, kRunning = 1u << 1, kLoopback = 1u << 2, kBroadcast = 1u << 3,
                   kMulticast = 1u << 4;

Ipv4Addr from_in_addr(const in_addr& a) {
  Ipv4Addr out;
  std::memcpy(out.octets.data(), &a.s_addr, 4);  // network order = octet order
  return out;
}

in_addr to_in_addr(const Ipv4Addr& a) {
  in_addr out{};
  std::memcpy(&out.s_addr, a.octets.data(), 4);
  return out;
}

// The adapter list (IPv4 only), or the error.
Result<std::vector<unsigned char>, IoError> adapters() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buf.resize(size);
    const ULONG rc =
        ::GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_SUCCESS) return buf;
    if (rc == ERROR_NO_DATA) return std::vector<unsigned char>{};
    if (rc != ERROR_BUFFER_OVERFLOW) return make_err(win32::from_error(rc));
  }
  return make_err(win32::from_error(ERROR_BUFFER_OVERFLOW));
}

SOCKET as_socket(NativeSocket s) { return static_cast<SOCKET>(s); }

// Windows has no per-call flag for the calls that must not wait: the socket is in non-blocking
// mode, set once (set_socket_nonblocking, UdpSocket::bind); Asio's own calls cope with that.
bool make_nonblocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

}  // namespace

bool InterfaceAddress::is_up() const { return (flags & kUp) != 0; }
bool InterfaceAddress::is_running() const { return (flags & kRunning) != 0; }
bool InterfaceAddress::is_loopback() const { return (flags & kLoopback) != 0; }
bool InterfaceAddress::supports_broadcast() const { return (flags & kBroadcast) != 0; }
bool InterfaceAddress::supports_multicast() const { return (flags & kMulticast) != 0; }

Result<std::vector<InterfaceAddress>, IoError> ipv4_interfaces() {
  auto buf = adapters();
  if (!buf) return make_err(std::move(buf).error());
  std::vector<InterfaceAddress> out;
  if (buf->empty()) return out;
  for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf->data()); ad != nullptr; ad = ad->Next) {
    unsigned flags = 0;
    if (ad->OperStatus == IfOperStatusUp) flags |= kUp | kRunning;
    const bool loopback = ad->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    if (loopback) flags |= kLoopback;
    // Point-to-point links (tunnels, dial-up) have no broadcast address.
    const bool p2p = ad->IfType == IF_TYPE_TUNNEL || ad->IfType == IF_TYPE_PPP;
    if (!loopback && !p2p) flags |= kBroadcast;
    if ((ad->Flags & IP_ADAPTER_NO_MULTICAST) == 0) flags |= kMulticast;
    for (auto* u = ad->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET) continue;
      sockaddr_in in{};
      std::memcpy(&in, sa, sizeof in);
      InterfaceAddress a;
      a.name = ad->FriendlyName != nullptr ? win32::narrow(ad->FriendlyName) : std::string(ad->AdapterName);
      a.flags = flags;
      a.address = from_in_addr(in.sin_addr);
      const unsigned bits = u->OnLinkPrefixLength > 32 ? 32 : u->OnLinkPrefixLength;
      const std::uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
      for (int k = 0; k < 4; ++k) a.netmask.octets[k] = static_cast<std::uint8_t>(mask >> (24 - 8 * k));
      if ((flags & kBroadcast) != 0) {
        Ipv4Addr b;
        for (int k = 0; k < 4; ++k) b.octets[k] = static_cast<std::uint8_t>(a.address.octets[k] | ~a.netmask.octets[k]);
        a.broadcast = b;
      }
      out.push_back(std::move(a));
    }
  }
  return out;
}

std::optional<unsigned> interface_index(const std::string& name) {
  auto buf = adapters();
  if (!buf || buf->empty()) return std::nullopt;
  for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf->data()); ad != nullptr; ad = ad->Next) {
    const bool by_name = ad->AdapterName != nullptr && name == ad->AdapterName;
    const bool by_friendly = ad->FriendlyName != nullptr && name == win32::narrow(ad->FriendlyName);
    if ((by_name || by_friendly) && ad->IfIndex != 0) return static_cast<unsigned>(ad->IfIndex);
  }
  return std::nullopt;
}

std::optional<Ipv4Addr> parse_ipv4(const std::string& text) {
  ensure_winsock();
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return from_in_addr(a);
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(const std::string& text) {
  ensure_winsock();
  if (text.find('%') != std::string::npos) return std::nullopt;  // no zones, as on POSIX
  in6_addr a{};
  if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), &a, 16);
  return out;
}

std::string ipv6_to_string(const std::array<std::uint8_t, 16>& bytes) {
  ensure_winsock();
  in6_addr a{};
  std::memcpy(&a, bytes.data(), 16);
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, &a, buf, sizeof buf) == nullptr) return {};
  return buf;
}

// ---- non-blocking socket calls ------------------------------------------------------------------

bool udp_receive_queued() noexcept { return true; }
bool stream_receive_thread_pays() noexcept { return false; }

Result<void, IoError> set_socket_nonblocking(NativeSocket s) {
  if (!make_nonblocking(as_socket(s))) return make_err(last_socket_error());
  return {};
}

Result<std::size_t, IoError> socket_send_nowait(NativeSocket s, std::span<const std::byte> data) {
  const std::span<const std::byte> one[1] = {data};
  return socket_send_nowait(s, std::span<const std::span<const std::byte>>(one));
}

Result<std::size_t, IoError> socket_send_nowait(NativeSocket s, std::span<const std::span<const std::byte>> data) {
  WSABUF bufs[64];
  DWORD n = 0;
  for (const auto& b : data) {
    if (n == 64) break;
    bufs[n].buf = const_cast<char*>(reinterpret_cast<const char*>(b.data()));
    bufs[n].len = static_cast<ULONG>(b.size());
    ++n;
  }
  const SOCKET sock = as_socket(s);
  for (;;) {
    DWORD sent = 0;
    if (::WSASend(sock, bufs, n, &sent, 0, nullptr, nullptr) == 0) return static_cast<std::size_t>(sent);
    if (::WSAGetLastError() != WSAEINTR) return make_err(last_socket_error());
  }
}

namespace {
bool is_datagram_socket(SOCKET s) {
  int type = 0;
  int len = sizeof type;
  return ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0 && type == SOCK_DGRAM;
}
}  // namespace

Result<std::size_t, IoError> socket_recv_nowait(NativeSocket s, std::span<std::byte> out) {
  const SOCKET sock = as_socket(s);
  const int want = static_cast<int>(std::min<std::size_t>(out.size(), 1u << 30));
  for (;;) {
    const int n = ::recv(sock, reinterpret_cast<char*>(out.data()), want, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int e = ::WSAGetLastError();
    // A datagram longer than the buffer: its head was received, as on POSIX.
    if (e == WSAEMSGSIZE) return static_cast<std::size_t>(want);
    // On a UDP socket this is the port-unreachable answer to an earlier datagram: the refusal
    // POSIX reports for it.
    if (e == WSAECONNRESET && is_datagram_socket(sock)) return make_err(IoError::from_errno(ECONNREFUSED));
    if (e != WSAEINTR) return make_err(win32::from_error(static_cast<DWORD>(e)));
  }
}

bool socket_wait_readable(NativeSocket s, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = as_socket(s);
  p.events = POLLRDNORM;
  return ::WSAPoll(&p, 1, timeout_ms) != 0;  // also on an error: the read reports it
}

bool socket_wait_writable(NativeSocket s, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = as_socket(s);
  p.events = POLLWRNORM;
  return ::WSAPoll(&p, 1, timeout_ms) != 0;
}

void socket_shutdown(NativeSocket s) noexcept { (void)::shutdown(as_socket(s), SD_BOTH); }
void socket_close(NativeSocket s) noexcept { (void)::closesocket(as_socket(s)); }

Result<void, IoError> socket_reset_on_close(NativeSocket s) {
  ::linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  if (::setsockopt(as_socket(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l) != 0) {
    return make_err(last_socket_error());
  }
  return {};
}

std::error_code to_error_code(const IoError& e) {
  return e.code != 0 ? std::error_code(e.code, std::generic_category()) : std::make_error_code(std::errc::io_error);
}

Result<void, IoError> set_receive_buffer(NativeSocket s, int bytes) {
  if (::setsockopt(as_socket(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) != 0) {
    return make_err(last_socket_error());
  }
  return {};
}

Result<void, IoError> prepare_recv_wait(NativeSocket s, int timeout_ms) {
  const DWORD ms = timeout_ms < 1 ? 1 : static_cast<DWORD>(timeout_ms);
  if (::setsockopt(as_socket(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0) {
    return make_err(last_socket_error());
  }
  return {};
}

// The calls that do not wait make a socket non-blocking for good, so the wait is a poll bounded by
// the socket's receive timeout (SO_RCVTIMEO, read back), then a receive that does not wait.
Result<std::size_t, IoError> socket_recv_wait(NativeSocket s, std::span<std::byte> out) {
  DWORD ms = 0;
  int len = sizeof ms;
  if (::getsockopt(as_socket(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), &len) != 0) {
    return make_err(last_socket_error());
  }
  if (!socket_wait_readable(s, ms == 0 ? 1 : static_cast<int>(ms))) return make_err(IoError::from_errno(EWOULDBLOCK));
  return socket_recv_nowait(s, out);
}

namespace {

// An interface for the IP options: its address, or its index written as an address in the
// 0.0.0.0/8 block (network order), which Windows reads as an index.
in_addr interface_addr(const MulticastInterface& itf) {
  if (itf.address.to_u32() != 0 || itf.index == 0) return to_in_addr(itf.address);
  // The interface's own IPv4 address: the form every implementation of the socket options takes
  // (wine passes the index form, 0.0.0.n, on to a system that refuses it).
  if (auto buf = adapters(); buf && !buf->empty()) {
    for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf->data()); ad != nullptr; ad = ad->Next) {
      if (ad->IfIndex != itf.index) continue;
      for (auto* u = ad->FirstUnicastAddress; u != nullptr; u = u->Next) {
        const sockaddr* sa = u->Address.lpSockaddr;
        if (sa != nullptr && sa->sa_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
      }
    }
  }
  in_addr a{};
  a.s_addr = htonl(static_cast<u_long>(itf.index));
  return a;
}

template <class Option>
Result<void, IoError> set_ip_option(NativeSocket s, int name, const Option& v) {
  if (::setsockopt(as_socket(s), IPPROTO_IP, name, reinterpret_cast<const char*>(&v), sizeof v) != 0) {
    return make_err(last_socket_error());
  }
  return {};
}

}  // namespace

Result<void, IoError> set_multicast_interface(NativeSocket s, const MulticastInterface& itf) {
  return set_ip_option(s, IP_MULTICAST_IF, interface_addr(itf));
}

Result<void, IoError> set_multicast_ttl(NativeSocket s, int ttl) {
  const DWORD v = static_cast<DWORD>(ttl);
  return set_ip_option(s, IP_MULTICAST_TTL, v);
}

Result<void, IoError> set_multicast_loop(NativeSocket s, bool on) {
  const DWORD v = on ? 1 : 0;
  return set_ip_option(s, IP_MULTICAST_LOOP, v);
}

Result<void, IoError> join_multicast_group(NativeSocket s, const Ipv4Addr& group, const MulticastInterface& itf) {
  ip_mreq join{};
  join.imr_multiaddr = to_in_addr(group);
  join.imr_interface = interface_addr(itf);
  return set_ip_option(s, IP_ADD_MEMBERSHIP, join);
}

Ipv4Addr multicast_receive_bind_address(const Ipv4Addr&) { return Ipv4Addr{}; }

Result<void, IoError> allow_listen_port_reuse(NativeSocket) { return {}; }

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
  return UdpSocket::Endpoint{from_in_addr(sa.sin_addr), ntohs(sa.sin_port)};
}
}  // namespace

Result<UdpSocket, IoError> UdpSocket::bind(const Endpoint& local) {
  ensure_winsock();
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return make_err(last_socket_error());
  UdpSocket sock(static_cast<NativeSocket>(s));
  if (!make_nonblocking(s)) return make_err(last_socket_error());  // for recv_from_nowait
  // A port-unreachable answer to an earlier datagram must not fail later receives.
  BOOL report = FALSE;
  DWORD got = 0;
  (void)::WSAIoctl(s, kUdpConnReset, &report, sizeof report, nullptr, 0, &got, nullptr, nullptr);
  const sockaddr_in sa = to_sockaddr(local);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return make_err(last_socket_error());
  return sock;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    if (s_ != kNone) ::closesocket(as_socket(s_));
    s_ = o.s_;
    o.s_ = kNone;
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (s_ != kNone) ::closesocket(as_socket(s_));
}

Result<void, IoError> UdpSocket::set_broadcast(bool on) {
  const BOOL v = on ? TRUE : FALSE;
  if (::setsockopt(as_socket(s_), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&v), sizeof v) != 0) {
    return make_err(last_socket_error());
  }
  return {};
}

Result<UdpSocket::Endpoint, IoError> UdpSocket::local_endpoint() const {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getsockname(as_socket(s_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return make_err(last_socket_error());
  return from_sockaddr_in(sa);
}

Result<std::size_t, IoError> UdpSocket::send_to(std::span<const std::byte> data, const Endpoint& to) {
  const sockaddr_in sa = to_sockaddr(to);
  const int n = ::sendto(as_socket(s_), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                         reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n < 0) return make_err(last_socket_error());
  return static_cast<std::size_t>(n);
}

Result<bool, IoError> UdpSocket::wait_readable(int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = as_socket(s_);
  p.events = POLLRDNORM;
  const int pr = ::WSAPoll(&p, 1, timeout_ms);
  if (pr < 0) {
    if (::WSAGetLastError() == WSAEINTR) return false;
    return make_err(last_socket_error());
  }
  return pr > 0;
}

Result<UdpSocket::Received, IoError> UdpSocket::recv_from_nowait(std::span<std::byte> out) {
  const SOCKET s = as_socket(s_);
  const int want = static_cast<int>(std::min<std::size_t>(out.size(), 1u << 30));
  for (;;) {
    sockaddr_in from{};
    int fl = sizeof from;
    const int n = ::recvfrom(s, reinterpret_cast<char*>(out.data()), want, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n >= 0) return Received{static_cast<std::size_t>(n), from_sockaddr_in(from)};
    const int e = ::WSAGetLastError();
    if (e == WSAEMSGSIZE) return Received{static_cast<std::size_t>(want), from_sockaddr_in(from)};
    if (e != WSAEINTR) return make_err(win32::from_error(static_cast<DWORD>(e)));
  }
}

}  // namespace tovi_core::platform
