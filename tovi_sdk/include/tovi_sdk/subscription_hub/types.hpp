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

#include "tovi_client/stream/raw_sample.hpp"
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

/// What every successful subscribe returns.
struct HubSubscription {
  SampleReceiver receiver;
  std::uint16_t stream_id = 0;
  ClosedFlag closed;
};

/// Dependency context handed to a handler: parameter TOML texts and resource value bytes.
using DepParams = std::unordered_map<std::string, std::vector<std::uint8_t>>;

}  // namespace tovi_sdk::subscription_hub
