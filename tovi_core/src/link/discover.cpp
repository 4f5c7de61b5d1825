/*
 * Converts between the bytes of a discover reply and its struct, and formats the address that a
 * reply carries. The decoder moves one cursor, pos, through the payload: a fixed 3-byte head, then
 * varints and byte arrays in wire order, then an optional last byte. The encoder writes the body
 * alone in that same order, so the two have to change together.
 */
#include "tovi_core/link/discover.hpp"

#include <fmt/format.h>

namespace tovi_core::link {

namespace {

// Takes seven bits per byte, low group first: AC 02 gives 0x2C + (2 << 7) = 300. It fails on a
// third byte that still has its top bit set and on values above 0xFFFF, and pos may have moved by
// then.
bool read_u16_varint(std::span<const std::uint8_t> in, std::size_t& pos, std::uint16_t& out) noexcept {
  std::uint32_t v = 0;
  for (int i = 0; i < 3; ++i) {
    if (pos >= in.size()) return false;
    const std::uint8_t b = in[pos++];
    v |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      if (v > 0xFFFF) return false;
      out = static_cast<std::uint16_t>(v);
      return true;
    }
  }
  return false;
}

template <std::size_t N>
bool read_array(std::span<const std::uint8_t> in, std::size_t& pos, std::array<std::uint8_t, N>& out) noexcept {
  // pos must not exceed in.size(), or this unsigned difference would wrap.
  if (in.size() - pos < N) return false;
  for (std::size_t i = 0; i < N; ++i) out[i] = in[pos + i];
  pos += N;
  return true;
}

std::size_t put_u16_varint(std::uint16_t v, std::uint8_t* p) noexcept {
  std::size_t n = 0;
  while (v >= 0x80) {
    p[n++] = static_cast<std::uint8_t>(v | 0x80);
    v = static_cast<std::uint16_t>(v >> 7);
  }
  p[n++] = static_cast<std::uint8_t>(v);
  return n;
}

}  // namespace

Result<DiscoverReply, CodecError> decode_discover_reply(std::span<const std::uint8_t> payload) noexcept {
  if (payload.size() < 3) return make_err(CodecError::DeserializeError);
  DiscoverReply r;
  r.status_code = static_cast<std::uint16_t>(payload[0] | (payload[1] << 8));
  r.head_u8 = payload[2];
  std::size_t pos = 3;
  if (!read_u16_varint(payload, pos, r.body.device_type) || !read_array(payload, pos, r.body.firmware_version) ||
      !read_u16_varint(payload, pos, r.body.port) || !read_array(payload, pos, r.body.serial_number) ||
      !read_array(payload, pos, r.body.ip_address)) {
    return make_err(CodecError::DeserializeError);
  }
  // The trailing byte is optional, and bytes after it are ignored.
  if (pos < payload.size()) r.hand = payload[pos];
  return r;
}

std::size_t encode_discover_reply_body(const DiscoverReplyBody& b, std::span<std::uint8_t> out) noexcept {
  // A 16-bit varint takes at most 3 bytes. The copies below are unchecked, so this sum must grow
  // with the body's arrays.
  std::uint8_t tmp[3 + 3 + 3 + 16 + 4];
  std::size_t n = put_u16_varint(b.device_type, tmp);
  for (auto v : b.firmware_version) tmp[n++] = v;
  n += put_u16_varint(b.port, tmp + n);
  for (auto v : b.serial_number) tmp[n++] = v;
  for (auto v : b.ip_address) tmp[n++] = v;
  // Nothing has reached out yet, so a short buffer is left untouched. 0 cannot be a real length,
  // as the two varints alone take 2 bytes.
  if (out.size() < n) return 0;
  for (std::size_t i = 0; i < n; ++i) out[i] = tmp[i];
  return n;
}

std::optional<std::string> format_device_address(const DiscoverReply& r) {
  if (r.body.port == 0) return std::nullopt;
  const auto& ip = r.body.ip_address;
  return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], r.body.port);
}

}  // namespace tovi_core::link
