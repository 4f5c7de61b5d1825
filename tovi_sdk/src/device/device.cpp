/*
 * Builds a device object around a connected client and tears its connection down again. Creation
 * loads the parameter store, registers the device with the global subscription hub, publishes its
 * real topics and resources there, sets up the state held through shared pointers, and then starts
 * the side work. Disconnecting resets the log state and goes through a process-wide handler if one
 * is installed, or else straight to the client manager.
 */
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/device/disconnect.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "side_work.hpp"
#include "tovi_sdk/background_task/background_task.hpp"
#include "tovi_sdk/device/model_hooks.hpp"
#include "tovi_core/log.hpp"
#include "tovi_client/registry/registry.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sdk/users/registry.hpp"

namespace tovi_sdk::device {

// NaN compares unequal to everything, itself included, so no cutoff can match the cache before a
// real one is stored.
ToviDevice::HandState::HandState() : lpf_cutoff_cache(std::numeric_limits<float>::quiet_NaN()) {}

// Only the low byte of the reported type is kept: 0x0102 gives kind 2. Without device info the
// kind is guessed from whether the client is native C++.
DeviceKind ToviDevice::device_type() const {
  if (const auto& info = client_.device_info()) return static_cast<DeviceKind>(info->device_type & 0xFF);
  return client_.is_cpp_native() ? kKindHand : kKindDefault;
}

std::string ToviDevice::protocol_label() const {
  if (const auto& info = client_.device_info()) return info->protocol;
  return "tovi-proto";
}

namespace {

// Follows the same rules as device_type(), but warns where information is lost: 256 would become
// kind 0. Keep the two in step, since the hub is registered with this result.
DeviceKind construction_kind(const DeviceClient& client) {
  if (const auto& info = client.device_info()) {
    if (info->device_type >= 256) {
      TOVI_LOG_WARN(kDeviceTarget, "Device type value exceeds supported range; virtual resource routing may be limited.");
    }
    return static_cast<DeviceKind>(info->device_type & 0xFF);
  }
  if (client.is_cpp_native()) return kKindHand;
  TOVI_LOG_WARN(kDeviceTarget, "Device info unavailable; using default device class. Virtual resources may not be available.");
  return kKindDefault;
}

// Does not fail, but falls back in steps: the stored parameters, then an empty store for the
// current user, then an empty store with no user, which cannot persist anything.
std::shared_ptr<params::SdkParamStore> open_store(const std::string& serial, DeviceKind kind) {
  auto loaded = params::SdkParamStore::load(serial, kind);
  if (loaded) return std::move(loaded).value();
  TOVI_LOG_WARN(kDeviceTarget, "Failed to load SdkParamStore for {}: {}, using empty store for current user",
                log_text(serial), log_text(loaded.error().to_string()));
  auto user = users::current_user_id();
  if (user) return params::SdkParamStore::new_empty(serial, kind, std::move(user).value());
  TOVI_LOG_ERROR(kDeviceTarget,
                 "Failed to resolve current SDK user for {}: {}. Param persistence is disabled until user switch "
                 "succeeds.",
                 log_text(serial), log_text(user.error().to_string()));
  return params::SdkParamStore::new_empty(serial, kind, std::nullopt);
}

}  // namespace

ToviDevice ToviDevice::create(DeviceClient client) {
  ToviDevice dev(std::move(client));
  dev.name_ = dev.client_.client_serial_number();
  const DeviceKind kind = construction_kind(dev.client_);
  dev.param_store_ = open_store(dev.name_, kind);

  // The kind computed above drives the topic binding, the store and the hub registration, so they
  // all agree.
  bind_model_topics(kind);
  const auto& hub = subscription_hub::SubscriptionHub::global();
  hub->register_device(dev.name_, kind, dev.param_store_);
  hub->set_device(dev.name_, dev.client_);
  subscription_hub::PathSet topics, resources;
  for (const auto& r : dev.client_.resource_list()) {
    // Topics are the subscribable part of the list; resources hold every path.
    if (r.can_sub()) topics.insert(r.path);
    resources.insert(r.path);
  }
  hub->set_real_topics(dev.name_, std::move(topics));
  hub->set_real_resources(dev.name_, std::move(resources));

  // A pointer to a pointer: copies of the device share the outer one, so replacing the inner state
  // is seen by all of them.
  dev.log_state_ = std::make_shared<std::shared_ptr<background_task::DeviceLogState>>(
      background_task::device_log_state_for(dev.name_));
  dev.hand_ = std::make_shared<HandState>();
  dev.path_activity_ = std::make_shared<subscription_hub::PathActivityTracker>();
  (void)dev.path_activity_->entry("control_mode");
  dev.op_lock_ = std::make_shared<tovi_core::rt::Mutex<std::monostate>>();
  // Comes last because it receives the device, whose members must all be filled in by then.
  detail::start_side_work(dev);
  return dev;
}

namespace {
std::atomic<DisconnectHandler> g_disconnect_handler{nullptr};
}  // namespace

void set_disconnect_handler(DisconnectHandler handler) noexcept {
  // The release store pairs with the acquire load in disconnect(), so what was written before
  // installing the handler is visible when it is called.
  g_disconnect_handler.store(handler, std::memory_order_release);
}

SdkResult<bool> ToviDevice::disconnect() const {
  // Done before the connection is ended, and so it takes effect even if that step then fails.
  detail::reset_log_state(*this);
  if (const DisconnectHandler handler = g_disconnect_handler.load(std::memory_order_acquire)) {
    return handler(device_name());
  }
  // No device manager in this process: nothing of its own to release.
  auto removed = tovi_client::connections::ClientManager::global().end_connection(
      device_name(), tovi_client::DisconnectReason::UserInitiated);
  if (!removed) return tovi_core::make_err(sdk_error_from_client_error(std::move(removed).error()));
  return *removed;
}

}  // namespace tovi_sdk::device
