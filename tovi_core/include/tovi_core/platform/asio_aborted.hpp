#pragma once
// Whether an Asio completion ended because its operation was cancelled or its object closed.
//
//   sock.async_wait(..., [](std::error_code ec) { if (tovi_core::platform::is_aborted(ec)) return; ... });
//
// `ec == asio::error::operation_aborted` calls into Asio's system category, a function-local
// static. A handler that a closed socket or timer completes while the process exits (worker
// threads can outlive main, and the leak check at exit runs after every static is destroyed) would
// then call a destroyed object. This compares the value and the category's address only.
#include <string>
#include <system_error>

#include <asio/error.hpp>

namespace tovi_core::platform {

inline bool is_aborted(const std::error_code& ec) noexcept {
  return ec.value() == asio::error::operation_aborted && &ec.category() == &asio::system_category();
}

// The same for the end of a stream (the peer closed the connection).
inline bool is_eof(const std::error_code& ec) noexcept {
  return ec.value() == asio::error::eof && &ec.category() == &asio::error::get_misc_category();
}

// The error's text, asking Asio's system category nothing: its errors are the operating system's,
// whose texts the standard library's own category (never destroyed) gives.
inline std::string error_text(const std::error_code& ec) {
  if (&ec.category() == &asio::system_category()) return std::system_category().message(ec.value());
  return ec.message();
}

}  // namespace tovi_core::platform
