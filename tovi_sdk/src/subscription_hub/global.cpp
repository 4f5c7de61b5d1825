// Global subscriptions: one channel merged over every device that provides a global topic.
#include "hub_impl.hpp"
#include "tovi_core/rt/time.hpp"

namespace tovi_sdk::subscription_hub {

namespace {

struct Provider {
  std::string name;
  DeviceClient client;
  std::uint64_t generation;
};

bool provides(std::uint8_t kind, const std::string& topic) {
  for (const auto& s : virtual_topic_specs_for_kind(kind)) {
    if (s.name == topic && s.global) return true;
  }
  return false;
}

std::vector<Provider> providers(const SubscriptionHub::Impl& I, const std::string& topic, bool warn) {
  std::vector<Provider> out;
  std::shared_lock lk(I.devices_mu);
  for (const auto& [name, e] : I.devices) {
    if (!provides(e.kind, topic)) continue;
    if (!e.device) {
      if (warn) {
        TOVI_LOG_WARN(kHubTarget,
                      "subscribe_virtual_global: device '{}' has global resource '{}' but Device handle not set "
                      "(set_device not called)",
                      lossy(name), lossy(topic));
      }
      continue;
    }
    out.push_back(Provider{name, *e.device, e.registration->generation});
  }
  return out;
}

rt::Task<void> forward_global_merge(std::string topic, std::string device, SampleReceiver rx, SampleSender tx) {
  for (;;) {
    auto r = co_await rx.recv();
    if (r) {
      (void)tx.send(std::move(r).value());  // no receiver now: the entry lives on, so does the merge
      continue;
    }
    if (r.error().is_lagged()) {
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

// Takes devices that came (or came back) after the entry was made into the entry.
void join_new_devices(SubscriptionHub& hub, const std::string& topic, const VirtualEntryPtr& entry) {
  auto& I = hub.internals();
  if (entry->closed->load()) return;
  std::vector<Provider> fresh;
  {
    auto all = providers(I, topic, false);
    std::lock_guard lk(entry->parts_mu);
    for (auto& p : all) {
      if (entry->tried.insert({p.name, p.generation}).second) fresh.push_back(std::move(p));
    }
  }
  for (auto& p : fresh) {
    auto sub = hub.subscribe_virtual_untyped(p.name, topic, p.client);
    if (!sub) {
      TOVI_LOG_WARN(kHubTarget,
                    "subscribe_virtual_global: failed to create per-device subscription for '{}' on device '{}', "
                    "skipping: {}",
                    lossy(topic), lossy(p.name), sub.error().to_string());
      continue;
    }
    auto extra = hold_part(I, p.name, topic, sub->closed);
    bool taken = false;
    {
      std::lock_guard lk(entry->parts_mu);
      if (!entry->closed->load()) {
        entry->global_parts.push_back(GlobalDevicePart{p.name, topic, sub->closed, p.generation});
        entry->tasks.push_back(
            hub_runtime().spawn(forward_global_merge(topic, p.name, std::move(sub->receiver), entry->sender)));
        if (extra) entry->held_receivers.push_back(std::move(*extra));
        taken = true;
      }
    }
    if (!taken) hub.release_virtual(p.name, topic, sub->closed);
  }
}

rt::Task<void> monitor_global_subscription(std::weak_ptr<SubscriptionHub> weak, std::string topic,
                                           std::weak_ptr<VirtualSubscriptionEntry> weak_entry) {
  for (;;) {
    co_await rt::sleep(std::chrono::seconds(1));
    auto hub = weak.lock();
    auto entry = weak_entry.lock();
    if (!hub || !entry || entry->closed->load()) co_return;
    // Per-device subscribes may wait on devices: they run on the blocking pool.
    auto job = hub_runtime().spawn_blocking([hub, topic, entry] { join_new_devices(*hub, topic, entry); });
    hub.reset();
    entry.reset();
    (void)co_await job;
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
  return HubSubscription{e.sender.subscribe(), 0, e.closed};
}

}  // namespace

SdkResult<HubSubscription> SubscriptionHub::subscribe_virtual_global(const std::string& topic) {
  auto& I = *impl_;
  const SubscriptionKey key{kGlobalOwner, topic};
  if (auto r = reuse_global(I, key, false)) return std::move(*r);
  std::lock_guard creation(I.creation_lock);
  if (auto r = reuse_global(I, key, true)) return std::move(*r);

  // Every provider is noted as tried, those without a client handle too once they have one.
  auto taken = providers(I, topic, true);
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
  std::optional<SdkError> last_failure;
  for (const auto& p : taken) {
    entry->tried.insert({p.name, p.generation});
    auto sub = subscribe_virtual_untyped(p.name, topic, p.client);
    if (!sub) {
      TOVI_LOG_WARN(kHubTarget,
                    "subscribe_virtual_global: failed to create per-device subscription for '{}' on device '{}', "
                    "skipping: {}",
                    lossy(topic), lossy(p.name), sub.error().to_string());
      last_failure = std::move(sub).error();
      continue;
    }
    entry->global_parts.push_back(GlobalDevicePart{p.name, topic, sub->closed, p.generation});
    entry->tasks.push_back(hub_runtime().spawn(forward_global_merge(topic, p.name, std::move(sub->receiver), sender)));
  }
  if (entry->global_parts.empty()) return make_err(std::move(*last_failure));
  for (const auto& part : entry->global_parts) {
    if (auto rx = hold_part(I, part.device_name, topic, part.closed)) entry->held_receivers.push_back(std::move(*rx));
  }
  entry->main_task = hub_runtime().spawn(monitor_global_subscription(weak_from_this(), topic, entry));
  VirtualEntryPtr replaced;
  {
    std::unique_lock lk(I.virtual_mu);
    auto& slot = I.virtual_subscriptions[key];
    replaced = std::move(slot);
    slot = entry;
  }
  if (replaced) teardown_virtual_entry(*this, std::move(replaced), false);
  TOVI_LOG_DEBUG(kHubTarget, "Created global virtual subscription for '{}' (merged {} device(s))", lossy(topic),
                 taken.size());
  return HubSubscription{std::move(first), 0, entry->closed};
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

SdkResult<std::pair<SampleReceiver, std::uint16_t>> subscribe_virtual_global_untyped(const std::string& topic) {
  const auto& hub = SubscriptionHub::global();
  if (!hub->find_global_topic(topic)) {
    TOVI_LOG_ERROR(kHubTarget, "subscribe_virtual_global_untyped: no connected device provides resource '{}'",
                   lossy(topic));
    return make_err(SdkError::path_not_found(topic));
  }
  auto r = hub->subscribe_virtual_global(topic);
  if (!r) return make_err(std::move(r).error());
  return std::make_pair(std::move(r->receiver), std::uint16_t{0});
}

}  // namespace tovi_sdk::subscription_hub
