#include "tovi_sim/requests.hpp"

#include "tovi_core/link/messages.hpp"

namespace tovi_sim {

namespace msg = tovi_core::link::msg;
namespace wire = tovi_client::message;

namespace {

// A cursor over a body; any shortfall or malformed varint clears ok and reads as 0 from then on.
class BodyReader {
 public:
  explicit BodyReader(std::span<const std::uint8_t> in) : in_(in) {}

  std::uint8_t u8() {
    if (!ok_ || pos_ >= in_.size()) return fail();
    return in_[pos_++];
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(varint(16)); }
  std::uint64_t u64() { return varint(64); }
  std::int64_t i64() {
    const std::uint64_t z = varint(64);
    return static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
  }
  bool ok() const { return ok_; }

 private:
  // LEB128 of a `bits`-wide unsigned value: at most ceil(bits / 7) bytes, and the last of them may
  // carry only the bits that remain.
  std::uint64_t varint(int bits) {
    const int max_bytes = (bits + 6) / 7;
    const int last_bits = bits - 7 * (max_bytes - 1);
    std::uint64_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (!ok_ || pos_ >= in_.size()) return fail();
      const std::uint8_t b = in_[pos_++];
      if (i == max_bytes - 1 && (b & 0x80 || b >> last_bits != 0)) return fail();
      v |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if (!(b & 0x80)) return v;
    }
    return fail();
  }
  std::uint8_t fail() {
    ok_ = false;
    return 0;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The body if every field was there, none otherwise.
std::optional<wire::RequestBody> read(const BodyReader& r, wire::RequestBody body) {
  if (!r.ok()) return std::nullopt;
  return body;
}

}  // namespace

// Fields are read in the order written (a braced initializer evaluates its elements in order).
std::optional<wire::RequestBody> decode_request(std::uint8_t msg_type, std::span<const std::uint8_t> payload) {
  BodyReader r(payload);
  switch (msg_type) {
    case msg::DISCOVER: return read(r, wire::DiscoverReqBody{.body_version = r.u8(), .reply_port = r.u16()});
    case msg::HELLO:
      return read(r, wire::HelloReqBody{.body_version = r.u8(), .heartbeat_interval_ms = r.u16(),
                                        .session_timeout_count = r.u8()});
    case msg::HEARTBEAT:
    case msg::TIME_SYNC_REQ: return read(r, wire::TimeReqBody{.body_version = r.u8(), .time_us = r.u64()});
    case msg::TIME_APPLY_REQ:
      return read(r, wire::TimeApplyReqBody{.body_version = r.u8(), .cumulative_offset = r.i64()});
    case msg::DISCONNECT_REQ: return read(r, wire::DisconnectReqBody{.body_version = r.u8(), .reason = r.u8()});
    case msg::NODE_TYPES_REQ:
    case msg::NODE_LIST_REQ:
      return read(r, wire::PageReqBody{.body_version = r.u8(), .request_id = r.u16(), .page_index = r.u8()});
    case msg::GET_REQ:
      return read(r, wire::GetReqBody{.body_version = r.u8(), .reserved = r.u16(), .resource_id = r.u16()});
    case msg::SUB:
    case msg::PUB:
      return read(r, wire::StreamReqBody{.body_version = r.u8(), .request_id = r.u16(), .resource_id = r.u16(),
                                         .parameter = r.u16()});
    case msg::CANCEL_REQ:
      return read(r, wire::CancelReqBody{.body_version = r.u8(), .request_id = r.u16(), .stream_id = r.u16()});
    default: return std::nullopt;
  }
}

}  // namespace tovi_sim
