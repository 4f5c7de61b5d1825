/*
 * Opens link sessions to devices, learns what each device offers and hands back a registered
 * client. The connect paths, whether they start from a discovered device, an address or a scan,
 * all meet in finish_link_connect, which takes over the open session. Negotiation then reads the
 * node types and the node list page by page under the client's session lock, and stores the merged
 * result in the client. A client reaches the registry only after that has succeeded, and a failed
 * step returns its error to the caller.
 */
#include "tovi_client/manager/connect.hpp"

#include <fmt/format.h>

#include "tovi_client/message/actor.hpp"
#include "tovi_client/message/wire.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_core/log.hpp"

namespace tovi_client::manager {

using tovi_core::make_err;
namespace msg = tovi_core::link::msg;

namespace {
constexpr const char* kTarget = "tovi_client::manager";

ClientError deser() { return protocol_error(ProtocolError::deserialize()); }

// Connect steps after the session is open: hook, client, negotiation, registration, event.
ClientResult<backend::DeviceClient> finish_link_connect(const std::string& alias, std::string serial_number,
                                                        DiscoveredDevice record,
                                                        std::unique_ptr<device::DeviceSession> session,
                                                        ClientManager& registry) {
  EventSender events = registry.event_sender();
  // Set before the session is moved into the client below, and before negotiation, so a link lost
  // midway can be reported even though no connected event was sent. The hook holds its own copies
  // because it can run after this function has returned.
  session->set_disconnect_hook([alias, serial_number, events](DisconnectReason reason) mutable {
    (void)events.send(ConnectionEvent::disconnected(reason, alias, serial_number));
  });
  // Read now because record is moved on the next statement, while the connected event still needs
  // the kind.
  const TransportKind kind = record.kind;
  auto client = backend::DeviceClient::with_link_session(alias, serial_number, std::move(record), std::move(session));
  // A failure here returns before registration, so the registry never sees a client without
  // capabilities and no connected event goes out.
  if (auto n = negotiate_capabilities(client); !n) return make_err(std::move(n).error());
  if (auto r = registry.register_connection(alias, serial_number, client); !r) return make_err(std::move(r).error());
  (void)events.send(ConnectionEvent::connected(kind, alias, serial_number));
  return client;
}

// One page exchange of capability negotiation; the reply's payload or the error.
ClientResult<message::Reply> page_exchange(const device::DeviceSession& s, std::uint32_t sid, std::uint8_t type,
                                           std::uint16_t request_id, std::uint8_t page_index) {
  auto f = message::build_page_request(type, sid, request_id, page_index);
  if (!f) return make_err(protocol_error(ProtocolError::serialize()));
  // A reply's type is its request's type plus one (a request of type 6 expects 7); send_request
  // turns any other type into an error. It blocks the calling thread and refuses to run on a
  // current-thread runtime, which therefore holds for connecting too.
  auto r = message::send_request(s.client(), *f, static_cast<std::uint8_t>(type + 1), s.runtime_handle());
  if (!r) return make_err(std::move(r).error());
  auto head = tovi_core::link::decode_reply_header_checked(r->payload);
  if (!head) return make_err(deser());
  // send_request checks only delivery and message type, so a refusal by the device arrives as a
  // successful reply and has to become an error here.
  if (head->status_code != 0) return make_err(protocol_error(ProtocolError::server_error(head->status_code)));
  // The whole Reply is returned because its payload is only a view into the bytes that the Reply
  // keeps alive.
  return std::move(r).value();
}

// The listing goes on while the page after the reported one exists; a device reporting page 255
// has no next page (the 8-bit index would wrap), so that page ends the listing.
bool more_pages(std::uint8_t current_index, std::uint8_t total_count) {
  // With a total of 3, reported pages 0 and 1 go on and page 2 ends the listing; a total of 0 or 1
  // ends it after the first page.
  return current_index != 255 && current_index + 1 < total_count;
}

// Expects to run inside with_session_locked. Both listings are collected in locals and stored only
// at the end, so an error on any page leaves the client's stored capability as it was.
ClientResult<void> negotiate_locked(const backend::DeviceClient& client, const backend::SessionPtr& s) {
  if (!s || !s->is_connected()) return make_err(ClientError::session(SessionError{SessionError::Kind::NotEstablished}));
  auto sid = s->established_session_id();
  if (!sid) return make_err(ClientError::session(SessionError{SessionError::Kind::NotEstablished}));

  TOVI_LOG_DEBUG(kTarget, "Starting capability negotiation: fetching node types...");
  std::vector<capability::NodeTypeEntry> types;
  for (std::uint8_t i = 0;; ++i) {
    auto r = page_exchange(*s, *sid, msg::NODE_TYPES_REQ, client.next_request_id(), i);
    if (!r) return make_err(std::move(r).error());
    auto page = message::decode_node_type_resp(r->payload);
    if (!page) return make_err(deser());
    for (const auto& t : page->node_types) {
      TOVI_LOG_DEBUG(kTarget, "capability page {}/{}: type_id={}, resources={}", page->current_index, page->total_count,
                     t.type_id, t.resources.size());
      capability::NodeTypeEntry e;
      e.type_id = t.type_id;
      for (const auto& ri : t.resources) {
        e.resources.push_back({ri.path, ri.resource_id, ri.schema_id, ri.internal, ri.default_priority, ri.access});
      }
      types.push_back(std::move(e));
    }
    TOVI_LOG_DEBUG(kTarget, "Received {} node types (index {}/{})", page->node_types.size(), page->current_index,
                   page->total_count);
    // The device's reported index decides whether to go on, while i is the page asked for. If a
    // device kept reporting page 0 of 2, the test on i would stop after 256 requests, before ++i
    // wraps to 0.
    if (!more_pages(page->current_index, page->total_count) || i == 255) break;
  }

  TOVI_LOG_DEBUG(kTarget, "Fetching node list...");
  std::vector<capability::NodeEntry> nodes;
  for (std::uint8_t i = 0;; ++i) {
    auto r = page_exchange(*s, *sid, msg::NODE_LIST_REQ, client.next_request_id(), i);
    if (!r) return make_err(std::move(r).error());
    auto page = message::decode_node_list_resp(r->payload);
    if (!page) return make_err(deser());
    for (const auto& n : page->nodes) nodes.push_back({n.path, n.node_id, n.type_id});
    TOVI_LOG_DEBUG(kTarget, "Received {} nodes (index {}/{})", page->nodes.size(), page->current_index, page->total_count);
    if (!more_pages(page->current_index, page->total_count) || i == 255) break;
  }

  // Needs both complete listings, as a node refers to its type only by type_id.
  auto cap = capability::dedup_capabilities(types, nodes);
  TOVI_LOG_DEBUG(kTarget, "Capability negotiation complete: {} node types, {} nodes, {} resources", types.size(),
                 nodes.size(), cap.resource_list.size());
  client.store_capability(std::move(cap));
  return {};
}
}  // namespace

ClientResult<void> negotiate_capabilities(const backend::DeviceClient& client) {
  if (client.backend_kind() != backend::BackendKind::Link) return {};
  // The lock is held across all page requests, so it can last for many round trips.
  auto r = client.with_session_locked([&](const backend::SessionPtr& s) { return negotiate_locked(client, s); });
  if (!r) return r;
  // The prefetches start once the locked call has returned, and nothing here checks their outcome.
  client.prefetch_rate_capabilities();
  client.prefetch_hardware_info();
  return {};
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
  // The serial number the session reports wins over the caller's, which may be just an address
  // when it comes from auto_connect.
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
  // Copied into the record before sn is moved away in the call below.
  record.serial_number = sn;
  return finish_link_connect(alias, std::move(sn), std::move(record), std::move(session).value(), registry);
}

// Connects only when the scan finds exactly one device; it never picks among several.
ClientResult<backend::DeviceClient> auto_connect(const std::string& alias, const discovery::DiscoverySettings& settings,
                                                 ClientManager& registry) {
  auto found = discovery::scan(settings);
  if (found.empty()) return make_err(ClientError(ClientError::Kind::DeviceNotFound));
  if (found.size() > 1) {
    std::string sns;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (i) sns += ", ";
      // A device without a serial number is listed by its address, so the error names every device
      // found.
      sns += found[i].serial_number.value_or(found[i].address);
    }
    return make_err(ClientError::multiple_devices_found(found.size(), std::move(sns)));
  }
  const auto& d = found.front();
  return connect_device(alias, d.serial_number.value_or(d.address), d, std::nullopt, ZenohConnectOptions{}, registry);
}

// Only lists devices: an empty result is no error here, unlike in auto_connect.
std::vector<discovery::ScannedDevice> scan(const discovery::DiscoverySettings& settings) {
  return discovery::to_scanned_devices(discovery::scan(settings));
}

}  // namespace tovi_client::manager
