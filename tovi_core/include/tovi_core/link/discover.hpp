#pragma once
// The DISCOVER reply: reply head, postcard body (device type, firmware version, port, serial
// number, IPv4 address) and an optional trailing hand byte.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tovi_core/link/frame.hpp"
#include "tovi_core/result.hpp"

namespace tovi_core::link {

struct DiscoverReplyBody {
  std::uint16_t device_type = 0;
  std::array<std::uint8_t, 3> firmware_version{};
  std::uint16_t port = 0;
  std::array<std::uint8_t, 16> serial_number{};
  std::array<std::uint8_t, 4> ip_address{};
  friend bool operator==(const DiscoverReplyBody&, const DiscoverReplyBody&) = default;
};

struct DiscoverReply {
  std::optional<std::uint8_t> hand;
  std::uint16_t status_code = 0;
  std::uint8_t head_u8 = 0;
  DiscoverReplyBody body;
};

// DeserializeError for a payload under 3 bytes or a body that does not decode.
Result<DiscoverReply, CodecError> decode_discover_reply(std::span<const std::uint8_t> payload) noexcept;
// Appends the postcard encoding of a body (the simulator's side of the exchange).
std::size_t encode_discover_reply_body(const DiscoverReplyBody& body, std::span<std::uint8_t> out) noexcept;
// "a.b.c.d:port"; none when the port is 0.
std::optional<std::string> format_device_address(const DiscoverReply& reply);

}  // namespace tovi_core::link
