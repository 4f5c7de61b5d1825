#pragma once
// Connecting a device over Zenoh: on a thread of its own under a deadline, open (or share) a
// session, fetch the capability summary and its node pages, then build the ZenohBackend, the
// DeviceClient, register it and announce Connected.
//
//   auto c = zenoh_connect_thread(registry, "hand", "A.B", "192.168.1.20:7447",
//                                 AttachMode::AttachFirst, std::nullopt, true, std::chrono::seconds(2));
//
// The caller waits at most until the deadline plus 3 s; a connect it gives up on is cancelled,
// and its runtime and its own session close soon after. With `cancel` given, setting it ends
// the connect early: its waits end, what it opened is closed before the call returns (a ready
// client is ended, not registered), and the call fails with ConnectionTimeout. Log target:
// tovi_client::manager.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tovi_client/backend/device_client.hpp"
#include "tovi_client/registry/registry.hpp"
#include "tovi_client/zenoh_backend/session.hpp"

namespace tovi_client::zenoh_backend {

inline constexpr std::string_view kProtoVar = "TOVI_ZENOH_PROTO";

ClientResult<backend::DeviceClient> zenoh_connect_thread(connections::ClientManager& manager, const std::string& alias,
                                                         const std::string& serial_number,
                                                         const std::optional<std::string>& endpoint,
                                                         AttachMode attach_mode,
                                                         const std::optional<std::string>& client_endpoint, bool listen,
                                                         std::optional<std::chrono::milliseconds> connect_timeout,
                                                         const std::atomic<bool>* cancel = nullptr);

// The router endpoints a connect uses for `endpoint` with the link protocol `proto` ("udp"
// unless TOVI_ZENOH_PROTO says otherwise): none without an endpoint, one entry for a default
// endpoint, an empty list otherwise. A leading "udp/" or "tcp/" of the endpoint is dropped first.
std::optional<std::vector<std::string>> router_endpoint_list(const std::optional<std::string>& endpoint,
                                                             const std::string& proto);
std::string zenoh_proto();

}  // namespace tovi_client::zenoh_backend
