#include "tovi_core/platform/read_gate.hpp"
#include "tovi_core/platform/thread_exit.hpp"

#include "win32.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tovi_core::platform {

// No gate on Windows: the runtime's queued receive serves (see the header).
struct SocketReadGate::Impl {};

bool SocketReadGate::available() noexcept { return false; }

SocketReadGate::SocketReadGate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SocketReadGate::~SocketReadGate() = default;

Result<std::unique_ptr<SocketReadGate>, IoError> SocketReadGate::adopt(asio::io_context&, NativeSocket) {
  return make_err(IoError::from_errno(ENOTSUP));
}

void SocketReadGate::async_wait(Handler) {}
void SocketReadGate::pause() noexcept {}
void SocketReadGate::resume() noexcept {}
void SocketReadGate::cancel() noexcept {}
void SocketReadGate::close() noexcept {}

namespace {

// The calling thread's event for its receives in place: made on first use, closed when the thread
// ends (thread_exit.hpp: a thread_local with a destructor would run on freed storage here).
class ThreadEvent {
 public:
  ~ThreadEvent() {
    if (ev_ != WSA_INVALID_EVENT) ::WSACloseEvent(ev_);
  }
  WSAEVENT get() {
    if (ev_ == WSA_INVALID_EVENT) ev_ = ::WSACreateEvent();
    return ev_;
  }

 private:
  WSAEVENT ev_ = WSA_INVALID_EVENT;
};

thread_local ThreadEvent* t_event = nullptr;

bool is_datagram_socket(SOCKET s) {
  int type = 0;
  int len = sizeof type;
  return ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0 && type == SOCK_DGRAM;
}

// What a receive that failed with `e` comes to (as socket_recv_nowait reports it).
Result<std::size_t, IoError> receive_failed(SOCKET s, int e, std::size_t want) {
  // A datagram longer than the buffer: its head was received.
  if (e == WSAEMSGSIZE) return want;
  // On a UDP socket: the port-unreachable answer to an earlier datagram.
  if (e == WSAECONNRESET && is_datagram_socket(s)) return make_err(IoError::from_errno(ECONNREFUSED));
  return make_err(win32::from_error(static_cast<DWORD>(e)));
}

}  // namespace

Result<std::size_t, IoError> socket_recv_within(NativeSocket native, std::span<std::byte> out, int timeout_ms) {
  const SOCKET s = static_cast<SOCKET>(native);
  const WSAEVENT ev = thread_owned(t_event).get();
  if (ev == WSA_INVALID_EVENT) return make_err(win32::from_error(static_cast<DWORD>(::WSAGetLastError())));
  const std::size_t want = std::min<std::size_t>(out.size(), 1u << 30);
  WSABUF buf{static_cast<ULONG>(want), reinterpret_cast<char*>(out.data())};
  OVERLAPPED ov{};
  // The low bit set: the completion is not posted to the port the socket is tied to (the I/O
  // context's, whose thread would take it for one of its own operations); the event alone says.
  ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(ev) | 1);
  DWORD n = 0;
  DWORD flags = 0;
  for (;;) {
    if (::WSARecv(s, &buf, 1, &n, &flags, &ov, nullptr) == 0) return static_cast<std::size_t>(n);
    const int e = ::WSAGetLastError();
    if (e == WSAEINTR) continue;
    if (e != WSA_IO_PENDING) return receive_failed(s, e, want);
    break;
  }
  const DWORD ms = timeout_ms < 1 ? 1 : static_cast<DWORD>(timeout_ms);
  (void)::WaitForSingleObject(ev, ms);
  BOOL done = ::WSAGetOverlappedResult(s, &ov, &n, FALSE, &flags);
  int e = done ? 0 : ::WSAGetLastError();
  if (!done && e == WSA_IO_INCOMPLETE) {
    // Out of time: the receive is cancelled and waited for (`ov` and the buffer are its own until
    // it has ended); a datagram that completed it meanwhile is still returned.
    (void)::CancelIoEx(reinterpret_cast<HANDLE>(s), &ov);
    done = ::WSAGetOverlappedResult(s, &ov, &n, TRUE, &flags);
    e = done ? 0 : ::WSAGetLastError();
  }
  if (done) return static_cast<std::size_t>(n);
  if (e == WSA_OPERATION_ABORTED) return make_err(IoError::from_errno(EWOULDBLOCK));
  return receive_failed(s, e, want);
}

}  // namespace tovi_core::platform
