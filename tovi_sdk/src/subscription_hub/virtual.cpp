// Virtual subscriptions: dependency resolution, handler start, the output forwarder, release.
#include <set>
#include <sstream>
#include <variant>

#include "hub_impl.hpp"
#include "tovi_core/schemas/registry.hpp"
#include "tovi_sdk/subscription_hub/handler_losses.hpp"
#include "tovi_sdk/subscription_hub/virtual_typed.hpp"

namespace tovi_sdk::subscription_hub {

namespace {

using Visiting = std::set<std::string>;

// The scope of the start function this thread runs, innermost first.
thread_local StartScope* tl_start_scope = nullptr;

// A receiver of the entry's channel, told from now on of what the entry loses before it.
HubSubscription join(VirtualSubscriptionEntry& e) {
  HubSubscription s{e.sender.subscribe(), 0, e.closed, UpstreamLoss{nullptr, nullptr, e.losses}, 0};
  s.upstream_seen = s.upstream.total();
  return s;
}


// The held dependencies, given back in the order taken.
void give_back(SubscriptionHub& hub, const std::string& device, const std::vector<HeldDependency>& held) {
  for (const auto& d : held) hub.release_subscription(device, d.name, d.closed);
}

// `how`: the note after the count in the debug line, none for the typed entry's first lookup.
std::optional<HubSubscription> reuse(SubscriptionHub::Impl& I, const SubscriptionKey& key, const char* how) {
  std::shared_lock lk(I.virtual_mu);
  auto it = I.virtual_subscriptions.find(key);
  if (it == I.virtual_subscriptions.end() || it->second->closed->load()) return std::nullopt;
  auto& e = *it->second;
  const auto n = e.ref_count.fetch_add(1) + 1;
  if (how) {
    TOVI_LOG_DEBUG(kHubTarget, "Reusing virtual subscription for '{}' on device '{}' (ref_count={}, {})",
                   lossy(key.topic), lossy(key.device), n, how);
  } else {
    TOVI_LOG_DEBUG(kHubTarget, "Reusing virtual subscription for '{}' on device '{}' (ref_count={})",
                   lossy(key.topic), lossy(key.device), n);
  }
  return join(e);
}

// The texts that tell the typed entry's creation from the untyped (recursive) one.
struct CreationTexts {
  const char* who;      // prefix of the error lines
  const char* created;  // suffix of the creation's debug line
};
constexpr CreationTexts kUntypedTexts{"subscribe_virtual_untyped_inner", " (recursive)"};
constexpr CreationTexts kTypedTexts{"subscribe_virtual", ""};

// A channel cut out of the root stream's entry, and that entry's counter of what its stream's
// reader lost (the channel is fed behind it).
struct AttachedChannel {
  SampleReceiver rx;
  LossCounter root_lost;
};

// None: not applicable (the start function is used instead).
SdkResult<std::optional<AttachedChannel>> attach_resolved_stream_channel(SubscriptionHub::Impl& I,
                                                                        const std::string& device,
                                                                        const std::string& name, std::uint8_t kind,
                                                                        const std::vector<HeldDependency>& held,
                                                                        const ClosedFlag& closed) {
  auto resolved = resolve_kind_stream(kind, name);
  if (!resolved) return std::optional<AttachedChannel>{};
  const HeldDependency* root = nullptr;
  for (const auto& d : held) {
    if (d.name == resolved->root) {
      root = &d;
      break;
    }
  }
  if (!root) return std::optional<AttachedChannel>{};
  FanoutPtr registry;
  ClosedFlag real_closed;
  LossCounter root_lost;
  {
    std::shared_lock lk(I.real_mu);
    auto it = I.real_subscriptions.find(SubscriptionKey{device, root->name});
    if (it == I.real_subscriptions.end() || it->second->closed != root->closed) return make_err(SdkError::disconnected());
    if (!it->second->fanout_registry) return std::optional<AttachedChannel>{};
    registry = it->second->fanout_registry;
    real_closed = it->second->closed;
    root_lost = it->second->stream_lost;
  }
  std::lock_guard lk(registry->mu);
  if (real_closed->load()) return make_err(SdkError::disconnected());
  auto [tx, rx] = rt::broadcast::channel<RawSample>(kFanoutChannelCapacity);
  registry->map.insert_or_assign(name, FanoutChild{std::move(tx), closed});
  return std::optional<AttachedChannel>(AttachedChannel{std::move(rx), std::move(root_lost)});
}

void fetch_optional_dependencies(SubscriptionHub::Impl& I, const std::string& device, const DeviceClient& client,
                                 const VirtualTopicSpec& spec, DepParams& dep_params) {
  for (std::string_view o : spec.optional_deps) {
    const std::string dep(o);
    bool advertised = false;
    {
      std::shared_lock lk(I.devices_mu);
      auto it = I.devices.find(device);
      advertised = it != I.devices.end() && it->second.real_resources.count(dep) > 0;
    }
    if (!advertised) {
      TOVI_LOG_DEBUG(kHubTarget,
                     "Optional dependency '{}' of '{}' is not a real resource advertised by device '{}' (only device "
                     "resources are supported as optional dependencies); skipping",
                     dep, spec.name, lossy(device));
      continue;
    }
    auto v = client.get_raw(dep);
    if (!v) {
      TOVI_LOG_INFO(kHubTarget, "Optional dependency '{}' of '{}' unavailable on device '{}': {}", dep, spec.name,
                    lossy(device), v.error().to_string());
      continue;
    }
    dep_params.insert_or_assign(dep, std::move(v).value());
  }
}

// Feeds the entry's channel from the handler's output. It ends once the channel has no receiver
// (the entry's own sender stays, so the channel does not close) or once the handler has ended;
// dropping `output` then stops the handler at its next send. The entry stays either way, until
// its last release or the device's unregistration. What it skips when it falls behind the
// output is counted in `lost`, which the entry's receivers read.
rt::Task<void> forward_virtual_output(std::string device, std::string name, SampleReceiver output,
                                      SampleSender sender, std::shared_ptr<std::atomic<std::uint64_t>> lost) {
  for (;;) {
    if (sender.receiver_count() == 0) {
      TOVI_LOG_DEBUG(kHubTarget, "Virtual subscription '{}': no receivers, stopping forwarder", lossy(name));
      co_return;
    }
    auto r = co_await output.recv();
    if (r) {
      auto sent = sender.send(std::move(r).value());
      if (!sent) {
        TOVI_LOG_TRACE(kHubTarget, "Virtual subscription '{}': send failed (no receivers): {}", lossy(name),
                       sent.error().to_string());
      }
      continue;
    }
    if (r.error().is_lagged()) {
      lost->fetch_add(r.error().lagged, std::memory_order_release);
      record_stream_lag(device, name, r.error().lagged);
      TOVI_LOG_WARN(kHubTarget, "Virtual subscription '{}' lagged {} messages", lossy(name), r.error().lagged);
      continue;
    }
    TOVI_LOG_DEBUG(kHubTarget, "Virtual subscription '{}': handler closed", lossy(name));
    co_return;
  }
}

SdkResult<HubSubscription> create_locked(SubscriptionHub& hub, const SubscriptionKey& key, const DeviceClient& client,
                                         std::uint8_t kind_byte, const VirtualTopicSpec& spec_ref, Visiting& visiting,
                                         const CreationTexts& texts);

SdkResult<HubSubscription> subscribe_inner(SubscriptionHub& hub, const std::string& device, const std::string& name,
                                           const DeviceClient& client, Visiting& visiting) {
  auto& I = hub.internals();
  // 1. Only a name on the current path is a cycle; a dependency reached twice is not.
  if (!visiting.insert(name).second) {
    return make_err(SdkError::internal(fmt::format("Circular dependency detected: '{}' depends on itself", lossy(name))));
  }
  struct Leave {
    Visiting& v;
    const std::string& n;
    ~Leave() { v.erase(n); }
  } leave{visiting, name};

  auto kind = hub.lookup_device_routing(device);
  if (!kind) return make_err(std::move(kind).error());
  const VirtualTopicSpec* spec = find_virtual_spec(*kind, name);
  if (!spec) return make_err(SdkError::path_not_found(name));
  const SubscriptionKey key{device, name};
  if (auto r = reuse(I, key, "recursive")) return std::move(*r);

  std::lock_guard creation(I.creation_lock);
  if (auto r = reuse(I, key, "double-check recursive")) return std::move(*r);
  return create_locked(hub, key, client, *kind, *spec, visiting, kUntypedTexts);
}

// Creation under the creation lock (held by the caller): dependencies, handler, registration.
SdkResult<HubSubscription> create_locked(SubscriptionHub& hub, const SubscriptionKey& key, const DeviceClient& client,
                                         std::uint8_t kind_byte, const VirtualTopicSpec& spec_ref, Visiting& visiting,
                                         const CreationTexts& texts) {
  auto& I = hub.internals();
  const std::string& device = key.device;
  const std::string& name = key.topic;
  const auto* kind = &kind_byte;
  const VirtualTopicSpec* spec = &spec_ref;
  RegistrationPtr registration;
  PathSet topics;
  {
    std::shared_lock lk(I.devices_mu);
    auto it = I.devices.find(device);
    if (it == I.devices.end()) {
      lk.unlock();
      TOVI_LOG_ERROR(kHubTarget, "{}: device '{}' not registered during dependency check", texts.who, lossy(device));
      return make_err(not_registered(device));
    }
    for (std::string_view d : spec->required_deps) {
      if (!it->second.real_resources.count(std::string(d)) && !has_virtual_topic(*kind, d)) {
        return make_err(SdkError::dependency_not_met(name, std::string(d)));
      }
    }
    registration = it->second.registration;
  }
  if (!spec->spawn) return make_err(SdkError::internal(fmt::format("No handler for virtual resource '{}'", lossy(name))));
  {
    // A device gone since the check leaves the set empty: its stream dependencies are then read
    // as resources, and the parameter store's absence below ends the creation.
    std::shared_lock lk(I.devices_mu);
    auto it = I.devices.find(device);
    if (it != I.devices.end()) topics = it->second.real_topics;
  }

  std::optional<SampleReceiver> primary;
  UpstreamLoss primary_upstream;  // what the primary dependency loses before its channel
  std::vector<SampleReceiver> further;
  std::vector<HeldDependency> held;
  DepParams dep_params;
  auto fail = [&](SdkError e) -> SdkResult<HubSubscription> {
    give_back(hub, device, held);
    return make_err(std::move(e));
  };
  auto take = [&](HubSubscription sub, const std::string& d) {
    held.push_back(HeldDependency{d, sub.closed});
    if (!primary) {
      primary.emplace(std::move(sub.receiver));
      primary_upstream = std::move(sub.upstream);
    } else {
      further.push_back(std::move(sub.receiver));
    }
  };
  for (std::string_view dv : spec->required_deps) {
    const std::string d(dv);
    if (topics.count(d)) {
      auto sub = hub.subscribe_real(device, d, client);
      if (!sub) return fail(std::move(sub).error());
      take(std::move(sub).value(), d);
    } else if (is_parameter_topic(*kind, d)) {
      auto store = hub.device_handle(device);
      if (!store) return fail(not_registered(device));
      auto v = store->get(d);
      dep_params.insert_or_assign(d, param_dep_bytes(v));
    } else if (has_virtual_topic(*kind, d)) {
      auto sub = subscribe_inner(hub, device, d, client, visiting);
      if (!sub) return fail(std::move(sub).error());
      take(std::move(sub).value(), d);
    } else {
      auto v = client.get_raw(d);
      if (!v) return fail(sdk_error_from_client_error(std::move(v).error()));
      dep_params.insert_or_assign(d, std::move(v).value());
    }
  }
  fetch_optional_dependencies(I, device, client, *spec, dep_params);
  if (!primary) primary.emplace(rt::broadcast::channel<RawSample>(1).second);  // reports closed at once
  auto store = hub.device_handle(device);
  if (!store) {
    TOVI_LOG_ERROR(kHubTarget, "{}: device '{}' not registered when getting sdk_param_store", texts.who, lossy(device));
    return fail(not_registered(device));
  }
  auto closed = new_closed_flag();
  auto attached = attach_resolved_stream_channel(I, device, name, *kind, held, closed);
  if (!attached) return fail(std::move(attached).error());
  SampleReceiver output;
  auto output_lost = new_loss_counter();
  auto losses = std::make_shared<std::vector<LossCounter>>();
  losses->push_back(output_lost);
  if (*attached) {
    output = std::move((*attached)->rx);
    if ((*attached)->root_lost) losses->push_back(std::move((*attached)->root_lost));
  } else {
    auto start = spawn_fn_for(*kind, *spec);
    if (!start) return fail(SdkError::internal(fmt::format("No handler for virtual resource '{}'", lossy(name))));
    auto input_lost = new_loss_counter();
    primary->count_lags_into(input_lost);
    StartScope scope;
    auto out = start(std::move(*primary), store, std::move(dep_params), hub_runtime());
    if (!out) return fail(std::move(out).error());
    output = std::move(out).value();
    // What the handler does not make of its input is this topic's loss, and so is what its input
    // lost (its receiver's lags, what its dependency lost before its channel) when each output is
    // made of one input; a handler that takes its input only as a trigger counts its output's
    // gaps itself.
    losses->push_back(scope.counter());
    if (!scope.input_is_trigger()) {
      losses->push_back(std::move(input_lost));
      primary_upstream.append_to(*losses);
    }
  }

  auto [sender, first] = rt::broadcast::channel<RawSample>(kHubChannelCapacity);
  auto entry = std::make_shared<VirtualSubscriptionEntry>();
  entry->held_dependencies = held;
  entry->owner = device;
  entry->held_receivers = std::move(further);
  entry->sender = sender;
  entry->closed = closed;
  entry->generation = registration->generation;
  entry->losses = losses;
  VirtualEntryPtr replaced;
  {
    std::unique_lock lk(I.virtual_mu);
    if (registration->retired.load()) {
      lk.unlock();
      entry.reset();
      return fail(not_registered(device));
    }
    entry->main_task =
        hub_runtime().spawn(forward_virtual_output(device, name, std::move(output), sender, std::move(output_lost)));
    auto& slot = I.virtual_subscriptions[key];
    replaced = std::move(slot);
    slot = entry;
  }
  if (replaced) teardown_virtual_entry(hub, std::move(replaced));
  TOVI_LOG_DEBUG(kHubTarget, "Created virtual subscription for '{}' on device '{}'{}", lossy(name), lossy(device),
                 texts.created);
  HubSubscription out{std::move(first), 0, closed, UpstreamLoss{nullptr, nullptr, std::move(losses)}, 0};
  out.upstream_seen = out.upstream.total();
  return out;
}

}  // namespace

StartScope::StartScope() : counter_(new_loss_counter()), outer_(tl_start_scope) { tl_start_scope = this; }

StartScope::~StartScope() { tl_start_scope = outer_; }

TopicLosses TopicLosses::of_started_topic(HandlerInput input) {
  StartScope* s = tl_start_scope;
  if (!s) return TopicLosses{};
  if (input == HandlerInput::Trigger) s->trigger_ = true;
  return TopicLosses(s->counter_);
}

std::vector<std::uint8_t> param_dep_bytes(const std::optional<params::ParamValue>& v) {
  if (!v) return {};
  std::ostringstream os;
  constexpr auto flags = toml::toml_formatter::default_flags & ~toml::format_flags::allow_literal_strings;
  v->node().visit([&](const auto& n) { os << toml::toml_formatter(n, flags); });
  const std::string s = os.str();
  return {s.begin(), s.end()};
}

void teardown_virtual_entry(SubscriptionHub& hub, VirtualEntryPtr entry) {
  entry->closed->store(true);
  entry->main_task.abort();
  for (auto& t : entry->tasks) t.abort();
  entry->tasks.clear();
  entry->held_receivers.clear();
  const std::vector<GlobalDevicePart> parts = entry->global_parts;
  const std::string owner = entry->owner;
  const std::vector<HeldDependency> held = entry->held_dependencies;
  const ClosedFlag closed = entry->closed;
  entry.reset();  // the channel sender goes: the channel closes once drained
  if (owner == kGlobalOwner) {
    for (const auto& p : parts) hub.release_virtual(p.device_name, p.topic, p.closed);
    return;
  }
  auto& I = hub.internals();
  for (const auto& d : held) {
    FanoutPtr registry;
    {
      std::shared_lock lk(I.real_mu);
      auto it = I.real_subscriptions.find(SubscriptionKey{owner, d.name});
      if (it != I.real_subscriptions.end() && it->second->closed == d.closed) registry = it->second->fanout_registry;
    }
    if (registry) {
      FanoutChild withdrawn;
      std::lock_guard lk(registry->mu);
      if (!d.closed->load()) {
        for (auto it = registry->map.begin(); it != registry->map.end(); ++it) {
          if (it->second.closed == closed) {
            withdrawn = std::move(it->second);
            registry->map.erase(it);
            break;
          }
        }
      }
    }
    hub.release_subscription(owner, d.name, d.closed);
  }
}

SdkResult<HubSubscription> SubscriptionHub::subscribe_virtual_untyped(const std::string& device,
                                                                      const std::string& name,
                                                                      const DeviceClient& client) {
  Visiting visiting;
  return subscribe_inner(*this, device, name, client, visiting);
}

SdkResult<HubSubscription> subscribe_virtual_checked(SubscriptionHub& hub, const std::string& device,
                                                     const std::string& topic, const DeviceClient& client,
                                                     std::uint16_t schema_id, std::string_view type_path) {
  auto kind = hub.lookup_device_routing(device);
  if (!kind) return make_err(std::move(kind).error());
  const VirtualTopicSpec* spec = find_virtual_spec(*kind, topic);
  if (!spec) return make_err(SdkError::path_not_found(topic));
  if (spec->schema_id != schema_id) {
    return make_err(SdkError::internal(fmt::format("Type mismatch for '{}': expected {}, got {}", lossy(topic),
                                                   tovi_core::schemas::schema_type_name(spec->schema_id), type_path)));
  }
  if (!spec_allows_subscribe(*spec)) {
    return make_err(SdkError::internal(fmt::format("Virtual resource '{}' is not subscribable", lossy(topic))));
  }
  auto& I = hub.internals();
  const SubscriptionKey key{device, topic};
  if (auto r = reuse(I, key, nullptr)) return std::move(*r);
  std::lock_guard creation(I.creation_lock);
  if (auto r = reuse(I, key, "after lock")) return std::move(*r);
  // Virtual dependencies go through the untyped entry, which keeps its own cycle check.
  Visiting visiting{topic};
  return create_locked(hub, key, client, *kind, *spec, visiting, kTypedTexts);
}

void SubscriptionHub::release_virtual(const std::string& device, const std::string& name, const ClosedFlag& expected) {
  auto& I = *impl_;
  VirtualEntryPtr gone;
  {
    std::unique_lock lk(I.virtual_mu);
    auto match = [&](const SubscriptionKey& k) {
      auto it = I.virtual_subscriptions.find(k);
      if (it == I.virtual_subscriptions.end() || (expected && it->second->closed != expected)) {
        return I.virtual_subscriptions.end();
      }
      return it;
    };
    auto it = match(SubscriptionKey{device, name});
    if (it == I.virtual_subscriptions.end()) it = match(SubscriptionKey{kGlobalOwner, name});
    if (it == I.virtual_subscriptions.end()) {
      TOVI_LOG_DEBUG(kHubTarget, "release_virtual: no active subscription for '{}' on device '{}' (nor under __global__)",
                     lossy(name), lossy(device));
      return;
    }
    auto& e = *it->second;
    const auto old = e.ref_count.fetch_sub(1);
    if (old == 0) {
      e.ref_count.fetch_add(1);
      TOVI_LOG_WARN(kHubTarget,
                    "Attempted to release virtual subscription for '{}' on device '{}' with ref_count already 0",
                    lossy(name), lossy(device));
      return;
    }
    TOVI_LOG_DEBUG(kHubTarget, "Releasing virtual subscription for '{}' on device '{}' (ref_count: {} -> {})",
                   lossy(name), lossy(device), old, old - 1);
    if (old != 1) return;
    TOVI_LOG_DEBUG(kHubTarget, "Cleaning up virtual subscription for '{}' on device '{}'", lossy(name), lossy(device));
    e.closed->store(true);
    gone = std::move(it->second);
    I.virtual_subscriptions.erase(it);
  }
  teardown_virtual_entry(*this, std::move(gone));
}

bool SubscriptionHub::is_virtual_resource(const std::string& device, const std::string& name) const {
  {
    std::shared_lock lk(impl_->devices_mu);
    auto it = impl_->devices.find(device);
    if (it != impl_->devices.end()) return has_virtual_topic(it->second.kind, name);
  }
  TOVI_LOG_WARN(kHubTarget, "is_virtual_resource: device '{}' not registered", lossy(device));
  return false;
}

std::optional<std::uint16_t> SubscriptionHub::has_virtual_resource(const std::string& device,
                                                                   const std::string& name) const {
  std::shared_lock lk(impl_->devices_mu);
  auto it = impl_->devices.find(device);
  if (it == impl_->devices.end()) return std::nullopt;
  const auto* s = find_virtual_spec(it->second.kind, name);
  if (!s) return std::nullopt;
  return s->schema_id;
}

namespace {
bool collect_virtual_dependencies(std::string_view name, const PathSet& real, std::span<const VirtualTopicSpec> specs,
                                  std::set<std::string, std::less<>>& visiting) {
  if (!visiting.emplace(name).second) return false;
  bool ok = false;
  if (real.count(std::string(name))) {
    ok = true;
  } else {
    for (const auto& s : specs) {
      if (s.name != name) continue;
      ok = true;
      for (std::string_view d : s.required_deps) {
        if (!collect_virtual_dependencies(d, real, specs, visiting)) {
          ok = false;
          break;
        }
      }
      break;
    }
  }
  visiting.erase(visiting.find(name));
  return ok;
}

template <class Entry, class Make>
std::vector<Entry> listing(const SubscriptionHub::Impl& I, const std::string& device, bool include_internal,
                           bool topics_only, const char* who, Make make) {
  std::vector<Entry> out;
  std::shared_lock lk(I.devices_mu);
  auto it = I.devices.find(device);
  if (it == I.devices.end()) {
    TOVI_LOG_WARN(kHubTarget, "{}: device '{}' not registered", who, lossy(device));
    return out;
  }
  const auto specs = virtual_topic_specs_for_kind(it->second.kind);
  for (const auto& s : specs) {
    if (topics_only && !spec_allows_subscribe(s)) continue;
    if (s.internal && !include_internal) continue;
    std::set<std::string, std::less<>> visiting;
    bool ok = true;
    for (std::string_view d : s.required_deps) {
      if (!collect_virtual_dependencies(d, it->second.real_resources, specs, visiting)) {
        ok = false;
        break;
      }
    }
    if (!ok) {
      if (topics_only) {
        std::vector<std::string> deps(s.required_deps.begin(), s.required_deps.end());
        std::vector<std::string> real(it->second.real_resources.begin(), it->second.real_resources.end());
        TOVI_LOG_DEBUG(kHubTarget, "virtual topic '{}' unavailable: dependency check failed (deps={}, real={})", s.name,
                       tovi_core::text::debug_list(deps), tovi_core::text::debug_list(real));
      }
      continue;
    }
    out.push_back(make(s));
  }
  return out;
}
}  // namespace

std::vector<TopicEntry> SubscriptionHub::available_virtual_topics(const std::string& device,
                                                                  bool include_internal) const {
  return listing<TopicEntry>(*impl_, device, include_internal, true, "available_virtual_topics", topic_entry_of);
}

std::vector<ResourceEntry> SubscriptionHub::available_virtual_resources(const std::string& device,
                                                                        bool include_internal) const {
  return listing<ResourceEntry>(*impl_, device, include_internal, false, "available_virtual_resources",
                                resource_entry_of);
}

}  // namespace tovi_sdk::subscription_hub
