/*
 * Decides whether a device topic is served by the hub's virtual pipeline or by the device's own
 * resource, and runs the checks before a subscription or an observation starts.
 * device_subscribe_core validates the path and connection, looks up the real record once, lets
 * resolve_virtual choose, and then either hands over to the virtual subscribe or checks access and
 * schema itself. The observe functions follow a separate path that checks for publish access and
 * translates client errors.
 */
#include "tovi_sdk/subscription/device_subscribe.hpp"

#include <fmt/format.h>

#include "tovi_core/log.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/subscription/paths.hpp"
#include "tovi_sdk/subscription_hub/virtual_typed.hpp"

namespace tovi_sdk::subscription {

using tovi_core::make_err;

namespace {

// A virtual topic of output `virtual_schema` against the real record of the same path.
bool virtual_wins(const std::string& device_name, const std::string& path, std::uint16_t virtual_schema,
                  const tovi_client::capability::ResourceRecord* real) {
  // The real resource wins only if it can be subscribed to and has the same non-zero schema. With
  // a virtual output of 0x0012, a real 0x0012 takes over, while a real 0x0013 or 0 leaves the
  // virtual topic in place with a warning.
  if (!real) return true;
  if (real->can_sub() && real->schema_id != 0 && real->schema_id == virtual_schema) {
    TOVI_LOG_INFO(kDeviceTarget,
                  "[{}] '{}' is provided by the device as a real resource; subscribing to it instead of the virtual "
                  "pipeline",
                  log_text(device_name), log_text(path));
    return false;
  }
  TOVI_LOG_WARN(kDeviceTarget,
                "[{}] device provides real resource '{}' but it cannot shadow the virtual definition (can_sub={}, "
                "schema_id={:#06x}, virtual output {:#06x}); keeping virtual subscription",
                log_text(device_name), log_text(path), real->can_sub(), real->schema_id, virtual_schema);
  return true;
}

}  // namespace

// Asks the hub first, so the client is queried only when a virtual topic exists for the path.
// False therefore means either that there is no virtual topic or that the real one replaces it.
bool resolve_virtual(SubscriptionHub& hub, const std::string& device_name, const DeviceClient& client,
                     const std::string& path) {
  const auto virtual_schema = hub.has_virtual_resource(device_name, path);
  if (!virtual_schema) return false;
  const auto real = client.resolve_resource(path);
  return virtual_wins(device_name, path, *virtual_schema, real ? &*real : nullptr);
}

// For callers that already hold the real record, or null if there is none; it spares a second
// lookup and keeps the choice based on the same record the caller checks later.
bool resolve_virtual(SubscriptionHub& hub, const std::string& device_name, const std::string& path,
                     const tovi_client::capability::ResourceRecord* real) {
  const auto virtual_schema = hub.has_virtual_resource(device_name, path);
  if (!virtual_schema) return false;
  return virtual_wins(device_name, path, *virtual_schema, real);
}

SdkResult<DeviceSubscribeAnswer> device_subscribe_core(const std::string& device_name, const DeviceClient& client,
                                                       const std::string& path, std::uint16_t schema_id,
                                                       std::string_view type_path) {
  TOVI_LOG_INFO(kDeviceTarget, "[{}] SUBSCRIBE {}", log_text(device_name), log_text(path));
  if (auto v = validate_topic_path(path); !v) return make_err(std::move(v).error());
  if (!client.is_connected()) return make_err(SdkError::disconnected());
  auto& hub = *SubscriptionHub::global();
  // One lookup of the real record serves the virtual-or-real choice and the checks below.
  const auto info = client.resolve_resource(path);
  // This comes before the test for a missing record because a virtual topic needs no real resource
  // on the device. Were the order reversed, purely virtual paths would end in path_not_found.
  if (resolve_virtual(hub, device_name, path, info ? &*info : nullptr)) {
    auto sub = subscription_hub::subscribe_virtual_checked(hub, device_name, path, client, schema_id, type_path);
    if (!sub) return make_err(std::move(sub).error());
    return DeviceSubscribeAnswer{std::move(sub).value(), 0};
  }
  std::uint8_t encoding = 0;
  {
    if (!info) return make_err(SdkError::path_not_found(path));
    if (!info->can_sub()) return make_err(SdkError::access_denied(path, AccessOp::Sub));
    // A record with schema 0 is accepted for whatever schema the caller asks for, unlike in
    // virtual_wins, where 0 never matches. A caller asking for 0x0010 is refused only if the
    // device states another non-zero schema.
    if (info->schema_id != 0 && info->schema_id != schema_id) {
      return make_err(SdkError::schema_mismatch(schema_id, info->schema_id, path));
    }
    encoding = static_cast<std::uint8_t>(info->format);
  }
  // subscribe_real is not given the schema, so the comparison has to be finished before this call.
  auto sub = hub.subscribe_real(device_name, path, client);
  if (!sub) return make_err(std::move(sub).error());
  return DeviceSubscribeAnswer{std::move(sub).value(), encoding};
}

// Only checks and opens nothing: success means the caller may go on to start the observation. It
// requires publish access rather than subscribe access, since it concerns what is published to the
// path, and leaves the schema decision to accepts_schema.
SdkResult<void> observe_published_checks(const std::string& device_name, const DeviceClient& client,
                                         const std::string& path, std::uint16_t schema_id) {
  TOVI_LOG_INFO(kDeviceTarget, "[{}] OBSERVE PUBLISHED {}", log_text(device_name), log_text(path));
  if (auto v = validate_topic_path(path); !v) return make_err(std::move(v).error());
  auto info = client.resolve_resource(path);
  if (!info) return make_err(SdkError::path_not_found(path));
  if (!info->can_pub()) return make_err(SdkError::access_denied(path, AccessOp::Pub));
  if (!tovi_client::stream::accepts_schema(*info, schema_id)) {
    return make_err(SdkError::schema_mismatch(schema_id, info->schema_id, path));
  }
  if (!client.is_zenoh()) {
    return make_err(SdkError::unsupported("published observation requires an existing shared Zenoh session"));
  }
  return {};
}

// PathNotFound is handled apart so that the error names the path the caller used. The kind is read
// before e is moved away.
SdkError observe_published_error(tovi_client::ClientError e, const std::string& path) {
  if (e.kind() == tovi_client::ClientError::Kind::PathNotFound) return SdkError::path_not_found(path);
  return sdk_error_from_client_error(std::move(e));
}

}  // namespace tovi_sdk::subscription
