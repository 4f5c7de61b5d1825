#include "tovi_client/registry/registry.hpp"

#include <fmt/format.h>

#include <mutex>

#include "tovi_client/transport/transport.hpp"
#include "tovi_core/log.hpp"

namespace tovi_client::connections {

using tovi_core::make_err;

namespace {
constexpr const char* kTarget = "tovi_client::manager";  // the log target keeps the client manager's name

ClientError alias_in_use(const std::string& alias) {
  return ClientError::protocol(fmt::format("Alias '{}' already in use by a connected device", alias));
}
}  // namespace

ClientManager& ClientManager::global() {
  static ClientManager* m = new ClientManager();  // never dropped
  return *m;
}

ClientManager::ClientManager() : events_(tovi_core::rt::broadcast::channel<ConnectionEvent>(kConnectionEventCapacity).first) {}

ClientResult<void> ClientManager::register_connection(const std::string& alias, const std::string& serial_number,
                                                      backend::DeviceClient client) {
  std::unique_lock lk(mu_);
  auto it = connections_.find(alias);
  if (it != connections_.end()) {
    if (it->second.is_connected()) return make_err(alias_in_use(alias));
    TOVI_LOG_INFO(kTarget, "Replacing disconnected device '{}' (old sn: {}) with new connection (sn: {})", alias,
                  it->second.client_serial_number(), serial_number);
    it->second = std::move(client);
    return {};
  }
  connections_.emplace(alias, std::move(client));
  return {};
}

ClientResult<void> ClientManager::alias_available(const std::string& alias) const {
  std::shared_lock lk(mu_);
  auto it = connections_.find(alias);
  if (it != connections_.end() && it->second.is_connected()) return make_err(alias_in_use(alias));
  return {};
}

std::optional<std::pair<std::string, backend::DeviceClient>> ClientManager::connected_at(
    const std::string& address) const {
  std::shared_lock lk(mu_);
  for (const auto& [alias, client] : connections_) {
    if (transport::same_device_address(client.discovery_record().address, address) && client.is_connected()) {
      return std::pair{alias, client};
    }
  }
  return std::nullopt;
}

ClientResult<void> ClientManager::register_cpp_native(const std::string& alias, backend::DeviceClient client) {
  const std::string sn = client.client_serial_number();
  return register_connection(alias, sn, std::move(client));
}

EventSender ClientManager::event_sender() const {
  std::shared_lock lk(mu_);
  return events_;
}

std::optional<ClientManager::Removed> ClientManager::remove_connection_locked(const std::string& alias) {
  auto it = connections_.find(alias);
  if (it == connections_.end()) return std::nullopt;
  Removed r{std::move(it->second), {}, {}};
  connections_.erase(it);
  r.serial_number = r.client.client_serial_number();
  r.session = r.client.detach();
  return r;
}

ClientResult<void> ClientManager::disconnect(const std::string& alias, DisconnectReason reason) {
  auto r = end_connection(alias, reason);
  if (!r) return make_err(std::move(r).error());
  return {};
}

ClientResult<bool> ClientManager::end_connection(const std::string& alias, DisconnectReason reason) {
  std::optional<Removed> removed;
  {
    std::unique_lock lk(mu_);
    removed = remove_connection_locked(alias);
    if (!removed) return false;
    (void)events_.send(ConnectionEvent::disconnected(reason, alias, removed->serial_number));
  }
  auto r = backend::DeviceClient::disconnect(removed->client, std::move(removed->session));
  if (!r) return make_err(std::move(r).error());
  return true;
}

ClientResult<bool> ClientManager::disconnect_if_same(const std::string& alias, const backend::DeviceClient& client,
                                                     DisconnectReason reason) {
  std::optional<Removed> removed;
  {
    std::unique_lock lk(mu_);
    auto it = connections_.find(alias);
    if (it == connections_.end() || !it->second.same_client(client)) return false;
    removed = remove_connection_locked(alias);
    (void)events_.send(ConnectionEvent::disconnected(reason, alias, removed->serial_number));
  }
  auto r = backend::DeviceClient::disconnect(removed->client, std::move(removed->session));
  if (!r) return make_err(std::move(r).error());
  return true;
}

ClientResult<std::optional<std::string>> ClientManager::remove_if_same(const std::string& alias,
                                                                       const backend::DeviceClient& client) {
  std::optional<Removed> removed;
  {
    std::unique_lock lk(mu_);
    auto it = connections_.find(alias);
    if (it == connections_.end() || !it->second.same_client(client)) return std::optional<std::string>{};
    removed = remove_connection_locked(alias);
  }
  auto r = backend::DeviceClient::disconnect(removed->client, std::move(removed->session));
  if (!r) return make_err(std::move(r).error());
  return std::optional(std::move(removed->serial_number));
}

std::vector<std::pair<std::string, backend::DeviceClient>> ClientManager::list_connections() const {
  std::shared_lock lk(mu_);
  std::vector<std::pair<std::string, backend::DeviceClient>> out;
  for (const auto& [alias, c] : connections_) {
    if (c.is_connected()) out.emplace_back(alias, c);
  }
  return out;
}

EventReceiver ClientManager::subscribe_disconnects() const {
  std::shared_lock lk(mu_);
  return events_.subscribe();
}

}  // namespace tovi_client::connections
