#pragma once
// The device handle and the helpers that every device export shares.
//
//   const auto& dev = ToviDevice::object(device);              // the SDK's device object
//   return dev_property_accessor(dev.serial_number(), buf, len);
//   auto hand = hand_accessor(device, "tovi_hand_reset");      // first-generation hand or status
//   auto view = hand_2_accessor(device, "tovi_hand_2_enable"); // second-generation hand view
//   uint8_t* b = alloc_c_list<uint8_t>(n);                     // never NULL, even for n == 0

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "handle.hpp"
#include "strings.hpp"
#include "tovi/tovi.h"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/devices/tovi_hand_2/joints.hpp"

struct ToviDevice : tovi_sdk_c::Handle<ToviDevice, tovi_sdk::device::ToviDevice> {};

namespace tovi_sdk::devices::tovi_hand {
class HandComposite;
}

namespace tovi_sdk_c {

// Length 0: the text's length (capped at INT32_MAX), nothing written. Otherwise at most
// length - 1 bytes, cut back to a character boundary, and a NUL; the bytes copied. A NULL buffer
// with a length stores "dev_property_accessor: NULL buffer with non-zero len" and gives -1.
std::int32_t dev_property_accessor(std::string_view text, char* buffer, std::size_t length);

// The first-generation hand behind a handle: "<export>: NULL device" (TOVI_ERR_INVALID_ARG) or
// "<export>: unsupported device for ToviHand operation" (TOVI_ERR_UNSUPPORTED) otherwise.
CResult<std::shared_ptr<tovi_sdk::devices::tovi_hand::HandComposite>> hand_accessor(const ToviDevice* device,
                                                                                     std::string_view export_name);

// The second-generation hand view of a handle: "<export>: NULL device" (TOVI_ERR_INVALID_ARG)
// for NULL. The device kind is not checked: a device that is no such hand fails at the device.
CResult<tovi_sdk::devices::tovi_hand_2::Hand2View> hand_2_accessor(const ToviDevice* device,
                                                                   std::string_view export_name);

// A connect's result as a new handle in *out_dev; a failure is the manager's error as it stands
// (report_sdk_error: a bad device name or a refused time-sync interval is TOVI_ERR_INTERNAL).
ToviStatus hand_out_device(tovi_sdk::SdkResult<tovi_sdk::device::ToviDevice> r, ToviDevice** out_dev);

// One scan entry as its C record: texts cut at a character boundary, the type's name, the
// transport code.
void convert_discovered(ToviDiscovered& rec, const tovi_client::DiscoveredDevice& d);

// The C transport code of a link transport kind.
std::uint8_t transport_code(tovi_client::TransportKind kind) noexcept;

}  // namespace tovi_sdk_c
