#pragma once
// What the device object takes from the models' own code, which lies above this area
// (`devices`): the code is there, in src/devices/model_hooks.cpp, and the device object calls it
// by name, so the linker, not a registration at run time, supplies it and no device object is
// made without it (the manager's, a test's or a tool's).
//
//   bind_model_topics(kind);          // ToviDevice::create, before the hub learns of the device
//
// ToviDevice::as_hand_composite (the first hand's composite) is defined there too.

#include "tovi_sdk/device/device.hpp"

namespace tovi_sdk::device {

/// Binds the hub's virtual topics and handlers of a model (example, glove, second hand);
/// ToviDevice::create calls it for every device object. Other kinds bind nothing.
void bind_model_topics(DeviceKind kind);

}  // namespace tovi_sdk::device
