#pragma once
// The records of found devices beyond the link's own: the Zenoh forms of DiscoveredDevice, the
// client manager's listing entry (ScannedDevice) and the handedness rules (0 left, 1 right,
// 2 unknown).
//
//   auto s = to_scanned_device(DiscoveredDevice::udp("10.0.0.9:50000", "10.0.0.2"));
//   handedness_from_sn(1, "ABCF123");   // 1 (right: 'F' on a glove)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_client/records/device.hpp"

namespace tovi_client::discovery {

DiscoveredDevice zenoh_via_udp(std::string address, std::string serial, std::optional<std::string> local_ip);
DiscoveredDevice zenoh_device(std::string serial);

struct ScannedDevice {
  std::string serial_number;
  std::string firmware_version;
  std::string address;
  std::optional<std::string> usb_port;
  std::optional<std::string> ip_address;
  std::optional<std::string> local_ip;
  std::uint8_t handedness = 2;
  std::uint8_t device_type = 0;
  TransportKind kind = TransportKind::Udp;
  friend bool operator==(const ScannedDevice&, const ScannedDevice&) = default;
};

ScannedDevice to_scanned_device(const DiscoveredDevice& d);
std::vector<ScannedDevice> to_scanned_devices(const std::vector<DiscoveredDevice>& list);

std::uint8_t handedness_from_sn(std::uint8_t device_type, std::string_view serial);
std::uint8_t resolve_handedness(std::uint8_t handedness, std::uint8_t device_type, std::string_view serial);
// "left" / "right"; empty for unknown.
std::string_view handedness_text(std::uint8_t h) noexcept;
// Every '.' becomes '_' (the key-segment form of a serial number).
std::string sanitize_key_segment(std::string_view s);

}  // namespace tovi_client::discovery
