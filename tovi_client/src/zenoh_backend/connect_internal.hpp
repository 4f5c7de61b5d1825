#pragma once
// The body of a Zenoh connect, for the connect thread and for tests that drive it directly.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal.hpp"
#include "tovi_client/capability/capability.hpp"
#include "tovi_client/zenoh_backend/proxy.hpp"
#include "tovi_core/rt/runtime.hpp"

namespace tovi_client::zenoh_backend::detail {

struct ConnectRequest {
  std::string serial;  // key segment
  std::optional<std::vector<std::string>> router_endpoints;
  std::optional<std::string> client_endpoint;
  Clock::time_point deadline;  // D
  std::chrono::milliseconds budget;  // T
  std::optional<std::chrono::milliseconds> connect_timeout;
  AttachMode attach_mode = AttachMode::AttachFirst;
  bool listen = true;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

struct ConnectOutput {
  std::unique_ptr<tovi_core::rt::Runtime> runtime;
  ZenohRole role = ZenohRole::Router;
  ZenohProxy proxy;
  capability::DeviceCapability capability;
  std::string serial_number;
  std::string firmware_version;
  std::uint16_t device_id = 0;
  std::optional<std::uint64_t> uptime_s;
  std::size_t resource_count = 0;
};

// Runs one connect to its end; a session of its own is closed when it fails.
ClientResult<ConnectOutput> zenoh_connect_and_negotiate(const ConnectRequest& req);

}  // namespace tovi_client::zenoh_backend::detail
