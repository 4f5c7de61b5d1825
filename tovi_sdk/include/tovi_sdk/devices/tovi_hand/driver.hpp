#pragma once
// The USB drivers of the first-generation hand and of its tactile glove. The shipped library
// holds only the built-in driver, which finds nothing and opens nothing; a real or simulated
// driver is installed through install_hand_driver / install_tactile_driver (tests do this).
//
//   auto hands = list_hand_devices();                    // empty with the built-in driver
//   auto s = open_hand_driver("ABC123");                  // FeatureUnsupported "ToviHand USB driver is not included in this build"
//   auto prev = install_hand_driver(my_driver);          // returns the driver it replaced
//
// A hand driver, at open: finds the hand (vendor 0x0483, product 0x2000; the path names the
// serial number, none takes the first), claims it exclusively (UsbBusy, UsbDeviceNotFound),
// builds the HandBus with its transport, starts its I/O threads (registered in the bus), reads
// the joint and full-system firmware versions and returns the session with the two support
// flags (joint >= 6.4.0, system >= 1.2.0); a failed bring-up is InitFailed or FirmwareTooOld.
// While open it carries every pending entry to the hand (take_uncarried), completes replies
// (take_pending, complete_pending; a refused object completes as failed), keeps the feedback
// block current, and on losing the device records the fatal error and runs fail_all_pending;
// its threads leave when the bus's stop flag is set.
//
// A glove driver lists the gloves with serial and handedness and opens one as a TactileSession
// with its TactileLink; its reader thread is described in tactile.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovi_sdk/devices/tovi_hand/session.hpp"
#include "tovi_sdk/devices/tovi_hand/tactile.hpp"

namespace tovi_sdk::devices::tovi_hand {

/// A hand found on USB.
struct HandDeviceInfo {
  std::string serial_number;
  std::uint8_t bus = 0;      // USB bus number
  std::uint8_t address = 0;  // USB device address
  friend bool operator==(const HandDeviceInfo&, const HandDeviceInfo&) = default;
};

/// A glove found on the bus; handedness as the hand reports it (0 right, 1 left).
struct TactileGloveInfo {
  std::string serial_number;
  std::uint8_t handedness = 0;
  std::string port;  // the driver's own name of the link
  friend bool operator==(const TactileGloveInfo&, const TactileGloveInfo&) = default;
};

class HandUsbDriver {
 public:
  virtual ~HandUsbDriver() = default;
  virtual DriverResult<std::vector<HandDeviceInfo>> list_devices() = 0;
  virtual DriverResult<std::unique_ptr<HandSession>> open(const std::optional<std::string>& path) = 0;
};

class TactileCdcDriver {
 public:
  virtual ~TactileCdcDriver() = default;
  virtual DriverResult<std::vector<TactileGloveInfo>> list_gloves() = 0;
  virtual DriverResult<std::unique_ptr<TactileSession>> open(const TactileGloveInfo& glove) = 0;
};

/// Installs a driver (none: the built-in one again); returns the one it replaced.
std::shared_ptr<HandUsbDriver> install_hand_driver(std::shared_ptr<HandUsbDriver> d);
std::shared_ptr<TactileCdcDriver> install_tactile_driver(std::shared_ptr<TactileCdcDriver> d);

/// The hands on USB; the built-in driver answers an empty list.
DriverResult<std::vector<HandDeviceInfo>> list_hand_devices();
/// Opens the hand at the path (none: the first one found).
DriverResult<std::unique_ptr<HandSession>> open_hand_driver(const std::optional<std::string>& path);
DriverResult<std::vector<TactileGloveInfo>> list_tactile_gloves();
DriverResult<std::unique_ptr<TactileSession>> open_tactile_driver(const TactileGloveInfo& glove);

}  // namespace tovi_sdk::devices::tovi_hand
