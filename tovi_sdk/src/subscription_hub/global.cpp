// Global subscriptions: one channel merged over the devices that provide a global topic when the
// entry is created.
#include "hub_impl.hpp"
#include "tovi_core/rt/time.hpp"

namespace tovi_sdk::subscription_hub {

namespace {

struct Provider {
  std::string name;
  DeviceClient client;
};

bool provides(std::uint8_t kind, const std::string& topic) {
  for (const auto& s : virtual_topic_specs_for_kind(kind)) {
    if (s.name == topic && s.global) return true;
  }
  return false;
}

// The registered devices whose kind provides the topic and whose client handle is set.
std::vector<Provider> providers(const SubscriptionHub::Impl& I, const std::string& topic) {
  std::vector<Provider> out;
  std::shared_lock lk(I.devices_mu);
  for (const auto& [name, e] : I.devices) {
    if (!provides(e.kind, topic)) continue;
    if (!e.device) {
      TOVI_LOG_WARN(kHubTarget,
                    "subscribe_virtual_global: device '{}' has global resource '{}' but Device handle not set "
                    "(set_device not called)",
                    lossy(name), lossy(topic));
      continue;
    }
    out.push_back(Provider{name, *e.device});
  }
  return out;
}

// Copies one device's samples into the global channel until that channel has no receiver or
// the device's channel closes. What it skips when it falls behind is counted in `lost`.
rt::Task<void> forward_global_merge(std::string topic, std::string device, SampleReceiver rx, SampleSender tx,
                                    std::shared_ptr<std::atomic<std::uint64_t>> lost) {
  for (;;) {
    auto r = co_await rx.recv();
    if (r) {
      if (!tx.send(std::move(r).value())) {
        TOVI_LOG_DEBUG(kHubTarget, "Global merge forwarder for '{}' from device '{}': no receivers, stopping",
                       lossy(topic), lossy(device));
        co_return;
      }
      continue;
    }
    if (r.error().is_lagged()) {
      lost->fetch_add(r.error().lagged, std::memory_order_release);
      record_stream_lag(device, topic, r.error().lagged);
      TOVI_LOG_WARN(kHubTarget, "Global merge forwarder for '{}' from device '{}': lagged {} messages", lossy(topic),
                    lossy(device), r.error().lagged);
      continue;
    }
    TOVI_LOG_DEBUG(kHubTarget, "Global merge forwarder for '{}' from device '{}': source closed", lossy(topic),
                   lossy(device));
    co_return;
  }
}

// A receiver on the per-device entry that `closed` identifies, when it is still there.
std::optional<SampleReceiver> hold_part(SubscriptionHub::Impl& I, const std::string& device, const std::string& topic,
                                        const ClosedFlag& closed) {
  std::shared_lock lk(I.virtual_mu);
  auto it = I.virtual_subscriptions.find(SubscriptionKey{device, topic});
  if (it == I.virtual_subscriptions.end() || it->second->closed != closed) return std::nullopt;
  return it->second->sender.subscribe();
}

// Watches the global channel once a second and ends when it has no receiver. It changes
// nothing: the entry, its merge forwarders and its set of devices stay until the last release.
rt::Task<void> monitor_global_subscription(std::string topic, SampleSender tx) {
  for (;;) {
    co_await rt::sleep(std::chrono::seconds(1));
    if (tx.receiver_count() > 0) continue;
    TOVI_LOG_DEBUG(kHubTarget, "Global virtual subscription '{}': no receivers, stopping monitor", lossy(topic));
    co_return;
  }
}

std::optional<HubSubscription> reuse_global(SubscriptionHub::Impl& I, const SubscriptionKey& key, bool after_lock) {
  std::shared_lock lk(I.virtual_mu);
  auto it = I.virtual_subscriptions.find(key);
  if (it == I.virtual_subscriptions.end() || it->second->closed->load()) return std::nullopt;
  auto& e = *it->second;
  const auto n = e.ref_count.fetch_add(1) + 1;
  if (after_lock) {
    TOVI_LOG_DEBUG(kHubTarget, "Reusing global virtual subscription for '{}' (ref_count={}, after lock)",
                   lossy(key.topic), n);
  } else {
    TOVI_LOG_DEBUG(kHubTarget, "Reusing global virtual subscription for '{}' (ref_count={})", lossy(key.topic), n);
  }
  HubSubscription s{e.sender.subscribe(), 0, e.closed, UpstreamLoss{nullptr, nullptr, e.losses}, 0};
  s.upstream_seen = s.upstream.total();
  return s;
}

}  // namespace

SdkResult<HubSubscription> SubscriptionHub::subscribe_virtual_global(const std::string& topic) {
  auto& I = *impl_;
  const SubscriptionKey key{kGlobalOwner, topic};
  if (auto r = reuse_global(I, key, false)) return std::move(*r);
  std::lock_guard creation(I.creation_lock);
  if (auto r = reuse_global(I, key, true)) return std::move(*r);

  auto taken = providers(I, topic);
  if (taken.empty()) {
    TOVI_LOG_ERROR(kHubTarget, "subscribe_virtual_global: no devices found with global resource '{}'", lossy(topic));
    return make_err(SdkError::path_not_found(topic));
  }
  std::vector<std::string> names;
  for (const auto& p : taken) names.push_back(lossy(p.name));
  TOVI_LOG_DEBUG(kHubTarget, "subscribe_virtual_global: found {} device(s) for global resource '{}': {}", taken.size(),
                 lossy(topic), tovi_core::text::debug_list(names));

  auto [sender, first] = rt::broadcast::channel<RawSample>(kHubChannelCapacity);
  auto entry = std::make_shared<VirtualSubscriptionEntry>();
  entry->owner = kGlobalOwner;
  entry->sender = sender;
  entry->closed = new_closed_flag();
  // The merge's lags, and what each device's entry lost before its channel.
  auto merge_lost = new_loss_counter();
  auto losses = std::make_shared<std::vector<LossCounter>>(1, merge_lost);
  std::optional<SdkError> last_failure;
  for (const auto& p : taken) {
    auto sub = subscribe_virtual_untyped(p.name, topic, p.client);
    if (!sub) {
      TOVI_LOG_WARN(kHubTarget,
                    "subscribe_virtual_global: failed to create per-device subscription for '{}' on device '{}', "
                    "skipping: {}",
                    lossy(topic), lossy(p.name), sub.error().to_string());
      last_failure = std::move(sub).error();
      continue;
    }
    entry->global_parts.push_back(GlobalDevicePart{p.name, topic, sub->closed});
    sub->upstream.append_to(*losses);
    entry->tasks.push_back(
        hub_runtime().spawn(forward_global_merge(topic, p.name, std::move(sub->receiver), sender, merge_lost)));
  }
  if (entry->global_parts.empty()) return make_err(std::move(*last_failure));
  for (const auto& part : entry->global_parts) {
    if (auto rx = hold_part(I, part.device_name, topic, part.closed)) entry->held_receivers.push_back(std::move(*rx));
  }
  entry->losses = losses;
  entry->main_task = hub_runtime().spawn(monitor_global_subscription(topic, sender));
  VirtualEntryPtr replaced;
  {
    std::unique_lock lk(I.virtual_mu);
    auto& slot = I.virtual_subscriptions[key];
    replaced = std::move(slot);
    slot = entry;
  }
  if (replaced) teardown_virtual_entry(*this, std::move(replaced));
  TOVI_LOG_DEBUG(kHubTarget, "Created global virtual subscription for '{}' (merged {} device(s))", lossy(topic),
                 taken.size());
  HubSubscription out{std::move(first), 0, entry->closed, UpstreamLoss{nullptr, nullptr, std::move(losses)}, 0};
  out.upstream_seen = out.upstream.total();
  return out;
}

const VirtualTopicSpec* SubscriptionHub::find_global_topic(const std::string& topic) const {
  std::shared_lock lk(impl_->devices_mu);
  for (const auto& [name, e] : impl_->devices) {
    for (const auto& s : virtual_topic_specs_for_kind(e.kind)) {
      if (s.name == topic && s.global) return &s;
    }
  }
  return nullptr;
}

SdkResult<HubSubscription> subscribe_virtual_global_untyped(const std::string& topic) {
  const auto& hub = SubscriptionHub::global();
  if (!hub->find_global_topic(topic)) {
    TOVI_LOG_ERROR(kHubTarget, "subscribe_virtual_global_untyped: no connected device provides resource '{}'",
                   lossy(topic));
    return make_err(SdkError::path_not_found(topic));
  }
  return hub->subscribe_virtual_global(topic);
}

}  // namespace tovi_sdk::subscription_hub
