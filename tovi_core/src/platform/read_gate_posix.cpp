#include "tovi_core/platform/read_gate.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace tovi_core::platform {

// The socket's data, as the set watches it while not paused. The set is only ever polled by the
// context (never waited on itself), so level or edge makes no difference to it.
namespace {
constexpr std::uint32_t kWatching = EPOLLIN;
// Paused: the kernel always adds errors and hang-ups, which keep waking the context; a datagram
// (an EPOLLIN wake-up) matches nothing and wakes nobody.
constexpr std::uint32_t kPaused = 0;
}  // namespace

struct SocketReadGate::Impl {
  Impl(asio::io_context& io, int set_fd, int sock_fd) : set(io, set_fd), sock(sock_fd) {}
  asio::posix::stream_descriptor set;  // the epoll set, as the context's own wait set sees it
  int sock;
  bool closed = false;

  void watch(std::uint32_t events) noexcept {
    if (closed) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = sock;
    (void)::epoll_ctl(set.native_handle(), EPOLL_CTL_MOD, sock, &ev);
  }
};

bool SocketReadGate::available() noexcept { return true; }

SocketReadGate::SocketReadGate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SocketReadGate::~SocketReadGate() { close(); }

Result<std::unique_ptr<SocketReadGate>, IoError> SocketReadGate::adopt(asio::io_context& io, NativeSocket s) {
  const int set_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (set_fd < 0) return make_err(IoError::last_os_error());
  epoll_event ev{};
  ev.events = kWatching;
  ev.data.fd = s;
  if (::epoll_ctl(set_fd, EPOLL_CTL_ADD, s, &ev) != 0) {
    const IoError e = IoError::last_os_error();
    ::close(set_fd);
    return make_err(e);
  }
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(io, set_fd, s);
  } catch (const std::system_error& e) {
    ::close(set_fd);
    return make_err(IoError::from_error_code(e.code()));
  }
  return std::unique_ptr<SocketReadGate>(new SocketReadGate(std::move(impl)));
}

void SocketReadGate::async_wait(Handler h) {
  if (impl_->closed) {
    // As a closed Asio object answers: the handler runs on the context, aborted.
    asio::post(impl_->set.get_executor(), [h = std::move(h)] { h(asio::error::operation_aborted); });
    return;
  }
  impl_->set.async_wait(asio::posix::descriptor_base::wait_read, std::move(h));
}

void SocketReadGate::pause() noexcept { impl_->watch(kPaused); }

void SocketReadGate::resume() noexcept { impl_->watch(kWatching); }

void SocketReadGate::cancel() noexcept {
  if (impl_->closed) return;
  std::error_code ec;
  impl_->set.cancel(ec);
}

void SocketReadGate::close() noexcept {
  if (impl_->closed) return;
  impl_->closed = true;
  std::error_code ec;
  impl_->set.close(ec);  // the pending wait completes with operation_aborted
  ::close(impl_->sock);
}

Result<std::size_t, IoError> socket_recv_within(NativeSocket s, std::span<std::byte> out, int timeout_ms) {
  if (!socket_wait_readable(s, timeout_ms < 1 ? 1 : timeout_ms)) return make_err(IoError::from_errno(EWOULDBLOCK));
  return socket_recv_nowait(s, out);
}

}  // namespace tovi_core::platform
