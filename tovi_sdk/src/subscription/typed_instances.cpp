// The typed subscription family, instantiated once for every subscribable message type.
#include "tovi_sdk/subscription/device_subscribe.hpp"
#include "tovi_sdk/subscription/subscription.hpp"

namespace tovi_sdk::subscription {

#define TOVI_SDK_DEFINE_SUBSCRIPTION(id, Name, Type)                                                         \
  template class Subscription<Type>;                                                                         \
  template SdkResult<Type> subscription_decode_typed<Type>(std::span<const std::uint8_t>, std::uint8_t);     \
  template SdkResult<Subscription<Type>> open_global_subscription<Type>(const std::string&);                 \
  template SdkResult<Type> typed_stream_try_recv_as_sdk<Type>(tovi_client::stream::TypedStream<Type>&);      \
  template SdkResult<Subscription<Type>> device_subscribe_typed<Type>(const std::string&, const DeviceClient&, \
                                                                      const std::string&);   \
  template SdkResult<tovi_client::stream::TypedStream<Type>> observe_published<Type>(                        \
      const std::string&, const DeviceClient&, const std::string&);
TOVI_FOR_EACH_SUBSCRIBABLE(TOVI_SDK_DEFINE_SUBSCRIPTION)
#undef TOVI_SDK_DEFINE_SUBSCRIPTION

}  // namespace tovi_sdk::subscription
