#include "tovi_sdk/subscription_hub/global_typed.hpp"

#include "hub_impl.hpp"
#include "tovi_core/schemas/registry.hpp"

namespace tovi_sdk::subscription_hub {

std::string_view subscribable_type_path(std::uint16_t schema_id) {
  const auto* info = tovi_core::schemas::schema_info(schema_id);
  if (!info) return "Unknown";
  if (info->type_path.empty()) return info->name;
  return info->type_path;
}

SdkResult<HubSubscription> subscribe_virtual_global_checked(SubscriptionHub& hub, const std::string& topic,
                                                            std::uint16_t schema_id, std::string_view type_path) {
  const VirtualTopicSpec* spec = hub.find_global_topic(topic);
  if (!spec) {
    TOVI_LOG_ERROR(kHubTarget, "subscribe_virtual_global_typed: no connected device provides resource '{}'",
                   lossy(topic));
    return make_err(SdkError::path_not_found(topic));
  }
  if (spec->schema_id != schema_id) {
    return make_err(SdkError::internal(fmt::format("Type mismatch for global '{}': expected {}, got {}", lossy(topic),
                                                   tovi_core::schemas::schema_type_name(spec->schema_id), type_path)));
  }
  return hub.subscribe_virtual_global(topic);
}

}  // namespace tovi_sdk::subscription_hub
