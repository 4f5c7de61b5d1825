#pragma once
// The link frame: an 18-byte header, a payload of at most 1480 bytes and a
// CRC-16 trailer, all little-endian. Pure, allocation-free code.
//
//   LinkFrame<> f; f.header = {...}; f.set_payload(bytes);
//   std::array<uint8_t, kMaxFrameLen> buf; auto n = write_link_frame(f, buf);
//   auto parsed = parse_link_frame(received);   // header + payload, CRC checked

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <span>
#include <string_view>

#include "tovi_core/result.hpp"

namespace tovi_core::link {

inline constexpr std::uint8_t kLinkMagic = 0x57;
inline constexpr std::uint8_t kLinkVersion = 0x10;
inline constexpr std::size_t kHeaderLen = 18;
inline constexpr std::size_t kCrcLen = 2;
inline constexpr std::size_t kMaxPayloadLen = 1480;
inline constexpr std::size_t kMaxFrameLen = kHeaderLen + kMaxPayloadLen + kCrcLen;  // 1500
// Payload capacity of a frame buffer in general, and of the stream-control
// requests (SUB, PUB, CANCEL_REQ).
inline constexpr std::size_t kFramePayloadCapacity = 1500;
inline constexpr std::size_t kControlPayloadCapacity = 64;

enum class CodecError : std::uint8_t {
  BufferTooSmall = 0,
  InsufficientData = 1,
  InvalidMagic = 2,
  UnsupportedVersion = 3,
  ChecksumError = 4,
  PayloadTooLarge = 5,
  SerializeError = 6,
  DeserializeError = 7,
};

// Display text ("Buffer too small", ...).
std::string_view to_string(CodecError e) noexcept;
// Debug form: the kind's name ("BufferTooSmall", ...).
std::string_view debug_name(CodecError e) noexcept;
std::ostream& operator<<(std::ostream& os, CodecError e);

struct LinkFrameHeader {
  std::uint8_t magic = kLinkMagic;
  std::uint8_t version = kLinkVersion;
  std::uint8_t msg_type = 0;
  std::uint8_t flags = 0;
  std::uint32_t session_id = 0;
  std::uint32_t seq = 0;
  std::uint8_t reserved0 = 0;
  std::uint8_t reserved1 = 0;
  std::uint16_t node_id = 0;
  std::uint16_t payload_len = 0;

  friend bool operator==(const LinkFrameHeader&, const LinkFrameHeader&) = default;
};

// Writes the header into out[0..18); returns 18. Nothing is written when out is short.
Result<std::size_t, CodecError> encode_link_header(const LinkFrameHeader& h, std::span<std::uint8_t> out) noexcept;
// Reads the first 18 bytes: length, then magic, then version are checked.
Result<LinkFrameHeader, CodecError> decode_link_header(std::span<const std::uint8_t> in) noexcept;

// CRC-16/IBM-3740 over the frame with its own two trailing CRC bytes taken as
// zero; 0 for inputs shorter than 2 bytes.
std::uint16_t link_crc16(std::span<const std::uint8_t> frame) noexcept;
// Plain CRC-16/IBM-3740 of a byte run, continuing from crc (0xFFFF to start).
std::uint16_t crc16_ibm3740(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0xFFFF) noexcept;
bool verify_link_crc(std::span<const std::uint8_t> frame, std::uint16_t expected) noexcept;

// A frame under assembly or received: its header and a fixed-capacity payload.
template <std::size_t Capacity = kFramePayloadCapacity>
struct LinkFrame {
  LinkFrameHeader header;
  std::array<std::uint8_t, Capacity> buffer{};

  std::span<const std::uint8_t> payload() const noexcept { return {buffer.data(), header.payload_len}; }

  // Replaces the payload; more bytes than the capacity gives PayloadTooLarge.
  Result<void, CodecError> set_payload(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() > Capacity || bytes.size() > 0xFFFF) return Err<CodecError>{CodecError::PayloadTooLarge};
    if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
    header.payload_len = static_cast<std::uint16_t>(bytes.size());
    return {};
  }
  // Appends to the payload with the same capacity rule.
  Result<void, CodecError> append_payload(std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t len = header.payload_len;
    if (bytes.size() > Capacity - len) return Err<CodecError>{CodecError::PayloadTooLarge};
    if (!bytes.empty()) std::memcpy(buffer.data() + len, bytes.data(), bytes.size());
    header.payload_len = static_cast<std::uint16_t>(len + bytes.size());
    return {};
  }
};

using ControlFrame = LinkFrame<kControlPayloadCapacity>;

// Assembles header + payload + CRC into out; returns the frame length (payload + 20).
Result<std::size_t, CodecError> write_link_frame(const LinkFrameHeader& header, std::span<const std::uint8_t> payload,
                                                 std::span<std::uint8_t> out) noexcept;
template <std::size_t C>
Result<std::size_t, CodecError> write_link_frame(const LinkFrame<C>& f, std::span<std::uint8_t> out) noexcept {
  return write_link_frame(f.header, f.payload(), out);
}

// A checked received frame: the header and a view of its payload inside the
// input bytes (valid as long as they are).
struct ParsedFrame {
  LinkFrameHeader header;
  std::span<const std::uint8_t> payload;
};

// Checks a received frame: header, length, payload limit, CRC, in that order.
// Bytes after the frame are ignored.
Result<ParsedFrame, CodecError> parse_link_frame(std::span<const std::uint8_t> in) noexcept;
// The same, copying the payload into a frame with a 1500-byte buffer.
Result<LinkFrame<>, CodecError> parse_link_frame_owned(std::span<const std::uint8_t> in) noexcept;

}  // namespace tovi_core::link
