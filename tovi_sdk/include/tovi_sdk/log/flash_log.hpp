#pragma once
// Form checks of the replies a second-generation hand sends while its flash
// log is exported. The export gives the statuses and kinds their meaning;
// these parsers only take the bytes apart and never read past the reply.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tovi_core/result.hpp"

namespace tovi_sdk::log::flash_log {

struct ChunkEcho {
  std::uint64_t offset = 0;
  std::uint16_t length = 0;
  friend bool operator==(const ChunkEcho&, const ChunkEcho&) = default;
};

struct ChunkReply {
  std::uint8_t status = 0;
  std::optional<ChunkEcho> echo;
  std::span<const std::uint8_t> payload;  // a view into the reply
};

enum class ReplyError {
  Malformed,     // the reply's form is wrong
  EchoMismatch,  // a well-formed head reply for another request
};
std::string_view reply_error_text(ReplyError e);

// Empty: malformed. [0, payload...]: status 1 without echo (older firmware).
// [s] alone with s not 0 or 1: status s, empty payload. Otherwise at least 11
// bytes: status, u64 and u16 echo (little-endian), payload.
tovi_core::Result<ChunkReply, ReplyError> parse_flash_log_chunk_reply(std::span<const std::uint8_t> bytes);

struct HeadRequest {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint16_t max_len = 0;  // 1..1024
};

struct HeadReply {
  std::uint8_t kind = 0;  // 0 data, 1..4 as the export defines them
  bool last = false;      // kind 0: the final data reply
  std::span<const std::uint8_t> payload;
};

// [2, kind, a u32, b u32, max_len u16, flag, payload...] (little-endian). The
// echo must match the request; kind 0 carries data (flag 1 marks the last
// reply, which may be empty), kinds 1 to 4 carry nothing.
tovi_core::Result<HeadReply, ReplyError> parse_flash_log_head_reply(std::span<const std::uint8_t> bytes,
                                                                   const HeadRequest& request);

}  // namespace tovi_sdk::log::flash_log
