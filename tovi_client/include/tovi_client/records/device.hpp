#pragma once
// The plain records a link connection carries: how a device is reached (TransportKind), the
// far-end description of a transport (DiscoveredDevice) and what a session learns from the
// device's DISCOVER reply (DeviceInfo). Only the parts the link layers need live here.

#include <cstdint>
#include <optional>
#include <string>

#include "tovi_core/link/discover.hpp"

namespace tovi_client {

enum class TransportKind : std::uint8_t { Usb = 0, Udp = 1, Zenoh = 2, CppNative = 3 };

struct DiscoveredDevice {
  std::string address;
  std::optional<std::string> serial_number;
  std::optional<std::string> local_ip;
  std::optional<std::string> firmware_version;
  std::uint8_t handedness = 2;
  TransportKind kind = TransportKind::Udp;
  std::uint8_t device_type = 0;

  static DiscoveredDevice usb(std::string port_name, std::optional<std::string> usb_serial) {
    DiscoveredDevice d;
    d.address = std::move(port_name);
    d.serial_number = std::move(usb_serial);
    d.kind = TransportKind::Usb;
    return d;
  }
  static DiscoveredDevice udp(std::string address, std::optional<std::string> local_ip) {
    DiscoveredDevice d;
    d.address = std::move(address);
    d.local_ip = std::move(local_ip);
    d.kind = TransportKind::Udp;
    return d;
  }
  friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

struct DeviceInfo {
  std::string serial_number;
  std::string firmware_version;
  std::string protocol = "tovi-proto";
  std::optional<std::string> ip_address;
  std::uint16_t device_type = 0;
  std::uint16_t port = 0;
  std::uint8_t handedness = 2;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// Serial number text of a DISCOVER reply: lossy UTF-8, trailing NULs removed.
std::string discover_serial_text(const tovi_core::link::DiscoverReplyBody& body);
// DeviceInfo from a DISCOVER reply. The reply's hand byte (1 left, 2 right) wins; otherwise the
// caller's hint is kept.
DeviceInfo device_info_from_reply(const tovi_core::link::DiscoverReply& reply, std::uint8_t handedness_hint);

}  // namespace tovi_client
