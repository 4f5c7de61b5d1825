/*
 * Connects to devices by discovery record, by address, by automatic choice or over Zenoh, and
 * lists the devices that can be found. Link connections first open a `DeviceSession` and then
 * share one closing sequence, `finish_link_connect`, which ends with the client in the registry
 * and a connected event sent. Zenoh connections are handed whole to the Zenoh backend. Failures
 * come back as errors, and on the link path a failed step returns before the ones after it run.
 */
#include "tovi_client/connections/connect.hpp"

#include <fmt/format.h>

#include "../backend/client_backend.hpp"
#include "tovi_client/zenoh_backend/connect.hpp"
#include "tovi_client/zenoh_backend/keys.hpp"
#include "tovi_client/zenoh_backend/scan.hpp"

namespace tovi_client::connections {

using tovi_core::make_err;

namespace {
// Connect steps after the session is open: hook, client, negotiation, registration, event.
ClientResult<backend::DeviceClient> finish_link_connect(const std::string& alias, std::string serial_number,
                                                        DiscoveredDevice record,
                                                        std::unique_ptr<device::DeviceSession> session,
                                                        ClientManager& registry) {
  EventSender events = registry.event_sender();
  // Set before negotiation, so a session lost during it is already reported. The hook owns copies
  // of the names and the sender because it runs later, from the heartbeat task, when this call's
  // references may be gone.
  session->set_disconnect_hook([alias, serial_number, events](DisconnectReason reason) mutable {
    (void)events.send(ConnectionEvent::disconnected(reason, alias, serial_number));
  });
  // Read before `record` is moved into the client, since the connected event needs it afterwards.
  const TransportKind kind = record.kind;
  auto client = backend::DeviceClient::with_link_session(alias, serial_number, std::move(record), std::move(session));
  // Negotiation comes before registration, so a client whose negotiation fails never reaches the
  // registry; the connected event waits for both.
  if (auto n = negotiate_capabilities(client); !n) return make_err(std::move(n).error());
  if (auto r = registry.register_connection(alias, serial_number, client); !r) return make_err(std::move(r).error());
  (void)events.send(ConnectionEvent::connected(kind, alias, serial_number));
  return client;
}

}  // namespace

ClientResult<void> negotiate_capabilities(const backend::DeviceClient& client) {
  return backend::ClientAccess::backend(client).negotiate(client);
}

// `cancel` may be null, which means the attempt cannot be given up. On the link path the flag is
// read only before and after the session is opened, so setting it does not interrupt an open in
// progress. A cancelled attempt returns ConnectionTimeout.
ClientResult<backend::DeviceClient> connect_device(const std::string& alias, const std::string& serial_number,
                                                   const DiscoveredDevice& record,
                                                   std::optional<device::ConnectOptions> options,
                                                   const ZenohConnectOptions& zenoh, ClientManager& registry,
                                                   const std::atomic<bool>* cancel) {
  auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  if (cancelled()) return make_err(ClientError(ClientError::Kind::ConnectionTimeout));
  if (record.kind == TransportKind::Zenoh) {
    return zenoh_backend::zenoh_connect_thread(registry, alias, serial_number, record.address,
                                               static_cast<zenoh_backend::AttachMode>(zenoh.attach_mode),
                                               zenoh.client_endpoint, zenoh.listen, std::nullopt, cancel);
  }
  auto session = device::DeviceSession::create_protocol_connection(record, options);
  if (!session) return make_err(std::move(session).error());
  // Given up meanwhile: the session ends here, before anything is registered.
  if (cancelled()) return make_err(ClientError(ClientError::Kind::ConnectionTimeout));
  // The serial number the device itself reported takes precedence over the one the caller passed,
  // and is the one registered and used in events.
  std::string sn = (*session)->device_info() ? (*session)->device_info()->serial_number : serial_number;
  return finish_link_connect(alias, std::move(sn), record, std::move(session).value(), registry);
}

ClientResult<backend::DeviceClient> connect_address(const std::string& alias, const std::string& address,
                                                    std::optional<device::ConnectOptions> options,
                                                    ClientManager& registry) {
  auto session = device::DeviceSession::create_protocol_connection(DiscoveredDevice::udp(address, std::nullopt), options);
  if (!session) return make_err(std::move(session).error());
  // Without a reported serial number the address stands in, so the registry still gets a
  // non-optional name for the device.
  std::string sn = (*session)->device_info() ? (*session)->device_info()->serial_number : address;
  DiscoveredDevice record = DiscoveredDevice::udp(address, std::nullopt);
  record.serial_number = sn;
  return finish_link_connect(alias, std::move(sn), std::move(record), std::move(session).value(), registry);
}

// Connects only when the scan finds exactly one device. None gives DeviceNotFound; two or more
// give an error that lists them, such as "SN1, SN2", with the address in place of a missing serial
// number.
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

// Passes no address, so the backend has only the serial number to find the device by. The time
// limit and the cancel flag are passed on as they are.
ClientResult<backend::DeviceClient> connect_zenoh(const std::string& alias, const std::string& serial_number,
                                                  std::optional<std::chrono::milliseconds> time_limit,
                                                  ClientManager& registry, const std::atomic<bool>* cancel) {
  return zenoh_backend::zenoh_connect_thread(registry, alias, serial_number, std::nullopt,
                                             zenoh_backend::AttachMode::AttachFirst, std::nullopt, true, time_limit,
                                             cancel);
}

std::vector<discovery::ScannedDevice> scan(const discovery::DiscoverySettings& settings) {
  auto list = discovery::to_scanned_devices(discovery::scan(settings));
  if (!settings.zenoh) return list;
  // Fixed before the Zenoh results are appended, so each of those is compared with the link
  // results only and not with one another.
  const std::size_t found = list.size();
  for (auto& z : zenoh_backend::zenoh_scan_guarded()) {
    // Both serial numbers are compared in their sanitized key form, since a plain comparison could
    // miss a device whose two spellings differ only by that step. A device found both ways keeps
    // its link entry.
    const std::string key = zenoh_backend::sanitize_key_segment(z.serial_number);
    bool known = false;
    for (std::size_t i = 0; i < found && !known; ++i)
      known = zenoh_backend::sanitize_key_segment(list[i].serial_number) == key;
    if (!known) list.push_back(std::move(z));
  }
  return list;
}

}  // namespace tovi_client::connections
