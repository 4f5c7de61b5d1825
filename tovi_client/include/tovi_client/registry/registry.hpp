#pragma once
// The process-wide connection registry: alias -> DeviceClient, and the broadcast of Connected /
// Disconnected events (capacity 64; a receiver more than 64 events behind loses the oldest).
//
//   auto& m = ClientManager::global();
//   auto rx = m.subscribe_disconnects();             // sees events sent from now on
//   m.register_connection("left", sn, client);       // refused while "left" is connected
//   m.disconnect("left", DisconnectReason::UserInitiated);
//
// Lock order: the registry lock, then a client's session lock, then its capability lock.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tovi_client/backend/device_client.hpp"
#include "tovi_core/platform/shared_mutex.hpp"
#include "tovi_core/rt/broadcast.hpp"

namespace tovi_client::connections {

inline constexpr std::size_t kConnectionEventCapacity = 64;

struct ConnectionEvent {
  enum class Kind : std::uint8_t { Connected = 0, Disconnected = 1 };
  Kind kind = Kind::Connected;
  // Connected: the TransportKind byte; Disconnected: the DisconnectReason byte.
  std::uint8_t detail = 0;
  std::string alias;
  std::string serial_number;

  static ConnectionEvent connected(TransportKind k, std::string alias, std::string sn) {
    return {Kind::Connected, static_cast<std::uint8_t>(k), std::move(alias), std::move(sn)};
  }
  static ConnectionEvent disconnected(DisconnectReason r, std::string alias, std::string sn) {
    return {Kind::Disconnected, static_cast<std::uint8_t>(r), std::move(alias), std::move(sn)};
  }
  friend bool operator==(const ConnectionEvent&, const ConnectionEvent&) = default;
};

using EventSender = tovi_core::rt::broadcast::Sender<ConnectionEvent>;
using EventReceiver = tovi_core::rt::broadcast::Receiver<ConnectionEvent>;

class ClientManager {
 public:
  // The process-wide manager, created on first use and never dropped.
  static ClientManager& global();
  // A separate registry (tests; tools that keep their own table).
  ClientManager();
  ClientManager(const ClientManager&) = delete;
  ClientManager& operator=(const ClientManager&) = delete;

  ClientResult<void> register_connection(const std::string& alias, const std::string& serial_number,
                                         backend::DeviceClient client);
  // The refusal register_connection gives while the alias is connected (Protocol "Alias '...'
  // already in use by a connected device"); nothing otherwise.
  ClientResult<void> alias_available(const std::string& alias) const;
  // A connected registration whose device address names the same host and port as `address`
  // (transport::same_device_address): its alias and client.
  std::optional<std::pair<std::string, backend::DeviceClient>> connected_at(const std::string& address) const;
  // No Connected event is sent for in-SDK drivers.
  ClientResult<void> register_cpp_native(const std::string& alias, backend::DeviceClient client);
  EventSender event_sender() const;
  ClientResult<void> disconnect(const std::string& alias, DisconnectReason reason);
  // As disconnect; true when the alias held a connection that was removed.
  ClientResult<bool> end_connection(const std::string& alias, DisconnectReason reason);
  ClientResult<bool> disconnect_if_same(const std::string& alias, const backend::DeviceClient& client,
                                        DisconnectReason reason);
  ClientResult<std::optional<std::string>> remove_if_same(const std::string& alias, const backend::DeviceClient& client);
  // The registered clients that report connected now.
  std::vector<std::pair<std::string, backend::DeviceClient>> list_connections() const;
  EventReceiver subscribe_disconnects() const;

 private:
  struct Removed {
    backend::DeviceClient client;
    std::string serial_number;
    std::optional<device::SessionHandle> session;
  };
  std::optional<Removed> remove_connection_locked(const std::string& alias);

  mutable tovi_core::platform::SharedMutex mu_;
  std::unordered_map<std::string, backend::DeviceClient> connections_;
  EventSender events_;
};

}  // namespace tovi_client::connections
