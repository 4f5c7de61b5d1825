#pragma once
// The simulated device's sockets, wake-up and pseudo-terminal: the few system calls of its loop,
// one file per system (sim_io_posix.cpp, sim_io_win32.cpp). Addresses are the bytes of a sockaddr_in
// or sockaddr_in6.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tovi_sim::io {

using Handle = std::intptr_t;  // a socket or descriptor; -1: none
inline constexpr Handle kNone = -1;
using SockAddr = std::array<std::uint8_t, 32>;

// An IP address without the brackets of its "[v6]" form.
inline std::string bare_ip(const std::string& ip) {
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') return ip.substr(1, ip.size() - 2);
  return ip;
}

// A UDP socket bound to ip:port (port 0: any), of ip's family (IPv4, or IPv6 with or without
// brackets); `bound` receives the port. shared: SO_REUSEADDR. Throws std::runtime_error.
Handle udp_socket(const std::string& ip, std::uint16_t port, std::uint16_t& bound, bool shared);
void close(Handle h);

// The four bytes of a dotted IPv4 address; false when it is not one.
bool parse_ipv4(const std::string& text, std::array<std::uint8_t, 4>& out);
// The local IPv4 address this host sends from toward `peer`; 127.0.0.1 when the system does not say
// (or `peer` is an IPv6 host).
std::array<std::uint8_t, 4> local_ip_toward(const SockAddr& peer);
void set_port(SockAddr& addr, std::uint16_t port);

// Sends one datagram, retrying for a moment while the system's buffers are full.
void send_to(Handle h, std::span<const std::uint8_t> bytes, const SockAddr& to);
// One queued datagram without waiting; -1 when none.
long recv_from(Handle h, std::span<std::uint8_t> buf, SockAddr& from);
// One datagram, waiting for it up to the socket's receive timeout (set_recv_timeout); -1 when none
// came. POSIX: one system call.
void set_recv_timeout(Handle h, int timeout_ms);
long recv_from_wait(Handle h, std::span<std::uint8_t> buf, SockAddr& from);

// A wake-up for wait(): wake() makes the next wait() return.
struct Waker {
  Handle read = kNone, write = kNone;
};
Waker make_waker();
void wake(const Waker& w);
void close(Waker& w);

// Waits up to `timeout` (to the microsecond where the system allows) for the waker or one of
// `handles` (kNone entries are ignored) to be readable; ready[i] tells which handles are. The
// waker's pending wake-ups are consumed.
void wait(const Waker& w, std::span<const Handle> handles, std::chrono::microseconds timeout, bool* ready);

// A pseudo-terminal's controlling side in raw mode, and the path of its terminal side. Throws
// where the system has none (Windows).
Handle open_pty(std::string& path);
bool has_pty();
long read_pty(Handle h, std::span<std::uint8_t> buf);
void write_pty(Handle h, std::span<const std::uint8_t> bytes);

}  // namespace tovi_sim::io
