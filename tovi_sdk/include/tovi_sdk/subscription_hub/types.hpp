#pragma once
// The hub's shared vocabulary: subscription keys, closed flags, channels of raw samples and
// what a subscribe hands out.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tovi_client/records/raw_sample.hpp"
#include "tovi_core/rt/broadcast.hpp"

namespace tovi_sdk::subscription_hub {

using tovi_client::RawSample;
using SampleSender = tovi_core::rt::broadcast::Sender<RawSample>;
using SampleReceiver = tovi_core::rt::broadcast::Receiver<RawSample>;

/// A hub entry's closed flag: set once, never cleared; the shared object is the entry's identity.
using ClosedFlag = std::shared_ptr<std::atomic<bool>>;
inline ClosedFlag new_closed_flag() { return std::make_shared<std::atomic<bool>>(false); }
inline bool is_set(const ClosedFlag& f) noexcept { return f && f->load(); }

/// The device name under which global subscriptions live.
inline constexpr const char* kGlobalOwner = "__global__";
inline constexpr const char* kHubTarget = "tovi_sdk::subscription_hub";

struct SubscriptionKey {
  std::string device;
  std::string topic;
  friend bool operator==(const SubscriptionKey&, const SubscriptionKey&) = default;
};

struct SubscriptionKeyHash {
  std::size_t operator()(const SubscriptionKey& k) const noexcept {
    const std::size_t a = std::hash<std::string>{}(k.device);
    return a ^ (std::hash<std::string>{}(k.topic) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

/// A counter of lost messages: it only grows.
using LossCounter = std::shared_ptr<const std::atomic<std::uint64_t>>;

/// Messages lost before they reached a receiver's channel: by the device stream's reader (the
/// entry's forwarder fell behind the link) and by the relay that feeds the receiver's channel,
/// when it has one; for a derived or global topic, every place on the way to its entry's channel
/// (`chain`: the handler's input and the forwarder of its output, what its dependencies lost
/// before their channels, a global topic's merge of the devices' entries). A message a derived
/// topic's handler did not get counts as one of its output lost. Counters only grow; a receiver
/// tells its user the growth since it looked last.
struct UpstreamLoss {
  LossCounter stream;
  LossCounter relay;
  std::shared_ptr<const std::vector<LossCounter>> chain;
  std::uint64_t total() const noexcept {
    std::uint64_t n = (stream ? stream->load(std::memory_order_acquire) : 0) +
                      (relay ? relay->load(std::memory_order_acquire) : 0);
    if (chain) {
      for (const auto& c : *chain) n += c->load(std::memory_order_acquire);
    }
    return n;
  }
  /// Every counter, for a topic derived from this one.
  void append_to(std::vector<LossCounter>& out) const {
    if (stream) out.push_back(stream);
    if (relay) out.push_back(relay);
    if (chain) out.insert(out.end(), chain->begin(), chain->end());
  }
};

/// What every successful subscribe returns. `upstream_seen` is the loss total when the receiver
/// joined (losses before it are not its own).
struct HubSubscription {
  SampleReceiver receiver;
  std::uint16_t stream_id = 0;
  ClosedFlag closed;
  UpstreamLoss upstream{};
  std::uint64_t upstream_seen = 0;
};

/// Dependency context handed to a handler: parameter TOML texts and resource value bytes.
using DepParams = std::unordered_map<std::string, std::vector<std::uint8_t>>;

}  // namespace tovi_sdk::subscription_hub
