#pragma once
// IPv4 interface addresses (getifaddrs), for per-interface discovery broadcasts.
//
//   for (auto& a : platform::ipv4_interfaces().value())
//     if (a.is_up() && a.broadcast && !a.is_loopback()) ... a.broadcast->to_string() ...
//
// One entry per IPv4 address (an interface with two addresses gives two entries), in the
// order the system lists them. `flags` holds the raw IFF_* bits.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovi_core/platform/io_error.hpp"
#include "tovi_core/result.hpp"

namespace tovi_core::platform {

struct Ipv4Addr {
  std::array<std::uint8_t, 4> octets{};
  std::string to_string() const;  // dotted quad
  std::uint32_t to_u32() const {  // 127.0.0.1 -> 0x7F000001
    return (std::uint32_t(octets[0]) << 24) | (std::uint32_t(octets[1]) << 16) | (std::uint32_t(octets[2]) << 8) |
           std::uint32_t(octets[3]);
  }
  friend bool operator==(const Ipv4Addr&, const Ipv4Addr&) = default;
};

struct InterfaceAddress {
  std::string name;
  Ipv4Addr address;
  Ipv4Addr netmask;
  std::optional<Ipv4Addr> broadcast;  // only on broadcast-capable interfaces
  unsigned flags = 0;

  bool is_up() const;
  bool is_running() const;
  bool is_loopback() const;
  bool supports_broadcast() const;
  bool supports_multicast() const;
};

Result<std::vector<InterfaceAddress>, IoError> ipv4_interfaces();

}  // namespace tovi_core::platform
