#pragma once
// Link message type codes, the fixed-layout heads of replies and requests, the
// fragment count of long stream payloads and the device status codes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>

#include "tovi_core/link/frame.hpp"

namespace tovi_core::link {

namespace msg {
inline constexpr std::uint8_t DISCOVER = 0x00;
inline constexpr std::uint8_t DISCOVER_RESP = 0x01;
inline constexpr std::uint8_t HELLO = 0x02;
inline constexpr std::uint8_t HELLO_RESP = 0x03;
inline constexpr std::uint8_t HEARTBEAT = 0x04;
inline constexpr std::uint8_t HEARTBEAT_RESP = 0x05;
inline constexpr std::uint8_t DISCONNECT_REQ = 0x06;
inline constexpr std::uint8_t DISCONNECT_RESP = 0x07;
inline constexpr std::uint8_t NODE_TYPES_REQ = 0x08;
inline constexpr std::uint8_t NODE_TYPES_RESP = 0x09;
inline constexpr std::uint8_t NODE_LIST_REQ = 0x0A;
inline constexpr std::uint8_t NODE_LIST_RESP = 0x0B;
inline constexpr std::uint8_t TIME_SYNC_REQ = 0x0C;
inline constexpr std::uint8_t TIME_SYNC_RESP = 0x0D;
inline constexpr std::uint8_t TIME_APPLY_REQ = 0x0E;
inline constexpr std::uint8_t TIME_APPLY_RESP = 0x0F;
inline constexpr std::uint8_t GET_REQ = 0x20;
inline constexpr std::uint8_t GET_RESP = 0x21;
inline constexpr std::uint8_t SET_REQ = 0x22;
inline constexpr std::uint8_t SET_RESP = 0x23;
inline constexpr std::uint8_t PUB = 0x30;
inline constexpr std::uint8_t PUB_RESP = 0x31;
inline constexpr std::uint8_t SUB = 0x32;
inline constexpr std::uint8_t SUB_RESP = 0x33;
inline constexpr std::uint8_t CANCEL_REQ = 0x34;
inline constexpr std::uint8_t CANCEL_RESP = 0x35;
inline constexpr std::uint8_t STREAM_DATA = 0x50;
inline constexpr std::uint8_t FRAGMENTED_STREAM_DATA = 0x51;
}  // namespace msg

// True for the reply codes that the message actor matches to pending requests.
bool is_reply_msg_type(std::uint8_t msg_type) noexcept;

enum class StatusCode : std::uint16_t {
  Success = 0,
  InternalError = 1,
  InvalidArgument = 2,
  ResourceNotFound = 3,
  AccessDenied = 4,
  Timeout = 5,
  UnsupportedVersion = 6,
  SessionExpired = 7,
  BufferOverflow = 8,
  StreamNotFound = 9,
  RateLimitExceeded = 10,
  SessionLimitExceeded = 11,
  DeviceBusy = 12,
  SerializeFailed = 13,
  DeserializeFailed = 14,
  ChecksumError = 15,
  InvalidMagic = 16,
  SessionNotFound = 17,
  InvalidSession = 18,
  SessionAlreadyExists = 19,
  TooManyStreams = 20,
  NodeOffline = 21,
  StorageError = 22,
};

// Values 0..22 map to their code; every other value is InternalError.
StatusCode status_code_from_u16(std::uint16_t v) noexcept;
std::string_view to_string(StatusCode s) noexcept;   // display text ("Storage error")
std::string_view debug_name(StatusCode s) noexcept;  // name ("StorageError")
std::ostream& operator<<(std::ostream& os, StatusCode s);

struct ReplyHeader {
  std::uint16_t status_code = 0;
  std::uint8_t head_u8 = 0;
  friend bool operator==(const ReplyHeader&, const ReplyHeader&) = default;
};

struct GetReplyHeader {
  std::uint16_t status_code = 0;
  std::uint8_t head_u8 = 0;
  std::uint16_t head_u16 = 0;
  std::span<const std::uint8_t> value;  // payload bytes from offset 5
};

struct SetRequestHeader {
  std::uint16_t resource_id = 0;
};

struct StreamDataHead {
  std::uint16_t stream_id = 0;
  std::uint64_t timestamp = 0;
};

inline constexpr std::size_t kReplyHeaderLen = 3;
inline constexpr std::size_t kGetReplyHeaderLen = 5;
inline constexpr std::size_t kSetRequestHeaderLen = 5;
inline constexpr std::size_t kStreamDataHeadLen = 10;
inline constexpr std::size_t kSetRequestBuilderCapacity = 2048;
inline constexpr std::size_t kSingleFrameStreamLimit = 1400;
inline constexpr std::size_t kStreamFragmentSize = 1024;
inline constexpr std::size_t kMaxStreamFragments = 64;

std::optional<ReplyHeader> decode_reply_header(std::span<const std::uint8_t> payload) noexcept;
Result<ReplyHeader, CodecError> decode_reply_header_checked(std::span<const std::uint8_t> payload) noexcept;
inline bool is_status_success(const ReplyHeader& h) noexcept { return h.status_code == 0; }
inline bool is_status_success(const GetReplyHeader& h) noexcept { return h.status_code == 0; }
std::optional<GetReplyHeader> decode_get_reply_header(std::span<const std::uint8_t> payload) noexcept;

// Write the 5 or 10 head bytes; the buffer is at least that long (else BufferTooSmall).
Result<std::size_t, CodecError> encode_set_request_header(const SetRequestHeader& h, std::span<std::uint8_t> out) noexcept;
Result<std::size_t, CodecError> encode_stream_data_header(const StreamDataHead& h, std::span<std::uint8_t> out) noexcept;

// Number of fragments of a payload: 1 for an empty one, else ceil(total / size).
// The fragment size must not be 0 (0 is treated as 1 rather than dividing by zero).
std::size_t fragment_count(std::size_t total_len, std::size_t fragment_size) noexcept;

}  // namespace tovi_core::link
