#pragma once
// ToviDevice: the SDK's object for one connected device. Every field is owned text or a shared
// pointer, so copies are cheap and all copies see the same state; dropping the last copy neither
// disconnects the device nor stops a task.
//
//   ToviDevice dev = ToviDevice::create(client);            // never fails: fallbacks are logged
//   auto gain = dev.get("settings.gain");                   // bytes or SdkError (PathNotFound, ...)
//   dev.set("settings.gain", bytes);
//   auto sub = dev.subscribe_untyped("imu");                // real or virtual, as resolve_virtual says
//
// Paths: parameter paths use '.', topic and resource paths '/'; neither may be empty or start
// with '/'. GET and SET reach only the device's own resources; virtual resources of the hub are
// reached only by subscription. Requests hold no lock of the device; the link client, the hub
// and the parameter store synchronise themselves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovi_client/backend/device_client.hpp"
#include "tovi_core/rt/sync.hpp"
#include "tovi_core/schemas/generated/mit_param.hpp"
#include "tovi_sdk/error.hpp"
#include "tovi_sdk/params/param_store.hpp"
#include "tovi_sdk/subscription/paths.hpp"
#include "tovi_sdk/subscription_hub/path_activity.hpp"
#include "tovi_sdk/subscription_hub/types.hpp"

namespace tovi_sdk::subscription {
class SubscriptionGuard;
}  // namespace tovi_sdk::subscription

namespace tovi_sdk::subscription_hub {
class SubscriptionHub;
}

namespace tovi_sdk::devices::tovi_hand {
class HandComposite;
}

namespace tovi_sdk::background_task {
class DeviceLogState;  // the serial's device-log record, kept by the log capture
}

namespace tovi_sdk::device {

using tovi_client::backend::DeviceClient;
using Bytes = std::vector<std::uint8_t>;

/// One byte: the low byte of the device information's device type.
using DeviceKind = std::uint8_t;
inline constexpr DeviceKind kKindDefault = 0;
inline constexpr DeviceKind kKindGlove = 1;
inline constexpr DeviceKind kKindHand2 = 2;
inline constexpr DeviceKind kKindHand = 3;
inline constexpr DeviceKind kKindExample = 0xFE;

inline constexpr const char* kDeviceTarget = "tovi_sdk::device";

struct DeviceResourceInfo {
  std::string path;
  std::uint16_t schema_id = 0;
  bool can_get = false;
  bool can_set = false;
  bool can_sub = false;
  bool can_pub = false;
  bool can_exec = false;
  std::uint8_t encoding = 0;
  friend bool operator==(const DeviceResourceInfo&, const DeviceResourceInfo&) = default;
};

struct DeviceTopicInfo {
  std::string path;
  std::uint16_t schema_id = 0;
  bool can_sub = false;
  bool can_pub = false;
  bool is_virtual = false;
  std::uint8_t encoding = 0;
  friend bool operator==(const DeviceTopicInfo&, const DeviceTopicInfo&) = default;
};

struct ResourceFound {
  DeviceResourceInfo info;
};
struct ResourceInternalOnly {};
struct ResourceNotFound {};
using ResourceLookup = std::variant<ResourceFound, ResourceInternalOnly, ResourceNotFound>;

/// A request path looked up once among the device's real resources (see resolve_path): the
/// first record of that path, internal or not, copied without its JSON schema, and whether one
/// of them is public. Requests given it look nothing up again.
struct ResolvedPath {
  std::optional<tovi_client::capability::ResourceRecord> record;
  bool has_public_record = false;
};

/// Route of a subscription: 0 the device's own topic, 1 a virtual topic of the device, 2 an
/// internal (hidden) topic, 3 not a topic of this device.
inline constexpr std::uint8_t kRouteReal = 0, kRouteVirtual = 1, kRouteInternal = 2, kRouteNotDevice = 3;

/// Where a subscription to a path goes, looked up once: the route, whether the virtual pipeline
/// serves it (resolve_virtual), and the schema id (the virtual definition's, else the real
/// record's); for a real record, whether it allows SUB.
struct SubscriptionRoute {
  std::uint8_t route = kRouteNotDevice;
  bool is_virtual = false;
  bool has_record = false;
  bool can_sub = false;
  std::uint16_t schema_id = 0;
};

/// The untyped subscription record (the schema id in place of stream id and encoding).
struct Subscription {
  std::string topic;
  std::string device;
  std::shared_ptr<subscription_hub::SubscriptionHub> hub;
  subscription_hub::ClosedFlag hub_closed;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  // The record's place in the hub entry: given back once, when the record goes (after its
  // receiver) or when the guard is closed.
  std::shared_ptr<subscription::SubscriptionGuard> guard;
  subscription_hub::SampleReceiver receiver;
  std::uint16_t schema_id = 0;
  subscription_hub::UpstreamLoss upstream;  // messages lost before the receiver's channel
  std::uint64_t upstream_seen = 0;
};

class ToviDevice {
 public:
  /// Builds the device object for a registered connection: kind, parameter store (with its
  /// fallbacks), hub registration and the serial's side work. Never fails.
  static ToviDevice create(DeviceClient client);

  /// The device's serial number as the link client reported it at construction; the key of the
  /// hub and the per-serial registries.
  const std::string& name() const noexcept { return name_; }
  const DeviceClient& client() const noexcept { return client_; }
  const std::shared_ptr<params::SdkParamStore>& param_store() const noexcept { return param_store_; }
  const std::shared_ptr<background_task::DeviceLogState>& device_log_state() const noexcept { return *log_state_; }
  const std::shared_ptr<subscription_hub::PathActivityTracker>& path_activity() const noexcept { return path_activity_; }

  bool is_connected() const { return client_.is_connected(); }
  const std::string& serial_number() const noexcept { return client_.client_serial_number(); }
  /// The alias chosen at connect.
  const std::string& device_name() const noexcept { return client_.client_alias(); }
  const std::optional<tovi_client::DeviceInfo>& device_info() const noexcept { return client_.device_info(); }
  DeviceKind device_type() const;
  /// The device information's protocol label; "tovi-proto" without device information.
  std::string protocol_label() const;
  /// The user-requested disconnect: resets the serial's log state, then the manager's disconnect.
  SdkResult<bool> disconnect() const;

  // ---- paths and lists ----
  std::optional<DeviceResourceInfo> resource_info(const std::string& path) const;
  std::vector<DeviceResourceInfo> list_resources(bool include_internal_real, bool include_internal_virtual) const;
  std::vector<DeviceResourceInfo> list_params() const { return list_resources(false, false); }
  std::vector<DeviceResourceInfo> list_all_resources() const { return list_resources(true, true); }
  std::vector<DeviceTopicInfo> list_topics() const;
  /// Whether the name is served by the hub's virtual pipeline (a real resource with SUB and the
  /// same non-zero schema id shadows the virtual definition).
  bool resolve_virtual(const std::string& name) const;
  std::uint8_t subscription_route(const std::string& path) const;
  SubscriptionRoute route_subscription(const std::string& path) const;

  // ---- requests ----
  SdkResult<Bytes> get(const std::string& param_path) const;
  SdkResult<void> set(const std::string& param_path, std::span<const std::uint8_t> bytes) const;
  /// The same on `at`, what resolve_path gave for `param_path`.
  SdkResult<Bytes> get(const std::string& param_path, const ResolvedPath& at) const;
  SdkResult<void> set(const std::string& param_path, std::span<const std::uint8_t> bytes, const ResolvedPath& at) const;
  SdkResult<tovi_client::backend::RawPublisher> open_publisher(const std::string& topic_path) const;
  SdkResult<tovi_client::backend::RawStream> subscribe_raw(const std::string& topic_path) const;
  SdkResult<Subscription> subscribe_untyped(const std::string& topic_path) const;
  /// The same on `route`, what route_subscription gave for `topic_path` (no second lookup).
  SdkResult<Subscription> subscribe_untyped(const std::string& topic_path, const SubscriptionRoute& route) const;
  SdkResult<tovi_client::device::TimeSyncResult> sync_time() const;

  /// The coalescing background write of the hand's MIT gains, under `mu`.
  struct MitWriteState {
    using Notifier = std::function<void(const SdkResult<void>&)>;
    std::mutex mu;
    std::vector<Notifier> waiters;
    std::optional<std::vector<tovi_core::schemas::generated::mit_param::MitParam>> queued;
    bool pending = false;
    /// A background failure not yet reported to a caller; the next mode change or MIT write
    /// reports it once.
    std::optional<SdkError> unreported;
  };

  // Hand state (second-generation hand operations).
  struct HandState {
    std::mutex last_disable_mu;
    std::optional<std::chrono::steady_clock::time_point> last_disable_at;
    std::atomic<std::uint8_t> control_mode_cache{255};
    std::atomic<bool> unsupported_mode_seen{false};
    std::mutex control_mode_lock;
    std::atomic<float> lpf_cutoff_cache;
    MitWriteState mit_write_state;
    HandState();
  };
  const std::shared_ptr<HandState>& hand_state() const noexcept { return hand_; }
  /// Taken by no operation of the device object itself.
  const std::shared_ptr<tovi_core::rt::Mutex<std::monostate>>& op_lock() const noexcept { return op_lock_; }

  /// The connection's one tactile-calibration permit, shared by every handle of the connection:
  /// true while taken (a non-waiting compare-exchange takes it; storing false returns it).
  const std::shared_ptr<std::atomic<bool>>& tactile_calibration_permit() const noexcept { return tactile_permit_; }

  /// The first-generation hand composite behind this device; none for every other device.
  std::shared_ptr<devices::tovi_hand::HandComposite> as_hand_composite() const;

  /// The same device object (shared state).
  bool same_device(const ToviDevice& o) const noexcept { return hand_ == o.hand_; }

 private:
  explicit ToviDevice(DeviceClient c) : client_(std::move(c)) {}
  SdkResult<Subscription> subscribe_routed(const std::string& topic_path, const SubscriptionRoute& route) const;
  std::string name_;
  DeviceClient client_;
  std::shared_ptr<params::SdkParamStore> param_store_;
  // The cell is shared by every copy; the side work fills it when the capture runs.
  std::shared_ptr<std::shared_ptr<background_task::DeviceLogState>> log_state_;
  std::shared_ptr<HandState> hand_;
  std::shared_ptr<subscription_hub::PathActivityTracker> path_activity_;
  std::shared_ptr<tovi_core::rt::Mutex<std::monostate>> op_lock_;
  std::shared_ptr<std::atomic<bool>> tactile_permit_ = std::make_shared<std::atomic<bool>>(false);
};

// ---- path rules ----
SdkResult<void> validate_param_path(std::string_view path);
using subscription::validate_topic_path;
/// Every '.' replaced by '/'.
std::string param_path_to_resource_path(std::string_view path);
/// The stream a rate parameter governs ("rate/imu_native" -> "imu").
std::optional<std::string_view> rate_param_target(std::string_view resource_path);
void warn_deprecated_param(const ToviDevice& dev, std::string_view param_path);
ResourceLookup find_resource(const ToviDevice& dev, std::string_view path);
/// The resource path a request path names: '.' read as '/', then one leading '/' dropped
/// ("settings.gain", "/settings/gain" and ".settings.gain" all name "settings/gain").
std::string request_resource_key(std::string_view path);
/// One pass over the device's real records under the request key of `path`.
ResolvedPath resolve_path(const ToviDevice& dev, std::string_view path);
/// Whether `path` names only resources the device keeps internal (real or virtual): no public
/// real record (`at`), no public virtual resource, and an internal one of either kind. The
/// virtual resources are looked at only when `at` has no public record.
bool names_internal_only(const ToviDevice& dev, const ResolvedPath& at, std::string_view path);
/// PathNotFound takes `path`; AccessDenied takes `path` and `op`; other errors stay.
SdkError attach_path_to_error(SdkError e, const std::string& path, AccessOp op);

// ---- requests beside the object ----
/// A SET logged "[dev] SET path -> ok" / "-> err: ..." (hand operations).
SdkResult<void> hand_2_joint_command(const ToviDevice& dev, const std::string& path, std::span<const std::uint8_t> bytes);
/// ACTION on a resource: a typed SET of true, after the ACTION-bit check (no traffic without it).
SdkResult<void> execute_action(const ToviDevice& dev, const std::string& path);
/// After a successful typed SET: waits (at most 60 ms) for a rate gear to take effect, then
/// re-applies the stream's requested rate. Never fails.
void after_rate_param_set(const ToviDevice& dev, const std::string& resource_path);
/// The time after_rate_param_set waits for the device to report the new gear.
inline constexpr std::chrono::milliseconds kGearConfirmLimit{60};

/// Refuses the default user; the path must name a readable regular UTF-8 text file of at most
/// kHandModelMaxBytes.
SdkResult<void> set_hand_model_path(const ToviDevice& dev, std::string_view text);
SdkResult<void> ensure_named_user_for_hand_model(const ToviDevice& dev);
inline constexpr std::size_t kHandModelMaxBytes = 16u << 20;

/// Device text for a log line: invalid UTF-8 replaced, control characters escaped.
using subscription::log_text;

}  // namespace tovi_sdk::device
