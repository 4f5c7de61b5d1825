#pragma once
// A socket's readiness as an I/O context sees it, with a switch for a thread that reads the
// socket itself: while it is paused, what arrives wakes that thread alone, not the context's.
//
//   auto g = platform::SocketReadGate::adopt(io, fd);  // from here on the gate owns fd
//   g.value()->async_wait([](const std::error_code& ec) { ... });   // readable, or an error pending
//   g.value()->pause();  ... receive on fd in place ...  g.value()->resume();
//   g.value()->close();  // a pending wait ends with operation_aborted; fd is closed
//
// POSIX (Linux): the socket sits alone in a wait set of its own (an epoll set), and the context
// waits on that set rather than on the socket; pause takes the socket's data out of the set's
// interest (its errors still wake the context), resume puts it back and reports what is queued
// by then. Windows: not available (adopt fails with ENOTSUP and leaves the socket alone): there
// the runtime takes datagrams through a queued receive of its own, which the owner cancels and
// queues again for a thread that reads in place (socket_recv_within), so that the completion port
// wakes nobody else for that thread's replies.
//
// async_wait, pause, resume and close may come from any thread, but not two of them on the same
// gate at once (the owner serialises them), except that pause and resume may overlap a pending
// wait.
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <system_error>

#include "tovi_core/platform/io_error.hpp"
#include "tovi_core/platform/net.hpp"
#include "tovi_core/result.hpp"

namespace asio {
class io_context;
}

namespace tovi_core::platform {

class SocketReadGate {
 public:
  using Handler = std::function<void(const std::error_code&)>;

  // Whether this system has gates (adopt may still fail on it).
  static bool available() noexcept;

  // Takes `s` (a socket no I/O context watches any more) into a gate waited on by `io`. On
  // failure the socket is still the caller's.
  static Result<std::unique_ptr<SocketReadGate>, IoError> adopt(asio::io_context& io, NativeSocket s);
  ~SocketReadGate();
  SocketReadGate(const SocketReadGate&) = delete;
  SocketReadGate& operator=(const SocketReadGate&) = delete;

  // One wait, completed on the context once the socket is readable (or has an error pending;
  // the next receive reports it). Queuing it reports data already there.
  void async_wait(Handler h);
  // Datagrams arriving from now on wake no waiter of the context (a pending wait stays pending).
  void pause() noexcept;
  // The wait set watches the socket's data again; a pending wait completes if data is queued.
  void resume() noexcept;
  // Ends a pending wait with operation_aborted; the gate stays open.
  void cancel() noexcept;
  // Ends a pending wait (operation_aborted) and closes the socket; later calls do nothing.
  void close() noexcept;

 private:
  struct Impl;
  explicit SocketReadGate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Waits up to timeout_ms (at least 1) for one datagram on `s` and receives it in the same call;
// would_block() when none came in time. For a thread that reads a socket in place while no I/O
// context takes its datagrams. Windows: one overlapped receive of the calling thread's, waited for
// on an event of that thread's own, which no completion port hears of (a socket an I/O context
// drives is tied to its port); cancelled at the timeout, a datagram that completed it meanwhile
// is still returned. POSIX: a wait for readability, then a receive that does not wait. A datagram
// longer than `out` gives its head; a peer's refusal of an earlier datagram is ECONNREFUSED, as
// socket_recv_nowait reports it.
Result<std::size_t, IoError> socket_recv_within(NativeSocket s, std::span<std::byte> out, int timeout_ms);

}  // namespace tovi_core::platform
