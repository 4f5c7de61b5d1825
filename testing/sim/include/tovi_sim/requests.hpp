#pragma once
// The simulator's own reading of the request bodies it serves, byte by byte from the postcard
// wire form (one byte per u8, LEB128 varints with their length limits, zigzag for signed), so
// that a fault in the client's codec shows up as a disagreement instead of hiding on both sides.
//
//   auto body = decode_request(msg::SUB, frame.payload);            // RequestBody or none
//   std::get<tovi_client::message::StreamReqBody>(*body).resource_id;
//
// None for a body that ends early or holds a malformed varint, and for a message type that has
// none of these bodies (SET_REQ, stream frames, replies). Bytes after the body are ignored.

#include <cstdint>
#include <optional>
#include <span>

#include "tovi_client/message/wire.hpp"

namespace tovi_sim {

std::optional<tovi_client::message::RequestBody> decode_request(std::uint8_t msg_type,
                                                                std::span<const std::uint8_t> payload);

}  // namespace tovi_sim
