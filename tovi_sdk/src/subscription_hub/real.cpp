// Real subscriptions: one device stream per (device, topic), its forwarder and the release entry.
#include "hub_impl.hpp"

namespace tovi_sdk::subscription_hub {

namespace {

struct ForwarderState {
  std::weak_ptr<SubscriptionHub> hub;
  std::string device;
  std::string topic;
  tovi_client::backend::RawStream stream;
  SampleSender sender;
  ClosedFlag closed;
  std::unique_ptr<StreamSplitter> splitter;
  FanoutPtr registry;
  std::shared_ptr<StreamStats> stats;
  std::shared_ptr<std::atomic<std::uint64_t>> stream_lost;
};

HubSubscription join(RealSubscriptionEntry& e) {
  auto [rx, relay_lost] = e.fanout->join();
  HubSubscription s{std::move(rx), e.stream_id, e.closed, UpstreamLoss{e.stream_lost, std::move(relay_lost)}, 0};
  s.upstream_seen = s.upstream.total();
  return s;
}

}  // namespace

void close_fanout_registry(const FanoutPtr& registry) {
  if (!registry) return;
  FanoutMap children;
  {
    std::lock_guard lk(registry->mu);
    children.swap(registry->map);
    for (auto& [name, child] : children) child.closed->store(true);
  }
  children.clear();  // senders dropped: their receivers see the channel closed once drained
}

// Ends (other than by an abort) close the entry: flag set, entry removed so its channel closes
// once drained, and the next subscribe opens a new device stream.
static void close_ended_real_entry(ForwarderState& st) {
  st.closed->store(true);
  close_fanout_registry(st.registry);
  auto hub = st.hub.lock();
  if (!hub) return;
  RealEntryPtr gone;
  {
    std::unique_lock lk(hub->internals().real_mu);
    auto& map = hub->internals().real_subscriptions;
    auto it = map.find(SubscriptionKey{st.device, st.topic});
    if (it != map.end() && it->second->closed == st.closed) {
      gone = std::move(it->second);
      map.erase(it);
    }
  }
  if (gone) gone->forwarder.detach();  // this task; it is ending by itself
}

static rt::Task<void> forward_real_stream(ForwarderState st) {
  for (;;) {
    auto item = st.stream.try_recv();
    if (!item && item.error().kind() == tovi_client::ClientError::Kind::NoData) item = co_await st.stream.recv_async();
    std::unique_lock<std::mutex> reg_lock;
    if (st.registry) reg_lock = std::unique_lock(st.registry->mu);
    if (item) {
      const RawSample& sample = *item;
      if (st.stats) {
        if (auto seq = read_leading_varint(*sample)) note_sequence(*st.stats, static_cast<std::uint16_t>(*seq));
      }
      auto sent = st.sender.send(sample);
      if (!sent) {
        TOVI_LOG_TRACE(kHubTarget, "Subscription '{}': send failed (no receivers): {}", lossy(st.topic),
                       sent.error().to_string());
      }
      if (st.registry && st.splitter && !st.closed->load() && !st.registry->map.empty()) {
        st.splitter->dispatch(*sample, st.registry->map);
      }
      continue;
    }
    const auto& err = item.error();
    if (err.kind() == tovi_client::ClientError::Kind::Lagged) {
      // Lost for every receiver of the entry: each is told with its next message.
      st.stream_lost->fetch_add(err.count(), std::memory_order_release);
      record_stream_lag(st.device, st.topic, err.count());
      if (st.stats) reset_sequence(*st.stats);
      TOVI_LOG_WARN(kHubTarget, "Subscription '{}' on device '{}' lagged {} messages; continuing", lossy(st.topic),
                    lossy(st.device), err.count());
      continue;
    }
    if (reg_lock.owns_lock()) reg_lock.unlock();
    TOVI_LOG_DEBUG(kHubTarget, "Subscription ended for topic '{}' on device '{}': {}", lossy(st.topic),
                   lossy(st.device), err.to_string());
    close_ended_real_entry(st);
    co_return;
  }
}

SdkResult<HubSubscription> SubscriptionHub::subscribe_real(const std::string& device, const std::string& topic,
                                                           const DeviceClient& client) {
  auto& I = *impl_;
  const SubscriptionKey key{device, topic};
  {
    std::shared_lock lk(I.real_mu);
    auto it = I.real_subscriptions.find(key);
    if (it != I.real_subscriptions.end() && !it->second->closed->load()) {
      auto& e = *it->second;
      const auto n = e.ref_count.fetch_add(1) + 1;
      TOVI_LOG_DEBUG(kHubTarget, "Reusing subscription for '{}' on device '{}' (stream_id={}, ref_count={})",
                     lossy(topic), lossy(device), e.stream_id, n);
      return join(e);
    }
  }
  TOVI_LOG_DEBUG(kHubTarget, "Creating new subscription for '{}' on device '{}'", lossy(topic), lossy(device));
  auto dev = I.view(device);
  if (!dev) return make_err(not_registered(device));

  auto stream = client.subscribe_raw(topic);
  if (!stream) {
    if (stream.error().kind() == tovi_client::ClientError::Kind::PathNotFound) {
      return make_err(SdkError::path_not_found(topic));
    }
    return make_err(sdk_error_from_client_error(std::move(stream).error()));
  }
  auto [sender, first] = rt::broadcast::channel<RawSample>(kHubChannelCapacity);
  std::shared_ptr<StreamStats> stats;
  if (topic.empty() || topic.front() != '/') stats = stream_stats_for(device, topic);
  auto closed = new_closed_flag();

  std::unique_ptr<StreamSplitter> splitter;
  FanoutPtr registry;
  if (auto resolved = resolve_kind_stream(dev->store->kind(), topic); resolved && resolved->root == topic) {
    if (auto ctor = bound_splitter(dev->store->kind(), resolved->splitter)) splitter = ctor(dev->store);
    if (splitter) registry = std::make_shared<FanoutRegistry>();
  }

  auto entry = std::make_shared<RealSubscriptionEntry>();
  entry->fanout_registry = registry;
  entry->sender = sender;
  entry->fanout = std::make_shared<SampleFanout>(sender, device, topic);
  entry->closed = closed;
  entry->stream_id = stream->stream_id();
  entry->generation = dev->registration->generation;

  RealEntryPtr replaced;
  std::optional<HubSubscription> joined;
  std::optional<tovi_client::backend::RawStream> unused;
  {
    std::unique_lock lk(I.real_mu);
    if (dev->registration->retired.load()) {
      lk.unlock();
      return make_err(not_registered(device));  // the stream is dropped here, which cancels it
    }
    auto it = I.real_subscriptions.find(key);
    if (it != I.real_subscriptions.end() && !it->second->closed->load()) {
      auto& e = *it->second;
      e.ref_count.fetch_add(1);
      TOVI_LOG_DEBUG(kHubTarget, "Reusing subscription for '{}' on device '{}' (race resolved, stream_id={})",
                     lossy(topic), lossy(device), e.stream_id);
      joined = join(e);
      unused.emplace(std::move(stream).value());
    } else {
      // Started under the lock, so a stream that ends at once still finds its entry to close.
      entry->forwarder = hub_runtime().spawn(forward_real_stream(ForwarderState{
          weak_from_this(), device, topic, std::move(stream).value(), sender, closed, std::move(splitter), registry,
          stats, entry->stream_lost}));
      set_stream_decimation(device, topic, 1);
      if (it != I.real_subscriptions.end()) {
        replaced = std::move(it->second);
        it->second = entry;
      } else {
        I.real_subscriptions.emplace(key, entry);
        TOVI_LOG_DEBUG(kHubTarget, "Created subscription for '{}' on device '{}' (stream_id={})", lossy(topic),
                       lossy(device), entry->stream_id);
      }
    }
  }
  if (joined) return std::move(*joined);
  if (replaced) {
    close_fanout_registry(replaced->fanout_registry);
    replaced->forwarder.abort();
  }
  return HubSubscription{std::move(first), entry->stream_id, closed, UpstreamLoss{entry->stream_lost, nullptr}, 0};
}

void SubscriptionHub::release_subscription(const std::string& device, const std::string& topic,
                                           const ClosedFlag& expected) {
  auto& I = *impl_;
  if (device == kGlobalOwner) return release_virtual(device, topic, expected);
  const SubscriptionKey key{device, topic};
  bool real_owner = false;
  if (expected) {  // the entry that owns the flag decides, whatever shadows its name
    std::shared_lock lk(I.real_mu);
    auto it = I.real_subscriptions.find(key);
    real_owner = it != I.real_subscriptions.end() && it->second->closed == expected;
  }
  if (!real_owner) {
    {
      std::shared_lock lk(I.virtual_mu);
      if (I.virtual_subscriptions.count(key) || I.virtual_subscriptions.count(SubscriptionKey{kGlobalOwner, topic})) {
        lk.unlock();
        return release_virtual(device, topic, expected);
      }
    }
    bool present;
    {
      std::shared_lock lk(I.real_mu);
      present = I.real_subscriptions.count(key) > 0;
    }
    if (!present) {
      std::shared_lock lk(I.devices_mu);
      auto it = I.devices.find(device);
      if (it == I.devices.end()) return;
      const bool is_virtual = has_virtual_topic(it->second.kind, topic);
      lk.unlock();
      if (is_virtual) return release_virtual(device, topic, expected);
    }
  }
  RealEntryPtr gone;
  {
    std::unique_lock lk(I.real_mu);
    auto it = I.real_subscriptions.find(key);
    if (it == I.real_subscriptions.end()) return;
    auto& e = *it->second;
    if (expected && expected != e.closed) return;
    const auto old = e.ref_count.fetch_sub(1);
    if (old == 0) {
      e.ref_count.fetch_add(1);
      TOVI_LOG_WARN(kHubTarget, "Attempted to release subscription for '{}' on device '{}' with ref_count already 0",
                    lossy(topic), lossy(device));
      return;
    }
    TOVI_LOG_DEBUG(kHubTarget, "Releasing subscription for '{}' on device '{}' (ref_count: {} -> {})", lossy(topic),
                   lossy(device), old, old - 1);
    if (old != 1) return;
    TOVI_LOG_DEBUG(kHubTarget, "Cleaning up subscription for topic '{}' on device '{}'", lossy(topic), lossy(device));
    gone = std::move(it->second);
    I.real_subscriptions.erase(it);
    gone->closed->store(true);
  }
  close_fanout_registry(gone->fanout_registry);
  gone->forwarder.abort();
}

}  // namespace tovi_sdk::subscription_hub
