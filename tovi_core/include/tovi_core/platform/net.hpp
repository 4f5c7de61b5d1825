#pragma once
// Networking beyond what Asio hides: interface addresses for per-interface discovery broadcasts,
// address text, non-blocking socket calls on Asio's sockets, multicast options, and a small UDP
// socket for the discovery exchange.
//
//   for (auto& a : platform::ipv4_interfaces().value())
//     if (a.is_up() && a.broadcast && !a.is_loopback()) ... a.broadcast->to_string() ...
//   platform::socket_send_nowait(sock.native_handle(), bytes)   // would_block() when full
//
// Interfaces: one entry per IPv4 address (an interface with two addresses gives two entries), in
// the order the system lists them (POSIX: getifaddrs; Windows: the adapter list of IP Helper).
// `flags` holds the system's interface bits; read them through the is_* functions.
// Errors carry errno values on every system (Windows socket errors are mapped).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tovi_core/platform/io_error.hpp"
#include "tovi_core/result.hpp"

namespace tovi_core::platform {

struct Ipv4Addr {
  std::array<std::uint8_t, 4> octets{};
  std::string to_string() const;  // dotted quad
  std::uint32_t to_u32() const {  // 127.0.0.1 -> 0x7F000001
    return (std::uint32_t(octets[0]) << 24) | (std::uint32_t(octets[1]) << 16) | (std::uint32_t(octets[2]) << 8) |
           std::uint32_t(octets[3]);
  }
  friend bool operator==(const Ipv4Addr&, const Ipv4Addr&) = default;
};

struct InterfaceAddress {
  std::string name;
  Ipv4Addr address;
  Ipv4Addr netmask;
  std::optional<Ipv4Addr> broadcast;  // only on broadcast-capable interfaces
  unsigned flags = 0;

  bool is_up() const;
  bool is_running() const;
  bool is_loopback() const;
  bool supports_broadcast() const;
  bool supports_multicast() const;
};

Result<std::vector<InterfaceAddress>, IoError> ipv4_interfaces();
// The index of the interface of that name (Windows: adapter name or friendly name); none when
// there is none.
std::optional<unsigned> interface_index(const std::string& name);

// ---- address text (inet_pton / inet_ntop) ---------------------------------------------------

// Strict dotted-quad text; the text ends at a NUL.
std::optional<Ipv4Addr> parse_ipv4(const std::string& text);
// IPv6 text without a zone; the text ends at a NUL.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(const std::string& text);
// The system's canonical text ("::1", "fe80::1").
std::string ipv6_to_string(const std::array<std::uint8_t, 16>& a);

// ---- non-blocking calls on a socket that Asio (or UdpSocket) owns ----------------------------

// What Asio's native_handle() gives: a descriptor on POSIX, a SOCKET on Windows.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// How a program best waits for datagrams on a UDP socket that Asio drives: false on POSIX, where a
// readiness wait is the system's own (epoll) and the socket is then read without waiting; true on
// Windows, where a queued (overlapped) receive is: it completes through the completion port with
// the datagram in it, whereas Asio serves a readiness wait on a datagram socket with a select()
// thread of its own (several system calls more per wait), and a port-unreachable answer reaches
// the program as the failure of a queued receive.
bool udp_receive_queued() noexcept;
// Whether a connected stream socket is best read by a thread of its own that waits in its
// receives: true on POSIX, where the event loop's way is a readiness wait, then the read, then a
// read that finds the socket empty; false on Windows, where a queued receive completes through
// the completion port with the data in it.
bool stream_receive_thread_pays() noexcept;

// Makes the calls below on this socket never wait: the owner calls it once, when the socket is
// set up. Windows has no per-call flag, so the socket itself goes into non-blocking mode (Asio's
// own calls cope with that); switching it on every call would be one more system call per
// datagram. POSIX: nothing to do (the calls pass MSG_DONTWAIT).
Result<void, IoError> set_socket_nonblocking(NativeSocket s);

// The calls below on a socket set up with set_socket_nonblocking:
// Sends without waiting (interruptions retried); would_block() when the socket cannot take it
// now. Several buffers go out as one gather write: one datagram on a datagram socket. No signal on
// a broken connection: the error says so.
Result<std::size_t, IoError> socket_send_nowait(NativeSocket s, std::span<const std::byte> data);
Result<std::size_t, IoError> socket_send_nowait(NativeSocket s, std::span<const std::span<const std::byte>> data);
// Receives without waiting; 0 at the orderly end of a stream; would_block() when nothing is queued.
// A UDP socket whose earlier datagram the peer's system refused (port unreachable) reports
// ECONNREFUSED on every system (Windows' own code for it there is WSAECONNRESET).
Result<std::size_t, IoError> socket_recv_nowait(NativeSocket s, std::span<std::byte> out);
// Waits up to timeout_ms for the socket to become readable; true also when an error is pending
// (the next receive reports it), false on timeout or interruption.
bool socket_wait_readable(NativeSocket s, int timeout_ms);
// Waits up to timeout_ms for the socket to take more (or for an error the next send reports).
bool socket_wait_writable(NativeSocket s, int timeout_ms);
// Ends both directions of a connected socket: on POSIX a receive or a wait on it in another
// thread returns at once (Windows lets a wait run its time). The socket stays open; socket_close
// closes it.
void socket_shutdown(NativeSocket s) noexcept;
void socket_close(NativeSocket s) noexcept;
// Makes the socket's close abortive (SO_LINGER on, with no time): the close drops what is still
// unsent and resets the connection, so that the system frees its buffers at once and the peer
// learns of the end, where an orderly close would wait behind data the peer never takes.
Result<void, IoError> socket_reset_on_close(NativeSocket s);
// The error as the std::error_code Asio's own calls give for it (POSIX: the system category).
std::error_code to_error_code(const IoError& e);
// SO_RCVBUF; the system may cap it.
Result<void, IoError> set_receive_buffer(NativeSocket s, int bytes);
// Prepares a socket for socket_recv_wait: how long that waits (SO_RCVTIMEO, at least 1 ms) and,
// on POSIX, the socket left blocking (the calls that must not wait say so per call, so they are
// not affected). Asio makes a socket non-blocking at its first asynchronous operation on it: call
// this after that.
Result<void, IoError> prepare_recv_wait(NativeSocket s, int timeout_ms);
// Waits for one datagram, at most the socket's receive timeout (prepare_recv_wait), and receives
// it in the same call; would_block() when the time ran out or the wait was interrupted (at once
// if the socket was made non-blocking again).
Result<std::size_t, IoError> socket_recv_wait(NativeSocket s, std::span<std::byte> out);

// Multicast on a UDP socket. The interface: its address, or (address 0.0.0.0) its index; both
// zero: the system's default.
struct MulticastInterface {
  Ipv4Addr address;
  unsigned index = 0;
};
Result<void, IoError> set_multicast_interface(NativeSocket s, const MulticastInterface& itf);
Result<void, IoError> set_multicast_ttl(NativeSocket s, int ttl);
Result<void, IoError> set_multicast_loop(NativeSocket s, bool on);
Result<void, IoError> join_multicast_group(NativeSocket s, const Ipv4Addr& group, const MulticastInterface& itf);
// The address a socket that receives a multicast group's datagrams binds, with the group's port:
// POSIX the group itself (the socket then takes only the group's datagrams); Windows binds no
// multicast address, so there the socket binds any address and takes what its membership brings.
Ipv4Addr multicast_receive_bind_address(const Ipv4Addr& group);

// ---- TCP listeners --------------------------------------------------------------------------

// Lets a listening TCP socket bind its port while connections that an earlier listener there
// accepted are still closing; call it before the bind. POSIX: SO_REUSEADDR. Windows binds such a
// port without it, and there SO_REUSEADDR would let a second listener take over a port in use,
// so nothing is set.
Result<void, IoError> allow_listen_port_reuse(NativeSocket s);

// ---- a UDP socket with timed waits, for exchanges outside a runtime --------------------------

class UdpSocket {
 public:
  struct Endpoint {
    Ipv4Addr address;
    std::uint16_t port = 0;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
    std::string to_string() const;  // "a.b.c.d:port"
  };
  struct Received {
    std::size_t size = 0;
    Endpoint from;
  };

  // A new IPv4 UDP socket bound to the address and port (0: any).
  static Result<UdpSocket, IoError> bind(const Endpoint& local);
  UdpSocket(UdpSocket&& o) noexcept : s_(o.s_) { o.s_ = kNone; }
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  Result<void, IoError> set_broadcast(bool on);
  Result<Endpoint, IoError> local_endpoint() const;
  Result<std::size_t, IoError> send_to(std::span<const std::byte> data, const Endpoint& to);
  // Waits up to timeout_ms; false on timeout or interruption; an error when the wait failed.
  Result<bool, IoError> wait_readable(int timeout_ms);
  // One datagram without waiting; would_block() when none is queued.
  Result<Received, IoError> recv_from_nowait(std::span<std::byte> out);
  NativeSocket native() const { return s_; }

 private:
#ifdef _WIN32
  static constexpr NativeSocket kNone = ~NativeSocket(0);
#else
  static constexpr NativeSocket kNone = -1;
#endif
  explicit UdpSocket(NativeSocket s) : s_(s) {}
  NativeSocket s_ = kNone;
};

}  // namespace tovi_core::platform
