// The SDK manager's object, start-up, device registry and its removal operations.
#include "tovi_sdk/manager/manager.hpp"

#include <atomic>

#include "../device/side_work.hpp"
#include "tovi_sdk/device/disconnect.hpp"
#include "tovi_core/log.hpp"
#include "tovi_sdk/execute/builtin.hpp"
#include "tovi_sdk/manager/telemetry.hpp"
#include "tovi_sdk/params/param_store.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sdk/subscription_hub/registry.hpp"

namespace tovi_sdk::manager {

using device::log_text;
using tovi_core::make_err;
namespace rt = tovi_core::rt;

// Keeps a registry from connection name to device object beside a table of claims that says which
// name holds each serial number. A registration claims the serial under the registry lock, builds
// the device outside it and then inserts it. A removal takes the device out, marks the claim as
// cleaning, tears the per-serial state down without the lock and then erases the claim.
// devices_mu_ guards both maps, and serial_cleaned_ wakes registrations that wait for a teardown.
// Disconnects also hold a mutex per name, taken before devices_mu_.
tovi_core::rt::Handle sdk_runtime_handle() {
  (void)subscription_hub::SubscriptionHub::global();
  return subscription_hub::hub_runtime();
}

namespace {

// Guards the probe, which one thread may replace while a teardown on another reads it.
std::mutex g_probe_mu;
std::function<void(const std::string&)> g_teardown_probe;

// Returns a copy, so the teardown calls the probe without g_probe_mu held and a probe may itself
// install another one.
std::function<void(const std::string&)> serial_teardown_probe() {
  std::lock_guard lk(g_probe_mu);
  return g_teardown_probe;
}

}  // namespace

// An empty function turns the probe off. A teardown that has already copied the old probe still
// runs it.
void set_serial_teardown_probe(std::function<void(const std::string& serial)> probe) {
  std::lock_guard lk(g_probe_mu);
  g_teardown_probe = std::move(probe);
}

// A missing serial number becomes an empty string, so the cache does not tell the two apart.
ScanCacheEntry scan_cache_entry(const DiscoveredDevice& d) {
  return {d.address, d.serial_number.value_or(""), d.firmware_version, d.local_ip, d.handedness, d.kind, d.device_type};
}

// The first failing check decides the message: "a/b.c" is reported for the slash, not the dot.
SdkResult<void> validate_device_name(std::string_view name) {
  if (name.empty()) return make_err(SdkError::invalid_device_name({}, "device name cannot be empty"));
  if (name.find('/') != std::string_view::npos) {
    return make_err(SdkError::invalid_device_name(std::string(name), "device name cannot contain '/' character"));
  }
  if (name.find('.') != std::string_view::npos) {
    return make_err(SdkError::invalid_device_name(std::string(name), "device name cannot contain '.' character"));
  }
  return {};
}

namespace {

// Maps the client manager's disconnect events to connection telemetry, one event at a time.
rt::Task<void> device_event_telemetry_task(tovi_client::connections::EventReceiver rx) {
  using Kind = tovi_client::connections::ConnectionEvent::Kind;
  const rt::Handle handle = sdk_runtime_handle();
  for (;;) {
    auto ev = co_await rx.recv();
    if (!ev) {
      // A lagged receiver has lost events but stays usable, so the loop goes on; any other error
      // ends the task.
      if (ev.error().is_lagged()) {
        TOVI_LOG_WARN(kManagerTarget, "Telemetry: DeviceEvent 广播积压，丢弃 {} 条事件（连接埋点会少计，任务继续）",
                      ev.error().lagged);
        continue;
      }
      TOVI_LOG_DEBUG(kManagerTarget, "Telemetry: DeviceEvent 广播已关闭，连接埋点任务退出");
      co_return;
    }
    if (ev->kind != Kind::Disconnected) continue;
    // The detail field is read as a disconnect reason only after the kind check above has let
    // nothing but Disconnected events through.
    const auto kind = disconnect_kind_of(static_cast<tovi_client::DisconnectReason>(ev->detail));
    // The close may block, so it runs off the async workers. Events that arrive while the task
    // awaits it queue in the receiver, which is how the receiver can come to lag.
    auto job = handle.spawn_blocking([serial = ev->serial_number, alias = ev->alias, kind] {
      connection_telemetry_close(serial, kind, alias);
    });
    (void)co_await job;
  }
}

}  // namespace

SdkManager::SdkManager() : clients_(&tovi_client::connections::ClientManager::global()) {}

// The static's initialisation runs once, and other threads calling in meanwhile wait until
// start_up has returned. start_up must therefore not call global() itself on the same thread, as
// re-entering the initialisation is undefined behaviour. The object is not destroyed, so detached
// tasks may keep a plain pointer to it.
SdkManager& SdkManager::global() {
  static SdkManager* m = [] {
    auto* created = new SdkManager();  // lives until the process ends
    created->start_up();
    return created;
  }();
  return *m;
}

void SdkManager::start_up() {
  execute::bind_builtin_executors();
  // The handler looks the manager up when it is called, not here, where the static is still being
  // initialised.
  device::set_disconnect_handler([](const std::string& alias) { return SdkManager::global().disconnect(alias); });
  // Subscribed before the task is spawned, so a disconnect that happens before the task first runs
  // is not missed.
  auto rx = clients_->subscribe_disconnects();
  sdk_runtime_handle().spawn(device_event_telemetry_task(std::move(rx))).detach();
}

// Scans copy the settings under the same lock, so a change applies to the next scan and not to one
// already running.
void SdkManager::set_discovery_settings(tovi_client::discovery::DiscoverySettings s) {
  std::lock_guard lk(settings_mu_);
  discovery_ = std::move(s);
}

// Two calls with one name get the same mutex. slots_mu_ covers only the lookup, so a long
// operation on one name does not hold up the others, and the shared_ptr keeps the mutex alive
// without a reference into the map.
std::shared_ptr<std::mutex> SdkManager::device_slot(const std::string& name) {
  std::lock_guard lk(slots_mu_);
  auto& slot = slots_[name];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Hands out a copy that stays usable after the lock is gone, although the registry may have
// dropped the device by then.
std::optional<ToviDevice> SdkManager::find_device(const std::string& name) const {
  std::shared_lock lk(devices_mu_);
  auto it = devices_.find(name);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

// The names come in no particular order, as the registry is an unordered map.
std::vector<std::string> SdkManager::device_names() const {
  std::shared_lock lk(devices_mu_);
  std::vector<std::string> out;
  for (const auto& [name, dev] : devices_) out.push_back(name);
  return out;
}

std::vector<ScanCacheEntry> SdkManager::scan_cache() const {
  std::shared_lock lk(scan_mu_);
  return scan_cache_;
}

// The entries are built before the lock is taken, so readers wait only for the move. The old cache
// is replaced as a whole: a device absent from the list drops out.
void SdkManager::replace_scan_cache(const std::vector<DiscoveredDevice>& list) {
  std::vector<ScanCacheEntry> entries;
  entries.reserve(list.size());
  for (const auto& d : list) entries.push_back(scan_cache_entry(d));
  std::unique_lock lk(scan_mu_);
  scan_cache_ = std::move(entries);
}

// The answer can be outdated once the lock is released; claim_and_insert repeats the check under
// the exclusive lock with which it sets the claim.
std::optional<std::string> SdkManager::serial_conflict(const std::string& name, const std::string& serial) const {
  std::shared_lock lk(devices_mu_);
  return serial_conflict_locked(name, serial);
}

// The caller must hold devices_mu_, shared or exclusive. The result is the text of the refusal, or
// nullopt when this name may have the serial.
std::optional<std::string> SdkManager::serial_conflict_locked(const std::string& name, const std::string& serial) const {
  if (serial == subscription_hub::kGlobalOwner) {
    return fmt::format("device serial number '{}' is reserved for global topics", log_text(serial));
  }
  auto refused = [&](const std::string& other) {
    return fmt::format("device {} is already connected as '{}'", log_text(serial), log_text(other));
  };
  // A claim being cleaned is no conflict here; callers look at that mark themselves and wait or
  // skip. With "S1" claimed by "left", a request from "left" passes and one from "right" is
  // refused, unless the claim is cleaning.
  if (auto it = serials_.find(serial); it != serials_.end() && !it->second.cleaning && it->second.name != name) {
    return refused(it->second.name);
  }
  // Also compares the registered devices themselves. The map key is the connection name, while
  // dev.name() gives the serial.
  for (const auto& [other, dev] : devices_) {
    if (other != name && dev.name() == serial) return refused(other);
  }
  return std::nullopt;
}

// The claim comes before the device is built, so of two names racing for one serial only one gets
// as far as building; the other gets the conflict as an error.
SdkResult<ToviDevice> SdkManager::claim_and_insert(const std::string& name, const DeviceClient& client) {
  const std::string& serial = client.client_serial_number();
  {
    // The serial's previous holder may still be torn down (under its own name's slot). That
    // teardown ends its mark however it ends, and each of its steps in bounded time; the wait
    // is bounded all the same, so that a stuck teardown refuses this registration instead of
    // holding it, and the name's slot, for good.
    const auto deadline = std::chrono::steady_clock::now() + kSerialCleanupWait;
    std::unique_lock lk(devices_mu_);
    for (;;) {
      // Checked again on each turn, because the wait below releases the lock and another name may
      // take the serial meanwhile.
      if (auto conflict = serial_conflict_locked(name, serial)) return make_err(SdkError::unsupported(*conflict));
      auto it = serials_.find(serial);
      if (it == serials_.end() || !it->second.cleaning) break;
      // Tested after the claim, so a teardown that ends just at the deadline still lets the
      // registration through. The deadline is fixed before the loop, so wake-ups meant for other
      // serials do not extend it.
      if (std::chrono::steady_clock::now() >= deadline) {
        return make_err(SdkError::operation_timeout_with_context(
            fmt::format("device {} is still being cleaned up after its connection as '{}' ended ({} s); try again",
                        log_text(serial), log_text(it->second.name), kSerialCleanupWait.count())));
      }
      serial_cleaned_.wait_until(lk, deadline);
    }
    // Also overwrites a claim this name already holds, so that later identity checks compare with
    // the new client.
    serials_.insert_or_assign(serial, SerialClaim{name, client, false});
  }
  // Built outside the lock: the construction registers the serial with the hub and starts its work.
  ToviDevice dev = ToviDevice::create(client);
  std::optional<ToviDevice> replaced;  // dropped after the lock
  {
    std::unique_lock lk(devices_mu_);
    // try_emplace leaves an existing entry untouched, so the old device can be moved out before
    // the new one takes its place.
    auto [it, inserted] = devices_.try_emplace(name, dev);
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = dev;
    }
  }
  return dev;
}

// The caller must hold devices_mu_ exclusively. True means that the caller now owns the teardown
// and must finish it with end_serial_cleanup; false means that the per-serial state is not its to
// touch.
bool SdkManager::begin_serial_cleanup_locked(const std::string& name, const std::string& serial,
                                             const DeviceClient* owner) {
  auto it = serials_.find(serial);
  if (it == serials_.end()) {
    // Without a claim, a placeholder that has no client carries the mark, so registrations of this
    // serial still wait for the teardown.
    serials_.emplace(serial, SerialClaim{name, std::nullopt, true});
    return true;
  }
  SerialClaim& claim = it->second;
  // Refuses a second teardown of the same serial as well as one from a name that no longer holds
  // it.
  if (claim.cleaning || claim.name != name) return false;
  // The same name may have reconnected with another client. A null owner, or a claim without a
  // client, skips this comparison.
  if (owner != nullptr && claim.client && !claim.client->same_client(*owner)) return false;
  claim.cleaning = true;
  return true;
}

void SdkManager::end_serial_cleanup(const std::string& serial) {
  {
    std::unique_lock lk(devices_mu_);
    // Erases only a marked claim; a live one stays.
    if (auto it = serials_.find(serial); it != serials_.end() && it->second.cleaning) serials_.erase(it);
  }
  // Waiters for different serials share this condition variable, so waking just one could wake the
  // wrong one.
  serial_cleaned_.notify_all();
}

// Gives the serial up without any teardown, and only if the claim still belongs to this name and
// this client. The caller must hold devices_mu_ exclusively.
void SdkManager::release_claim_locked(const std::string& name, const ToviDevice& dev) {
  auto it = serials_.find(dev.name());
  if (it == serials_.end() || it->second.cleaning || it->second.name != name) return;
  if (it->second.client && !it->second.client->same_client(dev.client())) return;
  serials_.erase(it);
}

void SdkManager::drop_stale_registration(const std::string& name) {
  std::optional<std::string> serial;
  {
    // The serial is copied out and the lock released first, because cleanup_device_state takes
    // devices_mu_ itself.
    std::shared_lock lk(devices_mu_);
    if (auto it = devices_.find(name); it != devices_.end()) serial = it->second.name();
  }
  if (!serial) return;
  TOVI_LOG_INFO(kManagerTarget, "[{}] cleaning up predecessor connection state (sn {}) before re-register",
                log_text(name), log_text(*serial));
  // Without an expected client the rebound check is off, so whatever device stands under the name
  // is removed.
  cleanup_device_state(name, std::nullopt, serial);
}

SdkResult<bool> SdkManager::disconnect(const std::string& name) {
  // The host lets the device go: a take-over of it must not bring it back. The cancel and the
  // disconnect are one step under the name's slot, so the take-over the cancel wakes reaches
  // the name only once the host's disconnect has ended its connection; it never ends that
  // connection itself in the host's stead (the host's call would then report nothing ended).
  auto slot = device_slot(name);
  std::lock_guard slot_lock(*slot);
  cancel_takeovers(name);
  return disconnect_in_slot(name, false, std::nullopt);
}

SdkResult<bool> SdkManager::disconnect_device(const std::string& name, bool bridge_lost,
                                              const std::optional<DeviceClient>& expected) {
  auto slot = device_slot(name);
  std::lock_guard slot_lock(*slot);
  return disconnect_in_slot(name, bridge_lost, expected);
}

// The caller must hold the name's slot. True means that a connection was ended, false that there
// was none to end. An error from the client manager does not stop the clean-up: the SDK's state
// goes all the same, and the error is returned afterwards.
SdkResult<bool> SdkManager::disconnect_in_slot(const std::string& name, bool bridge_lost,
                                               const std::optional<DeviceClient>& expected) {
  bool matched = false;
  std::optional<std::string> serial;
  {
    std::shared_lock lk(devices_mu_);
    if (auto it = devices_.find(name); it != devices_.end()) {
      // Read up front, as the later steps go by serial and the registry entry may be gone by then.
      serial = it->second.name();
      matched = !expected || it->second.client().same_client(*expected);
    }
  }
  // Closed while the link is still up, but only if the entry is the expected client. On a mismatch
  // this waits for the outcome of the removal below.
  if (!bridge_lost && matched && serial) release_serial_diagnostics(*serial);

  // A bridge that went away reads as a lost link; a user's request as one the user ended.
  const auto reason = bridge_lost ? tovi_client::DisconnectReason::HeartbeatTimeout
                                  : tovi_client::DisconnectReason::UserInitiated;
  SdkResult<bool> result = false;
  // With an expected client, the connection ends only if the name still maps to that client, which
  // spares a newer one.
  auto removed = expected ? clients_->disconnect_if_same(name, *expected, reason) : clients_->end_connection(name, reason);
  if (!removed) {
    result = make_err(sdk_error_from_client_error(std::move(removed).error()));
  } else {
    result = *removed;
    if (!*removed) {
      // The client manager had nothing to remove, but the registry may still hold the expected
      // client. Then the clean-up goes on and the result stays false; otherwise the call ends
      // here.
      bool still_mapped = false;
      if (expected) {
        std::shared_lock lk(devices_mu_);
        auto it = devices_.find(name);
        still_mapped = it != devices_.end() && it->second.client().same_client(*expected);
      }
      if (!still_mapped) return false;
    }
  }
  if (serial) {
    connection_telemetry_close(*serial, bridge_lost ? DisconnectKind::Timeout : DisconnectKind::Active);
    if (!bridge_lost && !matched) release_serial_diagnostics(*serial);
  }
  cleanup_device_state(name, expected, serial);
  return result;
}

void SdkManager::cleanup_device_state(const std::string& name, const std::optional<DeviceClient>& expected,
                                      const std::optional<std::string>& serial) {
  auto rebound = [&](const std::unordered_map<std::string, ToviDevice>& map) {
    // Without an expected client nothing counts as rebound, and neither does a name that has no
    // entry.
    if (!expected) return false;
    auto it = map.find(name);
    return it != map.end() && !it->second.client().same_client(*expected);
  };
  {
    std::shared_lock lk(devices_mu_);
    // Checked before drop_sharing_state, which goes by name alone and would hit a newer
    // connection's state.
    if (rebound(devices_)) return;
  }
  drop_sharing_state(name);
  std::optional<ToviDevice> dropped;  // released after the lock
  std::optional<std::string> holder;   // the name that has the serial now, when not this one
  bool owns_serial = false;
  {
    std::unique_lock lk(devices_mu_);
    // Checked again, because the name may have been bound to another client while no lock was
    // held.
    if (rebound(devices_)) return;
    if (auto it = devices_.find(name); it != devices_.end()) {
      dropped.emplace(std::move(it->second));
      devices_.erase(it);
    }
    if (serial) {
      // The per-serial state is torn down only by the registration that built it: the serial may
      // have passed to another name since this one let it go.
      const DeviceClient* owner = dropped ? &dropped->client() : expected ? &*expected : nullptr;
      owns_serial = begin_serial_cleanup_locked(name, *serial, owner);
      if (auto it = serials_.find(*serial); !owns_serial && it != serials_.end()) holder = it->second.name;
    }
  }
  if (!serial) return;
  if (!owns_serial) {
    TOVI_LOG_DEBUG(kManagerTarget, "[{}] sn {} is held by '{}' now; its state stays", log_text(name),
                   log_text(*serial), log_text(holder.value_or(std::string())));
    return;
  }
  // The mark ends however the teardown ends: a step that throws must not leave every later
  // registration of the serial waiting for a teardown that is over.
  struct EndMark {
    SdkManager& m;
    const std::string& serial;
    ~EndMark() { m.end_serial_cleanup(serial); }
  } end_mark{*this, *serial};
  // From here on devices_mu_ is free, so other serials can register during the teardown, while a
  // registration of this one waits in claim_and_insert.
  if (auto probe = serial_teardown_probe()) probe(*serial);
  device::detail::stop_side_work(*serial);
  drop_error_code_log(*serial);
  subscription_hub::SubscriptionHub::global()->unregister_device(*serial);
  drop_device_telemetry_source(*serial);
  device::detail::detach_side_work(*serial);
}

// First brings the registry in line with the live connections, then collects the topics in the
// order of those connections.
std::vector<GlobalTopicInfo> SdkManager::list_global_topics() {
  const auto connections = clients_->list_connections();
  {
    std::unordered_map<std::string, bool> live;
    for (const auto& [alias, c] : connections) live[alias] = true;
    // Declared before the lock, so the removed devices are destroyed after it is released.
    std::vector<ToviDevice> gone;
    std::unique_lock lk(devices_mu_);
    for (auto it = devices_.begin(); it != devices_.end();) {
      if (!live.count(it->first)) {
        // Must come before the move, as it reads the serial and client from the device.
        release_claim_locked(it->first, it->second);
        gone.push_back(std::move(it->second));
        it = devices_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<ToviDevice> order;
  for (const auto& [alias, client] : connections) {
    if (auto d = find_device(alias)) {
      order.push_back(std::move(*d));
      continue;
    }
    // A connection whose serial another name has (one refused a moment ago) gets no device object.
    {
      std::unique_lock lk(devices_mu_);
      const std::string& serial = client.client_serial_number();
      if (serial_conflict_locked(alias, serial)) continue;
      auto claim = serials_.find(serial);
      // Unlike claim_and_insert, a listing does not wait for a teardown; it leaves the device out
      // this time.
      if (claim != serials_.end() && claim->second.cleaning) continue;
      serials_.insert_or_assign(serial, SerialClaim{alias, client, false});
    }
    ToviDevice built = ToviDevice::create(client);
    std::unique_lock lk(devices_mu_);
    // If the alias was registered while this device was being built, the registered one is kept
    // and listed.
    auto [it, inserted] = devices_.try_emplace(alias, built);
    order.push_back(it->second);
  }
  std::vector<GlobalTopicInfo> out;
  std::unordered_map<std::string, bool> seen;
  for (const auto& dev : order) {
    for (const auto& t : dev.list_topics()) {
      // Each path appears once: if two devices offer the same global topic, the first in order
      // supplies the entry.
      if (!is_global_topic(t.path) || seen.count(t.path)) continue;
      seen[t.path] = true;
      out.push_back({t.path, t.schema_id, t.can_sub, t.can_pub, true, t.encoding});
    }
  }
  return out;
}

bool SdkManager::is_global_topic(const std::string& name) { return subscription_hub::is_global_topic(name); }

// Answers from the static topic tables alone, so no device needs to be connected. The first
// definition with the name wins.
std::optional<GlobalTopicInfo> SdkManager::global_topic_entry(const std::string& name) {
  if (!is_global_topic(name)) return std::nullopt;
  for (const auto& table : subscription_hub::virtual_topic_registry()) {
    for (const auto& def : table.specs) {
      if (def.name != name) continue;
      return subscription_hub::topic_entry_of(def);
    }
  }
  return std::nullopt;
}

void SdkManager::release_global_subscription(const std::string& topic) {
  subscription_hub::SubscriptionHub::global()->release_subscription(subscription_hub::kGlobalOwner, topic, nullptr);
}

SdkResult<std::uint16_t> SdkManager::set_stream_rate(const std::string& device, const std::string& topic,
                                                     std::uint16_t rate) {
  return subscription_hub::SubscriptionHub::global()->set_stream_rate(device, topic, rate);
}

// The caller keeps the operation to itself for as long as it holds the returned lock.
SdkResult<std::unique_lock<std::mutex>> SdkManager::lock_user_operations() { return user_ops_.lock_operations(); }

void SdkManager::poison_user_operations() { user_ops_.poison_operations(); }

namespace {
using Snapshot = std::vector<std::pair<ToviDevice, toml::table>>;
}

// Loads the tables of all registered devices before any device is switched, so one failed load
// returns an error and leaves every device on its present user.
SdkResult<std::shared_ptr<void>> SdkManager::device_snapshot(const std::string& user_id) {
  std::vector<ToviDevice> devices;
  {
    // Devices are copied out so that the parameter files load without the registry lock.
    std::shared_lock lk(devices_mu_);
    for (const auto& [name, dev] : devices_) devices.push_back(dev);
  }
  auto snap = std::make_shared<Snapshot>();
  for (auto& dev : devices) {
    auto table = params::load_param_file(dev.name(), user_id);
    if (!table) return make_err(std::move(table).error());
    snap->emplace_back(std::move(dev), std::move(table).value());
  }
  return std::shared_ptr<void>(std::move(snap));
}

// The pointer must come from device_snapshot, as the cast checks nothing; null does nothing. The
// tables are moved out, so a snapshot serves one switch. Devices registered after it was taken are
// not touched.
void SdkManager::switch_devices_to_user(const std::string& user_id, std::shared_ptr<void> snapshot) {
  auto* snap = static_cast<Snapshot*>(snapshot.get());
  if (!snap) return;
  for (auto& [dev, table] : *snap) dev.param_store()->rebind_user(user_id, std::move(table));
}

}  // namespace tovi_sdk::manager
