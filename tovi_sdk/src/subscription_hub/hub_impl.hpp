#pragma once
// The hub's state, shared by its source files.

#include <mutex>
#include <shared_mutex>

#include "tovi_core/log.hpp"
#include "tovi_core/platform/shared_mutex.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sdk/subscription_hub/stream_stats.hpp"

namespace tovi_sdk::subscription_hub {

namespace rt = tovi_core::rt;
using tovi_core::make_err;

inline constexpr std::size_t kHubChannelCapacity = 1024;
inline constexpr std::size_t kFanoutChannelCapacity = 256;

/// Names in log lines: lossy UTF-8 of the bytes given.
inline std::string lossy(std::string_view s) { return tovi_core::text::from_utf8_lossy(s); }

inline SdkError not_registered(const std::string& device) {
  return SdkError::internal(fmt::format("Device '{}' not registered", lossy(device)));
}

/// One registration of a device name; retired when it is unregistered or replaced.
struct Registration {
  std::uint64_t generation = 0;
  std::atomic<bool> retired{false};
};
using RegistrationPtr = std::shared_ptr<Registration>;

struct HubDeviceEntry {
  PathSet real_topics;
  PathSet real_resources;
  ParamStorePtr sdk_param_store;
  std::optional<DeviceClient> device;
  std::uint8_t kind = 0;
  RegistrationPtr registration;
};

struct FanoutRegistry {
  std::mutex mu;
  FanoutMap map;
};
using FanoutPtr = std::shared_ptr<FanoutRegistry>;

void close_fanout_registry(const FanoutPtr& registry);

/// Shares one entry's channel among its receivers so that no single thread wakes them all: the
/// first kDirectReceivers read the channel itself, each later one reads a relay channel of at
/// most kRelayReceivers, fed by a relay task on the hub runtime. A relay that falls behind the
/// entry's channel counts what it skipped in its own loss counter, which its receivers read
/// (UpstreamLoss::relay). A relay ends, and its channel closes once drained, when the entry's
/// channel closes.
class SampleFanout {
 public:
  static constexpr std::size_t kDirectReceivers = 32;
  static constexpr std::size_t kRelayReceivers = 32;

  SampleFanout(SampleSender main, std::string device, std::string topic)
      : main_(std::move(main)), device_(std::move(device)), topic_(std::move(topic)) {}
  /// A receiver of every message sent from now on, and the relay loss counter it reads (null
  /// for a direct receiver).
  std::pair<SampleReceiver, std::shared_ptr<const std::atomic<std::uint64_t>>> join();
  /// Receivers of the entry, relayed ones included (the relays themselves not).
  std::size_t receiver_count() const;

 private:
  struct Relay {
    rt::broadcast::WeakSender<RawSample> tx;
    std::shared_ptr<std::atomic<std::uint64_t>> lost;
  };
  SampleSender main_;
  std::string device_;
  std::string topic_;
  mutable std::mutex mu_;
  std::vector<Relay> relays_;
};

struct RealSubscriptionEntry {
  FanoutPtr fanout_registry;
  SampleSender sender;
  std::shared_ptr<SampleFanout> fanout;
  std::shared_ptr<std::atomic<std::uint64_t>> stream_lost = std::make_shared<std::atomic<std::uint64_t>>(0);
  rt::JoinHandle<void> forwarder;
  std::atomic<std::uint64_t> ref_count{1};
  ClosedFlag closed;
  std::uint16_t stream_id = 0;
  std::optional<std::uint16_t> rate_override;
  std::uint64_t generation = 0;
};
using RealEntryPtr = std::shared_ptr<RealSubscriptionEntry>;

struct HeldDependency {
  std::string name;
  ClosedFlag closed;
};

struct GlobalDevicePart {
  std::string device_name;
  std::string topic;
  ClosedFlag closed;
};

/// A new loss counter.
inline std::shared_ptr<std::atomic<std::uint64_t>> new_loss_counter() {
  return std::make_shared<std::atomic<std::uint64_t>>(0);
}

/// A derived entry's losses before its channel are counted where they happen: the handler's
/// input receiver (its lags), the handler itself (the inputs it passes over, TopicLosses), the
/// forwarder of the handler's output (its lags), or for a topic cut out of a root stream, that
/// stream's reader; its dependencies' losses before their channels come along. A handler that
/// takes its input only as a trigger counts its output's gaps itself: its input's losses are
/// left out. A global entry counts its merge forwarders' lags and every device entry's losses.
/// `losses` holds them all; each receiver of the entry reads them (UpstreamLoss::chain).
struct VirtualSubscriptionEntry {
  std::shared_ptr<const std::vector<LossCounter>> losses = std::make_shared<const std::vector<LossCounter>>();
  std::vector<rt::JoinHandle<void>> tasks;
  std::vector<HeldDependency> held_dependencies;
  std::string owner;
  std::vector<GlobalDevicePart> global_parts;
  std::vector<SampleReceiver> held_receivers;
  SampleSender sender;
  rt::JoinHandle<void> main_task;
  std::atomic<std::uint64_t> ref_count{1};
  ClosedFlag closed;
  std::uint64_t generation = 0;
};
using VirtualEntryPtr = std::shared_ptr<VirtualSubscriptionEntry>;

template <class V>
using KeyMap = std::unordered_map<SubscriptionKey, V, SubscriptionKeyHash>;

struct SubscriptionHub::Impl {
  mutable tovi_core::platform::SharedMutex devices_mu;
  std::unordered_map<std::string, HubDeviceEntry> devices;
  mutable tovi_core::platform::SharedMutex real_mu;
  KeyMap<RealEntryPtr> real_subscriptions;
  mutable tovi_core::platform::SharedMutex virtual_mu;
  KeyMap<VirtualEntryPtr> virtual_subscriptions;
  std::recursive_mutex creation_lock;
  std::atomic<std::uint64_t> next_generation{1};

  /// (kind, store, registration) of a registered device, under the devices read lock.
  struct DeviceView {
    std::uint8_t kind = 0;
    ParamStorePtr store;
    RegistrationPtr registration;
  };
  std::optional<DeviceView> view(const std::string& name) const {
    std::shared_lock lk(devices_mu);
    auto it = devices.find(name);
    if (it == devices.end()) return std::nullopt;
    return DeviceView{it->second.kind, it->second.sdk_param_store, it->second.registration};
  }
};

/// Tears down a removed virtual entry: tasks aborted, channel dropped, then the dependencies or
/// global parts released.
void teardown_virtual_entry(SubscriptionHub& hub, VirtualEntryPtr entry);

}  // namespace tovi_sdk::subscription_hub
