#include "tovi_client/records/device.hpp"

#include <fmt/format.h>

#include "tovi_core/text.hpp"

namespace tovi_client {

std::string discover_serial_text(const tovi_core::link::DiscoverReplyBody& body) {
  std::string s = tovi_core::text::from_utf8_lossy(std::span<const std::uint8_t>(body.serial_number));
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

DeviceInfo device_info_from_reply(const tovi_core::link::DiscoverReply& reply, std::uint8_t handedness_hint) {
  DeviceInfo info;
  const auto& b = reply.body;
  info.serial_number = discover_serial_text(b);
  info.firmware_version = fmt::format("{}.{}.{}", b.firmware_version[0], b.firmware_version[1], b.firmware_version[2]);
  const auto& ip = b.ip_address;
  if (ip[0] || ip[1] || ip[2] || ip[3]) info.ip_address = fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
  info.device_type = b.device_type;
  info.port = b.port;
  if (reply.hand == 1) info.handedness = 0;
  else if (reply.hand == 2) info.handedness = 1;
  else info.handedness = handedness_hint;
  return info;
}

}  // namespace tovi_client
