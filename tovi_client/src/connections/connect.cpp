#include "tovi_client/connections/connect.hpp"

#include <fmt/format.h>

#include "../backend/client_backend.hpp"

namespace tovi_client::connections {

using tovi_core::make_err;

namespace {
// Connect steps after the session is open: hook, client, negotiation, registration, event.
ClientResult<backend::DeviceClient> finish_link_connect(const std::string& alias, std::string serial_number,
                                                        DiscoveredDevice record,
                                                        std::unique_ptr<device::DeviceSession> session,
                                                        ClientManager& registry) {
  EventSender events = registry.event_sender();
  session->set_disconnect_hook([alias, serial_number, events](DisconnectReason reason) mutable {
    (void)events.send(ConnectionEvent::disconnected(reason, alias, serial_number));
  });
  const TransportKind kind = record.kind;
  auto client = backend::DeviceClient::with_link_session(alias, serial_number, std::move(record), std::move(session));
  if (auto n = negotiate_capabilities(client); !n) return make_err(std::move(n).error());
  if (auto r = registry.register_connection(alias, serial_number, client); !r) return make_err(std::move(r).error());
  (void)events.send(ConnectionEvent::connected(kind, alias, serial_number));
  return client;
}

}  // namespace

ClientResult<void> negotiate_capabilities(const backend::DeviceClient& client) {
  return backend::ClientAccess::backend(client).negotiate(client);
}

ClientResult<backend::DeviceClient> connect_device(const std::string& alias, const std::string& serial_number,
                                                   const DiscoveredDevice& record,
                                                   std::optional<device::ConnectOptions> options,
                                                   const ZenohConnectOptions& zenoh, ClientManager& registry) {
  (void)zenoh;
  if (record.kind == TransportKind::Zenoh) {
    // The Zenoh connect is not part of this build of the client.
    return make_err(ClientError::unsupported("Zenoh connections"));
  }
  auto session = device::DeviceSession::create_protocol_connection(record, options);
  if (!session) return make_err(std::move(session).error());
  std::string sn = (*session)->device_info() ? (*session)->device_info()->serial_number : serial_number;
  return finish_link_connect(alias, std::move(sn), record, std::move(session).value(), registry);
}

ClientResult<backend::DeviceClient> connect_address(const std::string& alias, const std::string& address,
                                                    std::optional<device::ConnectOptions> options,
                                                    ClientManager& registry) {
  auto session = device::DeviceSession::create_protocol_connection(DiscoveredDevice::udp(address, std::nullopt), options);
  if (!session) return make_err(std::move(session).error());
  std::string sn = (*session)->device_info() ? (*session)->device_info()->serial_number : address;
  DiscoveredDevice record = DiscoveredDevice::udp(address, std::nullopt);
  record.serial_number = sn;
  return finish_link_connect(alias, std::move(sn), std::move(record), std::move(session).value(), registry);
}

ClientResult<backend::DeviceClient> auto_connect(const std::string& alias, const discovery::DiscoverySettings& settings,
                                                 ClientManager& registry) {
  auto found = discovery::scan(settings);
  if (found.empty()) return make_err(ClientError(ClientError::Kind::DeviceNotFound));
  if (found.size() > 1) {
    std::string sns;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (i) sns += ", ";
      sns += found[i].serial_number.value_or(found[i].address);
    }
    return make_err(ClientError::multiple_devices_found(found.size(), std::move(sns)));
  }
  const auto& d = found.front();
  return connect_device(alias, d.serial_number.value_or(d.address), d, std::nullopt, ZenohConnectOptions{}, registry);
}

std::vector<discovery::ScannedDevice> scan(const discovery::DiscoverySettings& settings) {
  return discovery::to_scanned_devices(discovery::scan(settings));
}

}  // namespace tovi_client::connections
