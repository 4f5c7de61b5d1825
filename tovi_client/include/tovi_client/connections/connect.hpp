#pragma once
// Making connections: a discovery record, an address or an automatic pick becomes a
// DeviceClient whose capability is negotiated over the link, registered under its alias and
// announced as Connected.
//
//   auto c = connections::connect_address("glove", "127.0.0.1:7400");   // DeviceClient or ClientError
//   auto list = connections::scan();                                     // ScannedDevice entries
//
// All operations block the caller for the whole connection and may run on any thread. A
// `cancel` that is set while connect_device or connect_zenoh runs ends the connect: a Zenoh
// connect's waits end at once, a link open is ended once it returns; nothing is registered and
// what was opened is closed; the result is ConnectionTimeout.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tovi_client/backend/device_client.hpp"
#include "tovi_client/device/session.hpp"
#include "tovi_client/discovery/discovery.hpp"
#include "tovi_client/registry/registry.hpp"

namespace tovi_client::connections {

// How a Zenoh connect finds its session: first probe for a process that already serves the
// device and attach to it, open without probing, or only ever attach as a client.
enum class AttachMode : std::uint8_t { AttachFirst = 0, NoProbe = 1, ClientOnly = 2 };

struct ZenohConnectOptions {
  std::optional<std::string> client_endpoint;
  AttachMode attach_mode = AttachMode::AttachFirst;
  bool listen = true;
};

ClientResult<backend::DeviceClient> connect_device(const std::string& alias, const std::string& serial_number,
                                                   const DiscoveredDevice& record,
                                                   std::optional<device::ConnectOptions> options = std::nullopt,
                                                   const ZenohConnectOptions& zenoh = {},
                                                   ClientManager& registry = ClientManager::global(),
                                                   const std::atomic<bool>* cancel = nullptr);

ClientResult<backend::DeviceClient> connect_address(const std::string& alias, const std::string& address,
                                                    std::optional<device::ConnectOptions> options = std::nullopt,
                                                    ClientManager& registry = ClientManager::global());

// Attaches over Zenoh to a device by serial number (another process may already share it):
// the shared session, a probe for a serving process first, listening for local processes.
ClientResult<backend::DeviceClient> connect_zenoh(const std::string& alias, const std::string& serial_number,
                                                  std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
                                                  ClientManager& registry = ClientManager::global(),
                                                  const std::atomic<bool>* cancel = nullptr);

// Scans and connects the one device found; DeviceNotFound / MultipleDevicesFound otherwise.
ClientResult<backend::DeviceClient> auto_connect(const std::string& alias,
                                                 const discovery::DiscoverySettings& settings = {},
                                                 ClientManager& registry = ClientManager::global());

std::vector<discovery::ScannedDevice> scan(const discovery::DiscoverySettings& settings = {});

// Learns the capability a link client's device offers: node types (0x08) and the node list
// (0x0A) page by page, stored in the client, then the rate and hardware prefetch. A client whose
// backend brought its capability along (an in-SDK driver) is left as it is.
ClientResult<void> negotiate_capabilities(const backend::DeviceClient& client);

}  // namespace tovi_client::connections
