#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "sim_io.hpp"

namespace tovi_sim::io {
namespace {

void start_winsock() {
  static const bool started = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  if (!started) throw std::runtime_error("sim: WSAStartup failed");
}

SOCKET sock(Handle h) { return static_cast<SOCKET>(h); }

}  // namespace

namespace {

// The family of the address in `a` (its first field on every system).
ADDRESS_FAMILY family_of(const SockAddr& a) {
  ADDRESS_FAMILY f{};
  std::memcpy(&f, a.data() + offsetof(sockaddr, sa_family), sizeof f);
  return f;
}

int length_of(const SockAddr& a) {
  return static_cast<int>(family_of(a) == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
}

}  // namespace

Handle udp_socket(const std::string& ip, std::uint16_t port, std::uint16_t& bound, bool shared) {
  static_assert(sizeof(sockaddr_in6) <= sizeof(SockAddr));
  start_winsock();
  const std::string host = bare_ip(ip);
  sockaddr_in a4{};
  sockaddr_in6 a6{};
  int alen = 0;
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
  const SOCKET s = ::WSASocketW(a->sa_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw std::runtime_error("sim: socket failed: error " + std::to_string(::WSAGetLastError()));
  if (shared) {
    const BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  }
  // A datagram refused by the peer's port must not fail the next receive (Windows reports the
  // ICMP answer on the socket that sent).
  BOOL no_reset = FALSE;
  DWORD got = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &no_reset, sizeof no_reset, nullptr, 0, &got, nullptr, nullptr);
  int big = 4 << 20;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&big), sizeof big);
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&big), sizeof big);
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  if (::bind(s, a, alen) != 0) {
    const int e = ::WSAGetLastError();
    ::closesocket(s);
    throw std::runtime_error("sim: bind failed: error " + std::to_string(e));
  }
  ::getsockname(s, a, &alen);
  bound = ntohs(a->sa_family == AF_INET6 ? a6.sin6_port : a4.sin_port);
  return static_cast<Handle>(s);
}

void close(Handle h) {
  if (h != kNone) ::closesocket(sock(h));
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
  start_winsock();
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return out;
  sockaddr_in to{};
  std::memcpy(&to, peer.data(), sizeof to);
  sockaddr_in local{};
  int len = sizeof local;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0) {
    std::memcpy(out.data(), &local.sin_addr.s_addr, 4);
  }
  ::closesocket(s);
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
    const int r = ::sendto(sock(h), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
                           reinterpret_cast<const sockaddr*>(to.data()), length_of(to));
    if (r >= 0) return;
    const int e = ::WSAGetLastError();
    if (e != WSAENOBUFS && e != WSAEWOULDBLOCK) return;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

long recv_from(Handle h, std::span<std::uint8_t> buf, SockAddr& from) {
  int len = static_cast<int>(sizeof(SockAddr));
  const int r = ::recvfrom(sock(h), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                           reinterpret_cast<sockaddr*>(from.data()), &len);
  return r < 0 ? -1 : r;
}

void set_recv_timeout(Handle h, int timeout_ms) {
  const DWORD ms = static_cast<DWORD>(timeout_ms);
  ::setsockopt(sock(h), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// The socket is non-blocking: a wait bounded by its receive timeout, then a receive.
long recv_from_wait(Handle h, std::span<std::uint8_t> buf, SockAddr& from) {
  DWORD ms = 0;
  int len = sizeof ms;
  if (::getsockopt(sock(h), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), &len) != 0) ms = 20;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(sock(h), &set);
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  if (::select(0, &set, nullptr, nullptr, &tv) <= 0) return -1;
  return recv_from(h, buf, from);
}

// Windows waits on sockets only: the waker is a loopback UDP socket that sends to itself.
Waker make_waker() {
  std::uint16_t port = 0;
  const Handle s = udp_socket("127.0.0.1", 0, port, false);
  return {s, s};
}

void wake(const Waker& w) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  int len = sizeof a;
  ::getsockname(sock(w.write), reinterpret_cast<sockaddr*>(&a), &len);
  const char c = 1;
  ::sendto(sock(w.write), &c, 1, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

void close(Waker& w) {
  close(w.read);
  w = {};
}

void wait(const Waker& w, std::span<const Handle> handles, std::chrono::microseconds timeout, bool* ready) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(sock(w.read), &set);
  for (std::size_t i = 0; i < handles.size(); ++i) {
    ready[i] = false;
    if (handles[i] != kNone) FD_SET(sock(handles[i]), &set);
  }
  const long long us = std::max<long long>(timeout.count(), 0);
  timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
  if (::select(0, &set, nullptr, nullptr, &tv) <= 0) return;
  if (FD_ISSET(sock(w.read), &set)) {
    char drain[64];
    while (::recv(sock(w.read), drain, sizeof drain, 0) > 0) {
    }
  }
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (handles[i] != kNone && FD_ISSET(sock(handles[i]), &set)) ready[i] = true;
  }
}

Handle open_pty(std::string&) { throw std::runtime_error("sim: no pseudo-terminal on Windows"); }
bool has_pty() { return false; }

long read_pty(Handle, std::span<std::uint8_t>) { return -1; }
void write_pty(Handle, std::span<const std::uint8_t>) {}

}  // namespace tovi_sim::io
