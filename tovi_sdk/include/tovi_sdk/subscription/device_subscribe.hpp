#pragma once
// A device's typed subscribe and its typed observation of a topic that the host publishes, on the
// device's hub name and client. The device object calls these with its own name (the one it
// registered with the hub) and client.
//
//   auto sub = device_subscribe_typed<ImuData>(name, client, "imu_raw/palm").value();
//   auto obs = observe_published<JointCommandFrame>(name, client, "joint_command");
//
// Subscribe, in order: "[{}] SUBSCRIBE {}" (INFO, target tovi_sdk::device), the path check,
// Disconnected, virtual-or-real (a real resource with SUB and the virtual topic's non-zero schema
// id shadows it), then the virtual subscribe for T, or the resource (PathNotFound, AccessDenied
// "SUB", SchemaMismatch; schema 0 takes any T) and the real subscribe with the resource's encoding.
// Observe, in order: "[{}] OBSERVE PUBLISHED {}", the path check, PathNotFound, AccessDenied
// "PUB", SchemaMismatch (Vec<u8> also on any le_bytes resource), the Zenoh backend, the stream.

#include <cstdint>
#include <string>

#include "tovi_client/backend/typed_stream.hpp"
#include "tovi_sdk/subscription/subscription.hpp"
#include "tovi_sdk/subscription_hub/global_typed.hpp"

namespace tovi_sdk::subscription {

using tovi_client::backend::DeviceClient;

inline constexpr const char* kDeviceTarget = "tovi_sdk::device";

/// Whether the virtual pipeline serves `path`: a virtual topic of the device's kind that no
/// subscribable real resource of the same non-zero schema id shadows (logged either way).
bool resolve_virtual(SubscriptionHub& hub, const std::string& device_name, const DeviceClient& client,
                     const std::string& path);
/// The same with the real record of `path` already looked up (none when the device lacks it).
bool resolve_virtual(SubscriptionHub& hub, const std::string& device_name, const std::string& path,
                     const tovi_client::capability::ResourceRecord* real);

/// The body of every device_subscribe_typed: the hub's answer and the encoding of the record.
struct DeviceSubscribeAnswer {
  HubSubscription sub;
  std::uint8_t encoding = 0;
};
SdkResult<DeviceSubscribeAnswer> device_subscribe_core(const std::string& device_name, const DeviceClient& client,
                                                       const std::string& path, std::uint16_t schema_id,
                                                       std::string_view type_path);

template <class T>
SdkResult<Subscription<T>> device_subscribe_typed(const std::string& device_name, const DeviceClient& client,
                                                  const std::string& path) {
  constexpr std::uint16_t id = tovi_core::schemas::schema_id_of<T>;
  auto r = device_subscribe_core(device_name, client, path, id, subscription_hub::subscribable_type_path(id));
  if (!r) return tovi_core::make_err(std::move(r).error());
  Subscription<T> sub(std::move(r->sub.receiver), r->sub.stream_id, path, device_name, SubscriptionHub::global(),
                      r->encoding, std::move(r->sub.closed));
  sub.core().set_upstream(std::move(r->sub.upstream), r->sub.upstream_seen);
  return sub;
}

/// The checks of every observe_published, before the client is asked for the stream.
SdkResult<void> observe_published_checks(const std::string& device_name, const DeviceClient& client,
                                         const std::string& path, std::uint16_t schema_id);
/// The client's refusal as the SDK reports it (PathNotFound keeps the caller's path).
SdkError observe_published_error(tovi_client::ClientError e, const std::string& path);

template <class T>
SdkResult<tovi_client::stream::TypedStream<T>> observe_published(const std::string& device_name,
                                                                 const DeviceClient& client, const std::string& path) {
  if (auto c = observe_published_checks(device_name, client, path, tovi_core::schemas::schema_id_of<T>); !c) {
    return tovi_core::make_err(std::move(c).error());
  }
  auto s = tovi_client::stream::client_observe_typed<T>(client, path);
  if (!s) return tovi_core::make_err(observe_published_error(std::move(s).error(), path));
  return std::move(s).value();
}

#define TOVI_SDK_DECLARE_DEVICE_SUBSCRIBE(id, Name, Type)                                                      \
  extern template SdkResult<Subscription<Type>> device_subscribe_typed<Type>(const std::string&,              \
                                                                             const DeviceClient&, const std::string&); \
  extern template SdkResult<tovi_client::stream::TypedStream<Type>> observe_published<Type>(                 \
      const std::string&, const DeviceClient&, const std::string&);
TOVI_FOR_EACH_SUBSCRIBABLE(TOVI_SDK_DECLARE_DEVICE_SUBSCRIBE)
#undef TOVI_SDK_DECLARE_DEVICE_SUBSCRIBE

}  // namespace tovi_sdk::subscription
