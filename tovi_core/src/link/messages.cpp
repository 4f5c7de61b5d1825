/*
 * Decodes and encodes the small fixed headers at the start of message payloads and maps status
 * numbers to codes and texts. Fields wider than a byte are little-endian. Each decoder and encoder
 * checks the length once, then works at fixed offsets, so a layout change must also change the
 * matching length constant. Status lookups go through one table indexed by the numeric code.
 */
#include "tovi_core/link/messages.hpp"

namespace tovi_core::link {

// An explicit list, not a test for odd numbers: 0x11 and 0x25 are odd but not replies. A new reply
// type has to be added here.
bool is_reply_msg_type(std::uint8_t t) noexcept {
  switch (t) {
    case 0x01: case 0x03: case 0x05: case 0x07: case 0x09: case 0x0B: case 0x0D: case 0x0F:
    case 0x21: case 0x23: case 0x31: case 0x33: case 0x35:
      return true;
    default:
      return false;
  }
}

namespace {
struct StatusText {
  std::string_view name;
  std::string_view text;
};
// The row number is the status value, so rows must keep the order of StatusCode. Row 1 doubles as
// the fallback for unknown values.
constexpr StatusText kStatusTexts[] = {
    {"Success", "Success"},
    {"InternalError", "Internal error"},
    {"InvalidArgument", "Invalid argument"},
    {"ResourceNotFound", "Resource not found"},
    {"AccessDenied", "Access denied"},
    {"Timeout", "Timeout"},
    {"UnsupportedVersion", "Unsupported version"},
    {"SessionExpired", "Session expired"},
    {"BufferOverflow", "Buffer overflow"},
    {"StreamNotFound", "Stream not found"},
    {"RateLimitExceeded", "Rate limit exceeded"},
    {"SessionLimitExceeded", "Session limit exceeded"},
    {"DeviceBusy", "Device busy"},
    {"SerializeFailed", "Serialization failed"},
    {"DeserializeFailed", "Deserialization failed"},
    {"ChecksumError", "Checksum error"},
    {"InvalidMagic", "Invalid magic number"},
    {"SessionNotFound", "Session not found"},
    {"InvalidSession", "Invalid session"},
    {"SessionAlreadyExists", "Session already exists"},
    {"TooManyStreams", "Too many streams"},
    {"NodeOffline", "Node offline"},
    {"StorageError", "Storage error"},
};
constexpr std::size_t kStatusCount = sizeof(kStatusTexts) / sizeof(kStatusTexts[0]);
// Catches a row added or removed, but not two rows swapped.
static_assert(kStatusCount == 23);

inline std::uint16_t get_u16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
}  // namespace

// Values past the table become InternalError: 22 is kept as it is, 23 is replaced.
StatusCode status_code_from_u16(std::uint16_t v) noexcept {
  return v < kStatusCount ? static_cast<StatusCode>(v) : StatusCode::InternalError;
}

std::string_view to_string(StatusCode s) noexcept {
  auto v = static_cast<std::size_t>(s);
  return v < kStatusCount ? kStatusTexts[v].text : kStatusTexts[1].text;
}

std::string_view debug_name(StatusCode s) noexcept {
  auto v = static_cast<std::size_t>(s);
  return v < kStatusCount ? kStatusTexts[v].name : kStatusTexts[1].name;
}

std::ostream& operator<<(std::ostream& os, StatusCode s) { return os << to_string(s); }

// Bytes 0 and 1 are the status, low byte first, and byte 2 follows. Longer input is accepted and
// the rest ignored.
std::optional<ReplyHeader> decode_reply_header(std::span<const std::uint8_t> p) noexcept {
  if (p.size() < kReplyHeaderLen) return std::nullopt;
  return ReplyHeader{get_u16(p.data()), p[2]};
}

Result<ReplyHeader, CodecError> decode_reply_header_checked(std::span<const std::uint8_t> p) noexcept {
  auto h = decode_reply_header(p);
  if (!h) return Err<CodecError>{CodecError::DeserializeError};
  return *h;
}

std::optional<GetReplyHeader> decode_get_reply_header(std::span<const std::uint8_t> p) noexcept {
  if (p.size() < kGetReplyHeaderLen) return std::nullopt;
  // The last member is a view of what follows the header, empty if nothing does, and it depends on
  // p's memory.
  return GetReplyHeader{get_u16(p.data()), p[2], get_u16(p.data() + 3), p.subspan(kGetReplyHeaderLen)};
}

Result<std::size_t, CodecError> encode_set_request_header(const SetRequestHeader& h, std::span<std::uint8_t> out) noexcept {
  if (out.size() < kSetRequestHeaderLen) return Err<CodecError>{CodecError::BufferTooSmall};
  // The first three bytes are constant; resource_id is what h contributes, so 0x1234 goes out as
  // 34 12.
  out[0] = 1;
  out[1] = 0;
  out[2] = 0;
  out[3] = static_cast<std::uint8_t>(h.resource_id);
  out[4] = static_cast<std::uint8_t>(h.resource_id >> 8);
  return kSetRequestHeaderLen;
}

Result<std::size_t, CodecError> encode_stream_data_header(const StreamDataHead& h, std::span<std::uint8_t> out) noexcept {
  if (out.size() < kStreamDataHeadLen) return Err<CodecError>{CodecError::BufferTooSmall};
  out[0] = static_cast<std::uint8_t>(h.stream_id);
  out[1] = static_cast<std::uint8_t>(h.stream_id >> 8);
  // The 64-bit timestamp fills bytes 2 to 9, low byte first, right after the 16-bit stream id.
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(h.timestamp >> (8 * i));
  return kStreamDataHeadLen;
}

// Rounds up: 10 bytes in fragments of 4 give 2 + 1 = 3. Empty data still counts as one fragment,
// and a zero size is taken as 1 to avoid dividing by zero. Using the remainder avoids the overflow
// that adding fragment_size - 1 could cause.
std::size_t fragment_count(std::size_t total_len, std::size_t fragment_size) noexcept {
  if (fragment_size == 0) fragment_size = 1;
  if (total_len == 0) return 1;
  return total_len / fragment_size + (total_len % fragment_size != 0 ? 1 : 0);
}

}  // namespace tovi_core::link
