#pragma once
// SdkManager: the process-wide object through which the C interface reaches devices. The link
// client's ClientManager holds the connections under their aliases; the SdkManager keeps per
// device name the ToviDevice, the last scan results, a per-name lock (the device slot), and the
// sharing state of a connection: the bridge of a device this process owns, or the "@node" token
// and bridge watcher of a device it reaches through another process's bridge.
//
//   auto& m = SdkManager::global();
//   auto dev = m.connect(ByAddress{"127.0.0.1:7400"}, "left", std::nullopt);   // ToviDevice or SdkError
//   m.scan(kAllDeviceTypes);   m.disconnect("left");
//
// One serial number is registered under one name at a time: the device map's lock also keeps
// the serial numbers in use, each from the moment its registration passes the check until its
// cleanup has finished (the hub entry and the per-serial registries are keyed by serial). A
// registration of a serial whose cleanup runs waits for it (holding its own name's slot; a
// cleanup never takes another name's slot); one under another name is refused.
//
// Lock order: the user operation lock, then a device slot, then at most one of the manager's
// maps at a time (no two map locks are ever held together). Operations block their caller.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tovi_client/backend/device_client.hpp"
#include "tovi_client/discovery/discovery.hpp"
#include "tovi_client/registry/registry.hpp"
#include "tovi_core/platform/shared_mutex.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/error.hpp"
#include "tovi_sdk/manager/takeover.hpp"
#include "tovi_sdk/subscription_hub/registry.hpp"
#include "tovi_sdk/users/user_ops.hpp"

namespace tovi_sdk::manager {

using device::ToviDevice;
using tovi_client::DiscoveredDevice;
using tovi_client::TransportKind;
using tovi_client::backend::DeviceClient;

inline constexpr const char* kManagerTarget = "tovi_sdk::manager";
inline constexpr std::uint8_t kAllDeviceTypes = 255;
/// The address form of a first-generation hand on USB.
inline constexpr std::string_view kNativeHandPrefix = "usb:0483:2000:";
/// The device type of the first-generation hand.
inline constexpr std::uint8_t kNativeHandType = 3;

struct ScanCacheEntry {
  std::string address;
  std::string serial_number;
  std::optional<std::string> firmware;  // carried over unchanged
  std::optional<std::string> local_ip;  // carried over unchanged
  std::uint8_t handedness = 2;
  TransportKind transport = TransportKind::Udp;
  std::uint8_t device_type = 0;
  friend bool operator==(const ScanCacheEntry&, const ScanCacheEntry&) = default;
};
ScanCacheEntry scan_cache_entry(const DiscoveredDevice& d);

struct BySerial {
  std::string serial;
};
struct ByAddress {
  std::string address;
};
struct CppNativeTarget {
  std::optional<std::string> usb_path;
  bool tactile = true;
};
struct ByHandedness {
  std::uint8_t handedness = 0;
  std::optional<std::uint8_t> device_type;
};
using ConnectTarget = std::variant<BySerial, ByAddress, CppNativeTarget, ByHandedness>;

struct SdkConnectOptions {
  std::optional<std::uint64_t> auto_time_sync_interval_ms = 30000;
  std::uint16_t request_timeout_ms = 1000;
  std::uint16_t retries = 3;
  std::uint16_t heartbeat_interval_ms = 1000;
  bool zenoh_sharing = true;
  bool attach_only = false;
  std::uint8_t zenoh_role = 0;
  std::uint8_t heartbeat_miss_limit = 3;
};

/// "device name cannot be empty" / "... contain '/' character" / "... contain '.' character".
SdkResult<void> validate_device_name(std::string_view name);

/// The global-topic listing's record: the hub's topic record (path, schema id, rights, global).
using GlobalTopicInfo = subscription_hub::TopicEntry;

/// Reports every failure but DeviceNotFound as one "error.handshake_fail"; returns `r` unchanged.
SdkResult<ToviDevice> track_handshake_fail(SdkResult<ToviDevice> r);

/// The SDK task runtime (the subscription hub's runtime, created on first use).
tovi_core::rt::Handle sdk_runtime_handle();

/// The process-wide Zenoh link lease (heartbeat interval x miss limit, ms) of the last connect.
std::uint64_t zenoh_link_lease_ms();

/// How long a registration waits for another name's teardown of the same serial number before
/// it is refused (OperationTimeoutWithContext). The teardown's steps end in bounded time, so
/// this is reached only by a teardown stuck all the same.
inline constexpr std::chrono::seconds kSerialCleanupWait{30};

/// For tests: runs with the serial number first among the steps of every teardown of a serial's
/// state (cleanup_device_state); what it throws, the teardown throws. Empty: none.
void set_serial_teardown_probe(std::function<void(const std::string& serial)> probe);

class SdkManager : public users::DeviceBinder {
 public:
  /// The process-wide manager; the first call also runs the one-time start-up.
  static SdkManager& global();

  // ---- connecting ----
  SdkResult<ToviDevice> connect(const ConnectTarget& target, const std::string& name,
                                std::optional<SdkConnectOptions> options);
  SdkResult<ToviDevice> connect_cpp_native(const CppNativeTarget& target, const std::string& name,
                                           const SdkConnectOptions& options);
  SdkResult<ToviDevice> register_connected_device(const std::string& name, const DeviceClient& client,
                                                  bool zenoh_sharing, bool attached);
  SdkResult<std::vector<DiscoveredDevice>> scan(std::uint8_t device_type);
  SdkResult<std::vector<DiscoveredDevice>> scan_cpp_native();
  SdkResult<ToviDevice> auto_connect(const std::string& name);

  // ---- registry ----
  SdkResult<bool> disconnect(const std::string& name);
  SdkResult<bool> disconnect_device(const std::string& name, bool bridge_lost, const std::optional<DeviceClient>& expected);
  void cleanup_device_state(const std::string& name, const std::optional<DeviceClient>& expected,
                            const std::optional<std::string>& serial);
  void drop_stale_registration(const std::string& name);
  std::shared_ptr<std::mutex> device_slot(const std::string& name);
  std::optional<ToviDevice> find_device(const std::string& name) const;
  std::vector<std::string> device_names() const;
  std::vector<ScanCacheEntry> scan_cache() const;

  // ---- sharing and take-over ----
  /// Declares this process's "@node" token for the device and keeps it under the name; 1 (and
  /// nothing kept) when none could be declared within 5 s.
  std::uint32_t declare_node_token(const std::string& name, const DeviceClient& client);
  /// The full watcher: a bridge going down starts a take-over.
  void start_bridge_watcher(const std::string& name, const DeviceClient& client, std::uint32_t priority);
  /// The disconnect-only watcher: a bridge down for more than 2 s ends the connection.
  void start_disconnect_watcher(const std::string& name, const DeviceClient& client);
  std::optional<std::uint32_t> node_priority(const std::string& name) const;
  bool has_watcher(const std::string& name) const;
  bool has_bridge(const std::string& name) const;

  // ---- small operations of the C layer ----
  std::vector<GlobalTopicInfo> list_global_topics();
  static bool is_global_topic(const std::string& name);
  static std::optional<GlobalTopicInfo> global_topic_entry(const std::string& name);
  void release_global_subscription(const std::string& topic);
  SdkResult<std::uint16_t> set_stream_rate(const std::string& device, const std::string& topic, std::uint16_t rate);

  // ---- SDK users ----
  /// The process's user operations, bound to this manager: a switch or the deletion of the
  /// current user moves every registered device to the new user's parameter files.
  users::UserOps& user_ops() noexcept { return user_ops_; }
  /// The lock of user_ops(). Fails with "SDK user operation lock is poisoned" after a holder
  /// failed while holding it.
  SdkResult<std::unique_lock<std::mutex>> lock_user_operations();
  /// Marks the user operation lock poisoned (a holder failed mid-operation).
  void poison_user_operations();
  SdkResult<std::shared_ptr<void>> device_snapshot(const std::string& user_id) override;
  void switch_devices_to_user(const std::string& user_id, std::shared_ptr<void> snapshot) override;

  /// Discovery settings of the link scan (the broadcast address, port and windows).
  void set_discovery_settings(tovi_client::discovery::DiscoverySettings s);
  tovi_client::connections::ClientManager& client_manager() const noexcept { return *clients_; }

 private:
  SdkManager();
  void start_up();
  SdkResult<ToviDevice> connect_by_address(const std::string& address, const std::string& name,
                                           const SdkConnectOptions& o, const tovi_client::device::ConnectOptions& co);
  // The refusal of a connect to an address where this process holds a device already, before any
  // traffic (a device serves one host: a second HELLO would only get its refusal): the name's own
  // registration refusal while the name is connected, else the serial's conflict with the name
  // that holds it. None when nothing is held there, or its holder is going (the connect goes on).
  std::optional<SdkError> held_address_refusal(const std::string& name, const std::string& address) const;
  // `cancel` (the take-over's, or none): once set, the road stops between its steps and its
  // connects end their waits; a connection it made meanwhile is ended, never registered.
  SdkResult<ToviDevice> connect_by_serial(const std::string& serial, const std::string& name,
                                          const SdkConnectOptions& o, const tovi_client::device::ConnectOptions& co,
                                          const std::atomic<bool>* cancel = nullptr);
  // connect(), given up once `cancel` is set (a take-over's reconnect; the road by serial number
  // is the one that looks at it).
  SdkResult<ToviDevice> connect_cancellable(const ConnectTarget& target, const std::string& name,
                                            std::optional<SdkConnectOptions> options, const std::atomic<bool>* cancel);
  // A connection made while `cancel` was set is ended here; true when it was.
  bool drop_if_cancelled(const std::string& name, const DeviceClient& client, const std::atomic<bool>* cancel);
  SdkResult<ToviDevice> connect_by_handedness(const ByHandedness& t, const std::string& name,
                                              const SdkConnectOptions& o, const tovi_client::device::ConnectOptions& co);
  // The refusal text when the serial cannot be registered under the name: reserved, or in use
  // by another name. A serial whose cleanup runs is no conflict (its registration waits).
  std::optional<std::string> serial_conflict(const std::string& name, const std::string& serial) const;
  std::optional<std::string> serial_conflict_locked(const std::string& name, const std::string& serial) const;
  // disconnect_device's work, the name's slot held by the caller.
  SdkResult<bool> disconnect_in_slot(const std::string& name, bool bridge_lost,
                                     const std::optional<DeviceClient>& expected);
  // Under the name's slot: refuses a serial conflict (ending the new connection), drops the
  // predecessor, builds and inserts the device object.
  SdkResult<ToviDevice> register_in_slot(const std::string& name, const DeviceClient& client);
  // Under the name's slot: claims the client's serial for the name in one step with the check
  // (waiting while a cleanup of the serial runs), then builds the device object and inserts it.
  SdkResult<ToviDevice> claim_and_insert(const std::string& name, const DeviceClient& client);
  // Under the device map's write lock: whether the cleanup of `name` may tear down the serial's
  // state, which it then holds until end_serial_cleanup. `owner` is the connection the cleanup
  // removes (none: whichever the name holds).
  bool begin_serial_cleanup_locked(const std::string& name, const std::string& serial, const DeviceClient* owner);
  void end_serial_cleanup(const std::string& serial);
  // Under the device map's write lock: the name's claim of the serial given up (its entry left
  // the map without a cleanup).
  void release_claim_locked(const std::string& name, const ToviDevice& dev);
  // Appends the native listing; a failure is logged with `during` and adds nothing.
  void append_native_devices(std::vector<DiscoveredDevice>& list, std::string_view during);
  void replace_scan_cache(const std::vector<DiscoveredDevice>& list);
  void start_disconnect_cleanup(const std::string& name, const DeviceClient& client);
  // Zenoh connects of the roads (the role byte becomes the attach mode).
  tovi_client::ClientResult<DeviceClient> connect_zenoh(const std::string& name, const std::string& serial,
                                                        const std::atomic<bool>* cancel = nullptr);
  tovi_client::ClientResult<DeviceClient> attach_zenoh(const std::string& name, const std::string& serial);
  // Reaches the device through the bridge another process runs for it, and registers it.
  SdkResult<ToviDevice> connect_through_bridge(const std::string& name, const std::string& serial,
                                               const std::atomic<bool>* cancel = nullptr);

  struct TakeoverContext;
  struct TakeoverCancel;
  struct WatcherSlot;
  struct BridgeTask;
  void start_watcher(const std::string& name, const DeviceClient& client, std::optional<std::uint32_t> priority);
  void on_bridge_down(const std::shared_ptr<TakeoverContext>& ctx, const std::string& downed_key, bool full);
  void takeover_thread(const TakeoverContext& ctx, TakeoverCancel& cancel);
  void grace_recheck_thread(const TakeoverContext& ctx, TakeoverCancel& cancel);
  void cancel_takeovers(const std::string& name);
  void start_device_bridge(const std::string& name, const DeviceClient& client);
  void stop_device_bridge(const std::string& name);
  void drop_sharing_state(const std::string& name);

  tovi_client::connections::ClientManager* clients_;
  mutable tovi_core::platform::SharedMutex devices_mu_;
  std::unordered_map<std::string, ToviDevice> devices_;
  // The serial numbers in use, under devices_mu_, each with the name that has it.
  struct SerialClaim {
    std::string name;
    std::optional<DeviceClient> client;  // the registered connection; none for a cleanup of an unclaimed serial
    bool cleaning = false;               // its per-serial state is being torn down
  };
  std::unordered_map<std::string, SerialClaim> serials_;
  std::condition_variable_any serial_cleaned_;  // a cleanup of a serial has finished
  mutable tovi_core::platform::SharedMutex scan_mu_;
  std::vector<ScanCacheEntry> scan_cache_;
  std::mutex slots_mu_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> slots_;
  mutable std::mutex bridges_mu_;
  std::unordered_map<std::string, std::shared_ptr<BridgeTask>> bridges_;
  mutable std::mutex tokens_mu_;
  std::unordered_map<std::string, NodeToken> node_tokens_;
  mutable std::mutex watchers_mu_;
  std::unordered_map<std::string, std::shared_ptr<WatcherSlot>> watchers_;
  // The take-overs and grace checks running now, by device name: a user's disconnect of the name
  // cancels them, so that nothing of a device the host let go of keeps working on it.
  mutable std::mutex takeovers_mu_;
  std::unordered_multimap<std::string, std::shared_ptr<TakeoverCancel>> takeovers_;
  users::UserOps user_ops_{this};
  mutable std::mutex settings_mu_;
  tovi_client::discovery::DiscoverySettings discovery_;
};

}  // namespace tovi_sdk::manager
