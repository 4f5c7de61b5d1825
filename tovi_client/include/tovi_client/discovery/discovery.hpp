#pragma once
// Finding devices: DISCOVER on USB serial ports (VID 0x0483 / PID 0x5700) and as a UDP broadcast
// from each non-loopback IPv4 interface, merged and de-duplicated into DiscoveredDevice records.
//
//   auto found = discovery::scan();                       // never fails; a failing leg adds nothing
//   discovery::DiscoverySettings s;  s.broadcast_address = "10.1.2.255";  discovery::scan(s);
//
// The broadcast destination, port and answer windows are settings, and the port and interface
// listings have test seams, so tests can aim the scan at devices they run themselves.
//
// A UDP reply's device address is the address its body names (a device with several addresses
// names the one to use; a debug line records one that differs from the sender's), or the sender's
// address when the body names none (port 0). Discovery only reports it: a connection goes where
// the record says, so a reply can name a third host.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tovi_client/error.hpp"
#include "tovi_client/records/device.hpp"
#include "tovi_client/records/discovery.hpp"

namespace tovi_client::discovery {

inline constexpr std::uint16_t kUsbVendorId = 0x0483;
inline constexpr std::uint16_t kUsbProductId = 0x5700;
inline constexpr std::uint16_t kDiscoveryPort = 50000;
// Replies read in one broadcast window; a flood beyond it is ignored (bounds a scan's memory and time).
inline constexpr std::size_t kMaxRepliesPerWindow = 4096;

struct SerialPortInfo {
  std::string name;
  bool usb = false;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> serial_number;
};

struct LocalInterface {
  std::string name;
  std::string address;  // dotted IPv4
};

struct DiscoverySettings {
  std::string broadcast_address = "255.255.255.255";
  std::uint16_t port = kDiscoveryPort;
  std::chrono::milliseconds udp_window{400};
  std::chrono::milliseconds usb_window{500};
  bool usb = true;
  bool udp = true;
  bool zenoh = true;  // the liveliness scan on the shared Zenoh session
  // Seams: the serial ports and the local interfaces to use (default: the system's).
  std::function<std::optional<std::vector<SerialPortInfo>>()> list_serial_ports;
  std::function<std::optional<std::vector<LocalInterface>>()> list_interfaces;
};

// The system's serial ports with their USB ids (sysfs); none when listing fails.
std::optional<std::vector<SerialPortInfo>> system_serial_ports();
// The system's non-loopback IPv4 interface addresses; none when listing fails.
std::optional<std::vector<LocalInterface>> system_interfaces();

std::optional<std::vector<std::uint8_t>> build_discover_frame(std::uint16_t reply_port);

struct DiscoverReplyInfo {
  std::string serial_number;
  std::optional<std::string> address;  // "a.b.c.d:port" from the body, none when its port is 0
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  std::uint16_t device_type = 0;
  std::uint8_t handedness = 2;
  std::array<std::uint8_t, 3> firmware{};
};
std::optional<DiscoverReplyInfo> parse_discover_frame(std::span<const std::uint8_t> bytes);

struct Datagram {
  std::vector<std::uint8_t> bytes;
  std::string source;  // "a.b.c.d:port"
};
tovi_core::Result<std::vector<Datagram>, TransportError> udp_broadcast_exchange(const std::string& local_ip,
                                                                                const std::string& destination_ip,
                                                                                std::uint16_t port,
                                                                                std::chrono::milliseconds timeout);

std::vector<DiscoveredDevice> usb_scan(const DiscoverySettings& settings = {});
std::vector<DiscoveredDevice> udp_broadcast_scan(const DiscoverySettings& settings = {});
std::vector<DiscoveredDevice> scan(const DiscoverySettings& settings = {});

std::vector<DiscoveredDevice> dedupe_discovered(const std::vector<DiscoveredDevice>& list);
bool same_subnet(const std::string& a, const std::string& b);
// The device address of a reply heard from `source` (see above).
std::string reply_device_address(const DiscoverReplyInfo& reply, const std::string& source);

}  // namespace tovi_client::discovery
