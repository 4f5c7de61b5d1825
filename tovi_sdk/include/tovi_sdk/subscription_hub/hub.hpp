#pragma once
// The process-wide subscription hub: every real device stream, derived (virtual) topic and
// global topic of the process, each one channel shared by reference count.
//
//   auto& hub = SubscriptionHub::global();
//   hub->register_device("glove", 1, store);  hub->set_device("glove", client);
//   hub->set_real_topics("glove", {...});     hub->set_real_resources("glove", {...});
//   auto sub = hub->subscribe_real("glove", "imu_raw/palm", client).value();
//   co_await sub.receiver.recv();  ...  hub->release_subscription("glove", "imu_raw/palm", sub.closed);
//
// Guarantees:
// - One device stream per (device, topic); forwarding shares samples and copies no payload.
// - Each map (devices, real, virtual) has its own reader-writer lock; aborts and channel closes
//   happen after the lock is released. Reuse of a live entry takes only a read lock; virtual
//   creation is serialised by a re-entrant creation lock; a release never takes it.
// - Every registration has a generation: a creation whose device was unregistered or
//   re-registered meanwhile gives back what it took and fails "Device '{}' not registered".
// - An entry closes (flag set, channel closed) when its stream or handler ends, on its last
//   release and on unregister; a closed entry is never reused. A release acts only on the entry
//   whose closed flag it carries.
// - Every task runs on the hub runtime ("subscription-hub").

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tovi_client/backend/device_client.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_sdk/error.hpp"
#include "tovi_sdk/params/param_store.hpp"
#include "tovi_sdk/subscription_hub/registry.hpp"
#include "tovi_sdk/subscription_hub/types.hpp"

namespace tovi_sdk::subscription_hub {

using tovi_client::backend::DeviceClient;
using ParamStorePtr = std::shared_ptr<params::SdkParamStore>;
using PathSet = std::unordered_set<std::string>;

/// The hub runtime, created on first use.
tovi_core::rt::Handle hub_runtime();

/// Empties a store's cached hand models; later readers (and running handlers watching the
/// generation) load the model again.
void invalidate_hand_model(params::SdkParamStore& store);

/// One entry as tests and diagnostics see it.
struct EntrySnapshot {
  SubscriptionKey key;
  std::uint64_t ref_count = 0;
  bool closed = false;
  std::uint64_t generation = 0;  // the registration it was created under (0: global)
  std::uint16_t stream_id = 0;
  std::optional<std::uint16_t> rate_override;
  std::size_t receivers = 0;        // receivers of the entry's channel
  std::vector<std::string> fanout;  // registered derived topics (real root streams)
  std::vector<std::string> held;    // held dependencies, or merged devices of a global entry
  ClosedFlag flag;
};

class SubscriptionHub : public std::enable_shared_from_this<SubscriptionHub> {
 public:
  /// The process-wide hub.
  static const std::shared_ptr<SubscriptionHub>& global();
  /// A hub of its own (tests); it shares the runtime and the statistics of the process.
  static std::shared_ptr<SubscriptionHub> create();
  ~SubscriptionHub();

  // ---- devices ----
  void register_device(const std::string& name, std::uint8_t kind, ParamStorePtr store);
  void set_device(const std::string& name, DeviceClient client);
  void set_real_topics(const std::string& name, PathSet topics);
  void set_real_resources(const std::string& name, PathSet resources);
  void unregister_device(const std::string& name);
  ParamStorePtr device_handle(const std::string& name) const;
  SdkResult<std::uint8_t> lookup_device_routing(const std::string& name) const;
  /// The generation of the current registration, 0 when not registered.
  std::uint64_t registration_generation(const std::string& name) const;

  // ---- real subscriptions ----
  SdkResult<HubSubscription> subscribe_real(const std::string& device, const std::string& topic,
                                            const DeviceClient& client);
  /// The one release entry of every hub subscription; `expected` may be null.
  void release_subscription(const std::string& device, const std::string& topic, const ClosedFlag& expected);

  // ---- rate control ----
  SdkResult<std::uint16_t> set_stream_rate(const std::string& device, const std::string& topic, std::uint16_t rate);
  SdkResult<std::optional<std::uint16_t>> current_stream_rate(const std::string& device, const std::string& stream);

  // ---- virtual subscriptions ----
  SdkResult<HubSubscription> subscribe_virtual_untyped(const std::string& device, const std::string& name,
                                                       const DeviceClient& client);
  bool is_virtual_resource(const std::string& device, const std::string& name) const;
  std::optional<std::uint16_t> has_virtual_resource(const std::string& device, const std::string& name) const;
  std::vector<TopicEntry> available_virtual_topics(const std::string& device, bool include_internal) const;
  std::vector<ResourceEntry> available_virtual_resources(const std::string& device, bool include_internal) const;
  void release_virtual(const std::string& device, const std::string& name, const ClosedFlag& expected);

  // ---- global subscriptions ----
  SdkResult<HubSubscription> subscribe_virtual_global(const std::string& topic);
  /// The first device whose kind provides `topic` as a global topic; its topic entry (under the lock).
  const VirtualTopicSpec* find_global_topic(const std::string& topic) const;

  /// Empties the hand-model caches of every device bound to that user.
  void mark_user_hand_urdf_updated(const std::string& user_id, std::uint8_t side);

  // ---- snapshots ----
  std::vector<EntrySnapshot> real_entries() const;
  std::vector<EntrySnapshot> virtual_entries() const;

  struct Impl;
  /// The hub's state, for its own tasks.
  Impl& internals() const noexcept { return *impl_; }

 private:
  SubscriptionHub();
  std::unique_ptr<Impl> impl_;
};

/// A global topic on the process-wide hub, when a registered device provides it.
SdkResult<HubSubscription> subscribe_virtual_global_untyped(const std::string& topic);
/// On the process-wide hub.
void mark_user_hand_urdf_updated(const std::string& user_id, std::uint8_t side);
/// The root stream of a rate-control entry point; none when `topic` is not one for the kind.
std::optional<std::string_view> rate_route(std::uint8_t kind, std::string_view topic);
std::uint16_t stream_decimation(std::uint16_t native, std::uint16_t requested);
/// A parameter dependency as a handler gets it: the value's TOML text (a string keeps its
/// quotes), or no bytes when the parameter has no value.
std::vector<std::uint8_t> param_dep_bytes(const std::optional<params::ParamValue>& v);

}  // namespace tovi_sdk::subscription_hub
