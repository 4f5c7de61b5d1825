// The hub's typed families, instantiated once for every subscribable message type.
#include "tovi_sdk/subscription_hub/global_typed.hpp"
#include "tovi_sdk/subscription_hub/virtual_typed.hpp"

namespace tovi_sdk::subscription_hub {

#define TOVI_HUB_DEFINE_TYPED(id, Name, Type)                                                                  \
  template SdkResult<HubSubscription> subscribe_virtual_global_typed<Type>(SubscriptionHub&, const std::string&); \
  template SdkResult<HubSubscription> subscribe_virtual<Type>(SubscriptionHub&, const std::string&,              \
                                                              const std::string&, const DeviceClient&);
TOVI_FOR_EACH_SUBSCRIBABLE(TOVI_HUB_DEFINE_TYPED)
#undef TOVI_HUB_DEFINE_TYPED

}  // namespace tovi_sdk::subscription_hub
