#pragma once
// Making connections: a discovery record, an address or an automatic pick becomes a
// DeviceClient whose capability is negotiated over the link, registered under its alias and
// announced as Connected.
//
//   auto c = manager::connect_address("glove", "127.0.0.1:7400");   // DeviceClient or ClientError
//   auto list = manager::scan();                                     // ScannedDevice entries
//
// All operations block the caller for the whole connection and may run on any thread.

#include <optional>
#include <string>
#include <vector>

#include "tovi_client/backend/device_client.hpp"
#include "tovi_client/device/session.hpp"
#include "tovi_client/discovery/discovery.hpp"
#include "tovi_client/manager/registry.hpp"

namespace tovi_client::manager {

struct ZenohConnectOptions {
  std::optional<std::string> client_endpoint;
  std::uint8_t attach_mode = 0;  // 0 AttachFirst, 1 NoProbe, 2 ClientOnly
  bool listen = true;
};

ClientResult<backend::DeviceClient> connect_device(const std::string& alias, const std::string& serial_number,
                                                   const DiscoveredDevice& record,
                                                   std::optional<device::ConnectOptions> options = std::nullopt,
                                                   const ZenohConnectOptions& zenoh = {},
                                                   ClientManager& registry = ClientManager::global());

ClientResult<backend::DeviceClient> connect_address(const std::string& alias, const std::string& address,
                                                    std::optional<device::ConnectOptions> options = std::nullopt,
                                                    ClientManager& registry = ClientManager::global());

// Scans and connects the one device found; DeviceNotFound / MultipleDevicesFound otherwise.
ClientResult<backend::DeviceClient> auto_connect(const std::string& alias,
                                                 const discovery::DiscoverySettings& settings = {},
                                                 ClientManager& registry = ClientManager::global());

std::vector<discovery::ScannedDevice> scan(const discovery::DiscoverySettings& settings = {});

// Fetches node types (0x08) and the node list (0x0A) page by page and stores the capability.
ClientResult<void> negotiate_capabilities(const backend::DeviceClient& client);

}  // namespace tovi_client::manager
