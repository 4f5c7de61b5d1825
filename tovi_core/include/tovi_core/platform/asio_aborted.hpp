#pragma once
// Whether an Asio completion ended because its operation was cancelled or its object closed.
//
//   sock.async_wait(..., [](std::error_code ec) { if (tovi_core::platform::is_aborted(ec)) return; ... });
//
// `ec == asio::error::operation_aborted` calls into Asio's system category, a function-local
// static. A handler that a closed socket or timer completes while the process exits (worker
// threads can outlive main, and the leak check at exit runs after every static is destroyed) would
// then call a destroyed object. This compares the value and the category's address only.
#include <system_error>

#include <asio/error.hpp>

namespace tovi_core::platform {

inline bool is_aborted(const std::error_code& ec) noexcept {
  return ec.value() == asio::error::operation_aborted && &ec.category() == &asio::system_category();
}

}  // namespace tovi_core::platform
