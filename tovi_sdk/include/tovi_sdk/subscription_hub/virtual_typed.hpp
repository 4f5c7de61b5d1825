#pragma once
// The typed entry to a device's virtual topic: one instance per subscribable message type, each a
// thin shell over one body that carries T's schema id and type path.
//
//   auto sub = subscribe_virtual<JointStateFrame>(*hub, "glove-1", "joint_states", client);
//
// Checks, in order, before any lock: the device is registered ("Device '{}' not registered"),
// the topic is in its kind's table (PathNotFound), the topic's schema id is T's exactly
// ("Type mismatch for '{}': expected {}, got {}": topic, the topic's type name, T's path), the
// topic allows SUB ("Virtual resource '{}' is not subscribable"). Then a live entry is joined,
// else created under the creation lock after a second look.

#include <cstdint>
#include <string>
#include <string_view>

#include "tovi_core/schemas/subscribable.hpp"
#include "tovi_sdk/subscription_hub/global_typed.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"

namespace tovi_sdk::subscription_hub {

SdkResult<HubSubscription> subscribe_virtual_checked(SubscriptionHub& hub, const std::string& device,
                                                     const std::string& topic, const DeviceClient& client,
                                                     std::uint16_t schema_id, std::string_view type_path);

template <class T>
SdkResult<HubSubscription> subscribe_virtual(SubscriptionHub& hub, const std::string& device, const std::string& topic,
                                             const DeviceClient& client) {
  constexpr std::uint16_t id = tovi_core::schemas::schema_id_of<T>;
  return subscribe_virtual_checked(hub, device, topic, client, id, subscribable_type_path(id));
}

#define TOVI_HUB_DECLARE_VIRTUAL_TYPED(id, Name, Type)                                                      \
  extern template SdkResult<HubSubscription> subscribe_virtual<Type>(SubscriptionHub&, const std::string&, \
                                                                     const std::string&, const DeviceClient&);
TOVI_FOR_EACH_SUBSCRIBABLE(TOVI_HUB_DECLARE_VIRTUAL_TYPED)
#undef TOVI_HUB_DECLARE_VIRTUAL_TYPED

}  // namespace tovi_sdk::subscription_hub
