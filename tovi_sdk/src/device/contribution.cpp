/*
 * Opens a typed FrameTransforms subscription to a global virtual topic of a device. The path is
 * validated first, then the hub supplies the device's kind, and the topic is looked up among the
 * specs of that kind. Schema and subscribability are checked before the hub is asked to subscribe,
 * so a refused request leaves no stream behind.
 */
#include "tovi_sdk/device/contribution.hpp"

#include <fmt/format.h>

#include "tovi_core/schemas/registry.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sdk/subscription_hub/registry.hpp"
#include "tovi_sdk/subscription_hub/virtual_typed.hpp"

namespace tovi_sdk::device {

SdkResult<subscription::Subscription<FrameTransforms>> device_subscribe_contribution(const ToviDevice& dev,
                                                                                     const std::string& path) {
  using tovi_core::make_err;
  namespace sh = subscription_hub;
  if (auto v = validate_topic_path(path); !v) return make_err(std::move(v).error());
  const auto& hub = sh::SubscriptionHub::global();
  auto kind = hub->lookup_device_routing(dev.name());
  if (!kind) return make_err(std::move(kind).error());
  const sh::VirtualTopicSpec* topic = nullptr;
  for (const auto& s : sh::virtual_topic_specs_for_kind(*kind)) {
    // A topic that has the right name but is not global is passed over, and ends up as
    // path-not-found.
    if (s.name == path && s.global) {
      topic = &s;
      break;
    }
  }
  if (!topic) return make_err(SdkError::path_not_found(path));
  constexpr std::uint16_t kFrameTransforms = tovi_core::schemas::schema_id_of<FrameTransforms>;
  // The receiver is typed at compile time, so the schema declared by the spec has to agree with it
  // before subscribing.
  if (topic->schema_id != kFrameTransforms) {
    return make_err(SdkError::internal(fmt::format("Type mismatch for device contribution '{}': expected {}, got {}", path,
                                                   tovi_core::schemas::schema_type_name(topic->schema_id),
                                                   FrameTransforms::kTypePath)));
  }
  if (!sh::spec_allows_subscribe(*topic)) {
    return make_err(SdkError::internal(fmt::format("Global virtual resource '{}' is not subscribable", path)));
  }
  auto sub = sh::subscribe_virtual<FrameTransforms>(*hub, dev.name(), path, dev.client());
  if (!sub) return make_err(std::move(sub).error());
  // The subscription takes over the receiver and the closed handle, and carries the stream id and
  // the hub along with them.
  return subscription::Subscription<FrameTransforms>(std::move(sub->receiver), sub->stream_id, path, dev.name(), hub, 0,
                                                     std::move(sub->closed));
}

}  // namespace tovi_sdk::device
