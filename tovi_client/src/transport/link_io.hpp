#pragma once
// The process-wide I/O context of the link transports and the slot through which one
// outstanding read hands its completion to the task that waits for it.
#include <array>
#include <asio/io_context.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>

#include "tovi_core/platform/io_error.hpp"
#include "tovi_core/rt/sync.hpp"

namespace tovi_client::transport::detail {

// Runs on one thread, "tovi-link-io", created on first use and kept for the life of the process.
asio::io_context& link_io();

// One outstanding read at a time. The completion stores its result here and notifies; the waiting
// task takes it. A task that stops waiting leaves the result for the next receive.
struct ReadSlot {
  std::mutex mu;
  tovi_core::rt::Notify notify;
  bool pending = false;
  bool ready = false;
  std::error_code ec;
  std::size_t n = 0;
  std::array<std::uint8_t, 1500> buf{};

  void complete(const std::error_code& e, std::size_t bytes) {
    {
      std::lock_guard lk(mu);
      pending = false;
      ready = true;
      ec = e;
      n = bytes;
    }
    notify.notify_one();
  }
};

inline std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == asio::system_category()) {
    return tovi_core::platform::IoError::from_error_code(ec).to_string();
  }
  return ec.message();
}

}  // namespace tovi_client::transport::detail
