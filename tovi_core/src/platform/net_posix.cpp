#include "tovi_core/platform/net.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

namespace tovi_core::platform {

namespace {
Ipv4Addr from_sockaddr(const struct sockaddr* sa) {
  Ipv4Addr a;
  if (sa != nullptr && sa->sa_family == AF_INET) {
    struct sockaddr_in in {};
    std::memcpy(&in, sa, sizeof in);
    std::memcpy(a.octets.data(), &in.sin_addr.s_addr, 4);  // network order = octet order
  }
  return a;
}
}  // namespace

std::string Ipv4Addr::to_string() const {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

bool InterfaceAddress::is_up() const { return (flags & IFF_UP) != 0; }
bool InterfaceAddress::is_running() const { return (flags & IFF_RUNNING) != 0; }
bool InterfaceAddress::is_loopback() const { return (flags & IFF_LOOPBACK) != 0; }
bool InterfaceAddress::supports_broadcast() const { return (flags & IFF_BROADCAST) != 0; }
bool InterfaceAddress::supports_multicast() const { return (flags & IFF_MULTICAST) != 0; }

Result<std::vector<InterfaceAddress>, IoError> ipv4_interfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return make_err(IoError::last_os_error());
  std::vector<InterfaceAddress> out;
  for (auto* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress a;
    a.name = ifa->ifa_name != nullptr ? ifa->ifa_name : "";
    a.flags = ifa->ifa_flags;
    a.address = from_sockaddr(ifa->ifa_addr);
    a.netmask = from_sockaddr(ifa->ifa_netmask);
    if ((ifa->ifa_flags & IFF_BROADCAST) != 0 && ifa->ifa_broadaddr != nullptr &&
        ifa->ifa_broadaddr->sa_family == AF_INET) {
      a.broadcast = from_sockaddr(ifa->ifa_broadaddr);
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tovi_core::platform
