#pragma once
// The typed entry to a global subscription: one instance per subscribable message type, each a
// thin shell that checks the topic's schema id against T's before subscribing.
//
//   auto sub = subscribe_virtual_global_typed<FrameTransforms>(*hub, "tf");   // HubSubscription

#include <cstdint>
#include <string>
#include <string_view>

#include "tovi_core/schemas/subscribable.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"

namespace tovi_sdk::subscription_hub {

/// The check and the subscribe, for the type with that schema id and type path.
SdkResult<HubSubscription> subscribe_virtual_global_checked(SubscriptionHub& hub, const std::string& topic,
                                                            std::uint16_t schema_id, std::string_view type_path);
/// T's full type path ("String", "Vec<u8>", "u8", "tovi_core::schemas::generated::imu_data::ImuData").
std::string_view subscribable_type_path(std::uint16_t schema_id);

template <class T>
SdkResult<HubSubscription> subscribe_virtual_global_typed(SubscriptionHub& hub, const std::string& topic) {
  constexpr std::uint16_t id = tovi_core::schemas::schema_id_of<T>;
  return subscribe_virtual_global_checked(hub, topic, id, subscribable_type_path(id));
}

#define TOVI_HUB_DECLARE_GLOBAL_TYPED(id, Name, Type) \
  extern template SdkResult<HubSubscription> subscribe_virtual_global_typed<Type>(SubscriptionHub&, const std::string&);
TOVI_FOR_EACH_SUBSCRIBABLE(TOVI_HUB_DECLARE_GLOBAL_TYPED)
#undef TOVI_HUB_DECLARE_GLOBAL_TYPED

}  // namespace tovi_sdk::subscription_hub
