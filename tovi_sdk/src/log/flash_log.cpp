/*
 * Decodes two kinds of flash log reply from raw bytes, checking lengths before fields are read.
 * The head reply is also compared with the request it answers; the chunk reply hands its echo to
 * the caller to compare.
 */
#include "tovi_sdk/log/flash_log.hpp"

namespace tovi_sdk::log::flash_log {

using tovi_core::make_err;

namespace {
// Reads n bytes, low byte first: 34 12 gives 0x1234. The caller ensures that at + n is within the
// span and n is at most 8.
std::uint64_t le(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}
}  // namespace

std::string_view reply_error_text(ReplyError e) {
  return e == ReplyError::EchoMismatch ? "flash_log reply echo does not match the request"
                                       : "malformed flash_log reply";
}

tovi_core::Result<ChunkReply, ReplyError> parse_flash_log_chunk_reply(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return make_err(ReplyError::Malformed);
  const std::uint8_t s = bytes[0];
  ChunkReply r;
  // A leading 0 carries no echo: everything after it is payload, and the status is given as 1.
  if (s == 0) {
    r.status = 1;
    r.payload = bytes.subspan(1);
    return r;
  }
  if (bytes.size() < 11) {
    // Below the full 11-byte header, only a lone status byte other than 1 is accepted.
    if (bytes.size() == 1 && s != 1) {
      r.status = s;
      return r;
    }
    return make_err(ReplyError::Malformed);
  }
  r.status = s;
  r.echo = ChunkEcho{le(bytes, 1, 8), static_cast<std::uint16_t>(le(bytes, 9, 2))};
  r.payload = bytes.subspan(11);
  return r;
}

tovi_core::Result<HeadReply, ReplyError> parse_flash_log_head_reply(std::span<const std::uint8_t> bytes,
                                                                   const HeadRequest& request) {
  if (request.max_len == 0 || request.max_len > 1024) return make_err(ReplyError::Malformed);
  if (bytes.size() < 13 || bytes[0] != 2) return make_err(ReplyError::Malformed);
  // Compared before the kind is checked, so a reply to another request gives EchoMismatch even if
  // its kind is invalid.
  if (le(bytes, 2, 4) != request.a || le(bytes, 6, 4) != request.b || le(bytes, 10, 2) != request.max_len) {
    return make_err(ReplyError::EchoMismatch);
  }
  HeadReply r;
  r.kind = bytes[1];
  const std::uint8_t flag = bytes[12];
  r.payload = bytes.subspan(13);
  if (r.kind > 4) return make_err(ReplyError::Malformed);
  if (r.kind == 0) {
    // Kind 0 carries data. An empty payload is accepted only with the last flag set; the other
    // kinds must have no payload and a zero flag.
    if (flag > 1 || r.payload.size() > request.max_len || (r.payload.empty() && flag != 1)) {
      return make_err(ReplyError::Malformed);
    }
    r.last = flag == 1;
    return r;
  }
  if (!r.payload.empty() || flag != 0) return make_err(ReplyError::Malformed);
  return r;
}

}  // namespace tovi_sdk::log::flash_log
