#include "tovi_core/platform/read_gate.hpp"

#include <cerrno>

namespace tovi_core::platform {

// No gate on Windows: the socket's own waits serve (see the header).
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

}  // namespace tovi_core::platform
