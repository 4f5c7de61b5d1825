#pragma once
// The typed subscription to a topic a device contributes to a global topic ("tf", "tf_static"):
// the path is checked against the device kind's virtual topics before the hub subscribes.
//
//   auto tf = device_subscribe_contribution(dev, "tf");   // Subscription<FrameTransforms>
//
// Errors: InvalidPathFormat, the hub's error for an unregistered device, PathNotFound when the
// kind contributes no such global topic, Internal for a type mismatch or a topic without SUB.
// Writes no log line.

#include <string>

#include "tovi_core/schemas/generated/frame_transforms.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/subscription/subscription.hpp"

namespace tovi_sdk::device {

using FrameTransforms = tovi_core::schemas::generated::frame_transforms::FrameTransforms;

SdkResult<subscription::Subscription<FrameTransforms>> device_subscribe_contribution(const ToviDevice& dev,
                                                                                     const std::string& path);

}  // namespace tovi_sdk::device
