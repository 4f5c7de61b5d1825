// The parts of the network layer that are the same on every system.
#include "tovi_core/platform/net.hpp"

#include <fmt/format.h>

namespace tovi_core::platform {

std::string Ipv4Addr::to_string() const {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::string UdpSocket::Endpoint::to_string() const { return fmt::format("{}:{}", address.to_string(), port); }

}  // namespace tovi_core::platform
