/*
 * Ties writes on a device path to its activity record: a write opens with begin_resource_write,
 * which may yield no guard, and closes by moving the guard and its outcome into
 * finish_resource_write.
 */
#include "tovi_sdk/device/resource_writes.hpp"

namespace tovi_sdk::device {

std::optional<ResourceWriteGuard> begin_resource_write(const ToviDevice& dev, const std::string& path) {
  return dev.path_activity()->record(path);
}

void finish_resource_write(ResourceWriteGuard guard, bool succeeded) {
  subscription_hub::finish_activity(std::move(guard), succeeded);
}

ResourceWriteSubscription subscribe_resource_writes(const ToviDevice& dev, const std::string& path) {
  auto [tracker, rx] = dev.path_activity()->subscribe(path);
  return ResourceWriteSubscription(std::move(tracker), std::move(rx));
}

}  // namespace tovi_sdk::device
