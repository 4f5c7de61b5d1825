// Hub state, device registration, the runtime and snapshots.
#include "hub_impl.hpp"

namespace tovi_sdk::subscription_hub {

rt::Handle hub_runtime() {
  static rt::Runtime* runtime = [] {
    try {
      rt::RuntimeOptions o;
      o.name = "subscription-hub";
      return new rt::Runtime(rt::Runtime::multi_thread(std::move(o)));  // lives for the process
    } catch (const std::exception&) {
      throw std::runtime_error("Failed to create background runtime for SubscriptionHub");
    }
  }();
  return runtime->handle();
}

void invalidate_hand_model(params::SdkParamStore& store) { store.invalidate_hand_urdf_cache(); }

SubscriptionHub::SubscriptionHub() : impl_(std::make_unique<Impl>()) {}
SubscriptionHub::~SubscriptionHub() = default;

const std::shared_ptr<SubscriptionHub>& SubscriptionHub::global() {
  static const auto* hub = new std::shared_ptr<SubscriptionHub>(create());  // lives for the process
  return *hub;
}

std::shared_ptr<SubscriptionHub> SubscriptionHub::create() {
  return std::shared_ptr<SubscriptionHub>(new SubscriptionHub());
}

void SubscriptionHub::register_device(const std::string& name, std::uint8_t kind, ParamStorePtr store) {
  auto reg = std::make_shared<Registration>();
  reg->generation = impl_->next_generation.fetch_add(1);
  HubDeviceEntry e{{}, {}, std::move(store), std::nullopt, kind, std::move(reg)};
  std::optional<HubDeviceEntry> old;
  {
    std::unique_lock lk(impl_->devices_mu);
    auto it = impl_->devices.find(name);
    if (it != impl_->devices.end()) {
      it->second.registration->retired.store(true);
      old = std::move(it->second);
      it->second = std::move(e);
    } else {
      impl_->devices.emplace(name, std::move(e));
    }
  }
}

namespace {
// Changes one field of a registered device; an unknown name is logged and the value dropped.
template <class F>
void update_device(SubscriptionHub::Impl& I, const std::string& name, const char* who, F&& change) {
  std::unique_lock lk(I.devices_mu);
  auto it = I.devices.find(name);
  if (it != I.devices.end()) {
    change(it->second);
    return;
  }
  lk.unlock();
  TOVI_LOG_WARN(kHubTarget, "{}: device '{}' not registered", who, lossy(name));
}
}  // namespace

void SubscriptionHub::set_device(const std::string& name, DeviceClient client) {
  update_device(*impl_, name, "set_device", [&](HubDeviceEntry& e) { e.device = std::move(client); });
}

void SubscriptionHub::set_real_topics(const std::string& name, PathSet topics) {
  update_device(*impl_, name, "set_real_topics", [&](HubDeviceEntry& e) { std::swap(e.real_topics, topics); });
}

void SubscriptionHub::set_real_resources(const std::string& name, PathSet resources) {
  update_device(*impl_, name, "set_real_resources", [&](HubDeviceEntry& e) { std::swap(e.real_resources, resources); });
}

void SubscriptionHub::unregister_device(const std::string& name) {
  // 1. The registration is retired before the sweep: a creation in flight for it re-checks
  //    under the map's write lock and gives back what it took.
  std::optional<HubDeviceEntry> removed;
  {
    std::unique_lock lk(impl_->devices_mu);
    auto it = impl_->devices.find(name);
    if (it != impl_->devices.end()) {
      it->second.registration->retired.store(true);
      removed = std::move(it->second);
      impl_->devices.erase(it);
    }
  }
  if (removed) TOVI_LOG_DEBUG(kHubTarget, "unregister_device: device '{}' removed from hub", lossy(name));
  removed.reset();

  // 2-3. Real entries: registry closed, forwarder aborted, sender dropped; flag left unset.
  std::vector<RealEntryPtr> reals;
  {
    std::unique_lock lk(impl_->real_mu);
    for (auto it = impl_->real_subscriptions.begin(); it != impl_->real_subscriptions.end();) {
      if (it->first.device == name) {
        reals.push_back(std::move(it->second));
        it = impl_->real_subscriptions.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& e : reals) {
    close_fanout_registry(e->fanout_registry);
    e->forwarder.abort();
  }
  reals.clear();

  // 4. Virtual entries of that owner: flag set, tasks aborted, removed.
  std::vector<VirtualEntryPtr> virtuals;
  {
    std::unique_lock lk(impl_->virtual_mu);
    for (auto it = impl_->virtual_subscriptions.begin(); it != impl_->virtual_subscriptions.end();) {
      if (it->second->owner == name) {
        it->second->closed->store(true);
        TOVI_LOG_DEBUG(kHubTarget, "unregister_device: aborted stale virtual subscription for '{}' on '{}'",
                       lossy(it->first.topic), lossy(name));
        virtuals.push_back(std::move(it->second));
        it = impl_->virtual_subscriptions.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& e : virtuals) {
    e->main_task.abort();
    for (auto& t : e->tasks) t.abort();
  }
}

ParamStorePtr SubscriptionHub::device_handle(const std::string& name) const {
  std::shared_lock lk(impl_->devices_mu);
  auto it = impl_->devices.find(name);
  return it == impl_->devices.end() ? nullptr : it->second.sdk_param_store;
}

SdkResult<std::uint8_t> SubscriptionHub::lookup_device_routing(const std::string& name) const {
  {
    std::shared_lock lk(impl_->devices_mu);
    auto it = impl_->devices.find(name);
    if (it != impl_->devices.end()) return it->second.kind;
  }
  TOVI_LOG_ERROR(kHubTarget, "device routing lookup: device '{}' not registered", lossy(name));
  return make_err(not_registered(name));
}

std::uint64_t SubscriptionHub::registration_generation(const std::string& name) const {
  std::shared_lock lk(impl_->devices_mu);
  auto it = impl_->devices.find(name);
  return it == impl_->devices.end() ? 0 : it->second.registration->generation;
}

void SubscriptionHub::mark_user_hand_urdf_updated(const std::string& user_id, std::uint8_t side) {
  std::shared_lock lk(impl_->devices_mu);
  for (const auto& [name, e] : impl_->devices) {
    auto user = e.sdk_param_store->user_id();
    if (!user || *user != user_id) continue;
    invalidate_hand_model(*e.sdk_param_store);
    TOVI_LOG_DEBUG(kHubTarget, "mark_user_hand_urdf_updated: invalidated hand URDF cache (user='{}', sn='{}', slot={})",
                   lossy(user_id), lossy(name), side == 0 ? "Left" : "Right");
  }
}

void mark_user_hand_urdf_updated(const std::string& user_id, std::uint8_t side) {
  SubscriptionHub::global()->mark_user_hand_urdf_updated(user_id, side);
}

std::vector<EntrySnapshot> SubscriptionHub::real_entries() const {
  std::vector<EntrySnapshot> out;
  std::vector<FanoutPtr> registries;
  {
    std::shared_lock lk(impl_->real_mu);
    for (const auto& [k, e] : impl_->real_subscriptions) {
      out.push_back(EntrySnapshot{k, e->ref_count.load(), e->closed->load(), e->generation, e->stream_id,
                                  e->rate_override, e->fanout ? e->fanout->receiver_count() : e->sender.receiver_count(), {}, {}, e->closed});
      registries.push_back(e->fanout_registry);
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) {  // registry locks never under a map lock
    if (!registries[i]) continue;
    std::lock_guard fl(registries[i]->mu);
    for (const auto& [n, c] : registries[i]->map) out[i].fanout.push_back(n);
  }
  return out;
}

std::vector<EntrySnapshot> SubscriptionHub::virtual_entries() const {
  std::vector<EntrySnapshot> out;
  std::shared_lock lk(impl_->virtual_mu);
  for (const auto& [k, e] : impl_->virtual_subscriptions) {
    EntrySnapshot s{k, e->ref_count.load(), e->closed->load(), e->generation, 0, std::nullopt,
                    e->sender.receiver_count(), {}, {}, e->closed};
    for (const auto& d : e->held_dependencies) s.held.push_back(d.name);
    for (const auto& p : e->global_parts) s.held.push_back(p.device_name);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tovi_sdk::subscription_hub
