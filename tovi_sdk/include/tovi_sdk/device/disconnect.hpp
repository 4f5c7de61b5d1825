#pragma once
// The disconnect behind ToviDevice::disconnect: the device manager's, which it sets when it
// starts. Without one (no manager in the process) a device ends its link client's connection.
//
//   set_disconnect_handler([](const std::string& alias) { return manager.disconnect(alias); });

#include <string>

#include "tovi_sdk/error.hpp"

namespace tovi_sdk::device {

/// The disconnect of a device by its alias.
using DisconnectHandler = SdkResult<bool> (*)(const std::string& alias);
void set_disconnect_handler(DisconnectHandler handler) noexcept;

}  // namespace tovi_sdk::device
