#include "tovi_client/records/discovery.hpp"

namespace tovi_client::discovery {

DiscoveredDevice zenoh_via_udp(std::string address, std::string serial, std::optional<std::string> local_ip) {
  DiscoveredDevice d;
  d.address = std::move(address);
  d.serial_number = std::move(serial);
  d.local_ip = std::move(local_ip);
  d.kind = TransportKind::Zenoh;
  return d;
}

DiscoveredDevice zenoh_device(std::string serial) {
  DiscoveredDevice d;
  d.address = "zenoh://" + serial;
  d.serial_number = std::move(serial);
  d.kind = TransportKind::Zenoh;
  return d;
}

ScannedDevice to_scanned_device(const DiscoveredDevice& d) {
  ScannedDevice s;
  s.serial_number = d.serial_number.value_or("");
  s.firmware_version = d.firmware_version.value_or("");
  s.address = d.address;
  s.local_ip = d.local_ip;
  if (d.kind == TransportKind::Usb) s.usb_port = d.address;
  if (d.kind == TransportKind::Udp || d.kind == TransportKind::Zenoh) s.ip_address = d.address;
  s.device_type = d.device_type >= 4 ? 0 : d.device_type;
  s.kind = d.kind;
  s.handedness = resolve_handedness(d.handedness, s.device_type, s.serial_number);
  return s;
}

std::vector<ScannedDevice> to_scanned_devices(const std::vector<DiscoveredDevice>& list) {
  std::vector<ScannedDevice> out;
  out.reserve(list.size());
  for (const auto& d : list) out.push_back(to_scanned_device(d));
  return out;
}

std::uint8_t handedness_from_sn(std::uint8_t device_type, std::string_view serial) {
  if (serial.size() < 4) return 2;
  switch (serial[3]) {
    case 'J': return 0;
    case 'K': return 1;
    case 'E': return device_type == 1 ? 0 : 2;
    case 'F': return device_type == 1 ? 1 : 2;
    default: return 2;
  }
}

std::uint8_t resolve_handedness(std::uint8_t handedness, std::uint8_t device_type, std::string_view serial) {
  return handedness != 2 ? handedness : handedness_from_sn(device_type, serial);
}

std::string_view handedness_text(std::uint8_t h) noexcept {
  return h == 0 ? "left" : h == 1 ? "right" : "";
}

std::string sanitize_key_segment(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

}  // namespace tovi_client::discovery
