#pragma once
// Link message bodies in the postcard encoding (varints, zigzag i64, length-led texts and
// sequences), the frame builders of the requests, and the reply body decoders.
//
//   auto f = build_get_request(session_id, node_id, resource_id);      // LinkFrame<> or ProtocolError
//   auto hello = decode_hello_resp(reply.payload);                      // HelloRespBody or CodecError
//
// Reply decoders take the whole reply payload: under 3 bytes is BufferTooSmall, a body that does
// not decode is DeserializeError; bytes after a complete record are ignored.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_client/error.hpp"
#include "tovi_core/link/frame.hpp"
#include "tovi_core/link/messages.hpp"

namespace tovi_client::message {

namespace link = tovi_core::link;
using tovi_core::link::CodecError;

// ---- postcard primitives ---------------------------------------------------
class PostcardWriter {
 public:
  explicit PostcardWriter(std::span<std::uint8_t> out) noexcept : out_(out) {}
  void u8(std::uint8_t v) noexcept {
    if (pos_ >= out_.size()) {
      ok_ = false;
      return;
    }
    out_[pos_++] = v;
  }
  void varint(std::uint64_t v) noexcept {
    while (v >= 0x80) {
      u8(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    u8(static_cast<std::uint8_t>(v));
  }
  void i64(std::int64_t v) noexcept {
    varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
  }
  void boolean(bool v) noexcept { u8(v ? 1 : 0); }
  void bytes(std::span<const std::uint8_t> b) noexcept {
    if (b.size() > out_.size() - pos_) {
      ok_ = false;
      return;
    }
    if (!b.empty()) std::memcpy(out_.data() + pos_, b.data(), b.size());
    pos_ += b.size();
  }
  void str(std::string_view s) noexcept {
    varint(s.size());
    bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
  bool ok() const noexcept { return ok_; }
  std::size_t size() const noexcept { return pos_; }
  std::span<const std::uint8_t> written() const noexcept { return out_.first(pos_); }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

class PostcardReader {
 public:
  explicit PostcardReader(std::span<const std::uint8_t> in) noexcept : in_(in) {}
  std::uint8_t u8() noexcept {
    if (pos_ >= in_.size()) {
      ok_ = false;
      return 0;
    }
    return in_[pos_++];
  }
  // Unsigned varint of at most `bits` bits (16, 32 or 64).
  std::uint64_t varint(unsigned bits) noexcept {
    const unsigned max_bytes = (bits + 6) / 7;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
      const std::uint8_t b = u8();
      if (!ok_) return 0;
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        if (i == max_bytes - 1 && bits < 64 && (b >> (bits - 7 * i)) != 0) ok_ = false;
        if (i == max_bytes - 1 && bits == 64 && b > 1) ok_ = false;
        return ok_ ? v : 0;
      }
    }
    ok_ = false;
    return 0;
  }
  std::uint16_t u16() noexcept { return static_cast<std::uint16_t>(varint(16)); }
  std::uint32_t u32() noexcept { return static_cast<std::uint32_t>(varint(32)); }
  std::uint64_t u64() noexcept { return varint(64); }
  std::int64_t i64() noexcept {
    const std::uint64_t z = varint(64);
    return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
  }
  bool boolean() noexcept {
    const std::uint8_t b = u8();
    if (b > 1) ok_ = false;
    return b == 1;
  }
  // A UTF-8 text of at most `cap` bytes.
  std::string str(std::size_t cap = SIZE_MAX);
  // A sequence count, checked against the bytes left (each element takes at least one byte).
  std::size_t count(std::size_t cap = SIZE_MAX) noexcept {
    const std::uint64_t n = varint(64);
    if (!ok_ || n > cap || n > remaining()) {
      ok_ = false;
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
  bool ok() const noexcept { return ok_; }
  void fail() noexcept { ok_ = false; }
  std::size_t pos() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return in_.size() - pos_; }
  std::span<const std::uint8_t> rest() const noexcept { return in_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// ---- records ---------------------------------------------------------------
struct HelloRespBody {
  std::uint32_t session_id = 0;
  std::uint16_t heartbeat_interval_ms = 0;
  std::uint8_t session_timeout_count = 0;
  std::uint64_t opaque = 0;
};
struct TimeSyncRespBody {
  std::uint64_t t1 = 0, t2 = 0, t3 = 0;
};
struct SetRespBody {
  std::uint16_t value = 0;
};
struct StreamRespBody {  // PubRespBody and SubRespBody
  std::uint16_t request_id = 0;
  std::uint16_t stream_id = 0;
  std::uint16_t parameter = 0;
};
using PubRespBody = StreamRespBody;
using SubRespBody = StreamRespBody;

struct StreamDataHeader {
  std::uint16_t stream_id = 0;
  std::uint64_t timestamp = 0;
};
struct FragmentedStreamDataHeader {
  std::uint16_t stream_id = 0;
  std::uint64_t timestamp = 0;
  std::uint32_t total_len = 0;
  std::uint32_t offset = 0;
  std::uint16_t fragment_index = 0;
  std::uint16_t total_fragments = 0;
};

// Capability page records in their link wire form.
struct WireResourceInfo {
  std::uint16_t resource_id = 0;
  std::string path;  // at most 32 bytes
  std::uint8_t access = 0;
  std::uint16_t schema_id = 0;
  std::uint8_t default_priority = 0;  // 0..4
  bool internal = false;
};
struct WireNodeTypeInfo {
  std::uint8_t type_id = 0;
  std::vector<WireResourceInfo> resources;
};
struct WireNodeInfo {
  std::uint16_t node_id = 0;
  std::uint8_t type_id = 0;
  std::string path;  // at most 24 bytes
};
struct NodeTypeRespBody {
  std::uint16_t request_id = 0;
  std::uint8_t total_count = 0;
  std::uint8_t current_index = 0;
  std::vector<WireNodeTypeInfo> node_types;
};
struct NodeListRespBody {
  std::uint16_t request_id = 0;
  std::uint8_t total_count = 0;
  std::uint8_t current_index = 0;
  std::vector<WireNodeInfo> nodes;  // at most 16 per page
};
inline constexpr std::size_t kMaxNodesPerPage = 16;
inline constexpr std::size_t kMaxResourcePathLen = 32;
inline constexpr std::size_t kMaxNodePathLen = 24;

// Encoders (the device's side, used by the simulator) append to a writer.
void encode(PostcardWriter& w, const HelloRespBody& b) noexcept;
void encode(PostcardWriter& w, const TimeSyncRespBody& b) noexcept;
void encode(PostcardWriter& w, const StreamRespBody& b) noexcept;
void encode(PostcardWriter& w, const StreamDataHeader& b) noexcept;
void encode(PostcardWriter& w, const FragmentedStreamDataHeader& b) noexcept;
void encode(PostcardWriter& w, const NodeTypeRespBody& b) noexcept;
void encode(PostcardWriter& w, const NodeListRespBody& b) noexcept;

// Reply bodies from the whole reply payload (body from byte 3).
tovi_core::Result<HelloRespBody, CodecError> decode_hello_resp(std::span<const std::uint8_t> payload);
tovi_core::Result<TimeSyncRespBody, CodecError> decode_time_sync_resp(std::span<const std::uint8_t> payload);
struct SetReply {
  SetRespBody body;
  std::span<const std::uint8_t> value;
};
tovi_core::Result<SetReply, CodecError> decode_set_resp(std::span<const std::uint8_t> payload);
tovi_core::Result<StreamRespBody, CodecError> decode_stream_resp(std::span<const std::uint8_t> payload);
tovi_core::Result<NodeTypeRespBody, CodecError> decode_node_type_resp(std::span<const std::uint8_t> payload);
tovi_core::Result<NodeListRespBody, CodecError> decode_node_list_resp(std::span<const std::uint8_t> payload);

// Stream heads from the start of a stream payload; `consumed` is the header's encoded length.
bool decode_stream_data_header(std::span<const std::uint8_t> payload, StreamDataHeader& out, std::size_t& consumed) noexcept;
bool decode_fragment_header(std::span<const std::uint8_t> payload, FragmentedStreamDataHeader& out,
                            std::size_t& consumed) noexcept;

// Request bodies the device reads (the simulator's side).
struct RequestBody {
  std::uint8_t body_version = 0;
  std::uint16_t a = 0;  // request_id (SUB/PUB/CANCEL/pages), reply_port, heartbeat interval, resource_id (GET)
  std::uint16_t b = 0;  // resource_id (SUB/PUB), stream_id (CANCEL), page_index
  std::uint16_t c = 0;  // parameter (SUB/PUB), session_timeout_count
  std::uint64_t u = 0;  // t1, host_time_us
  std::int64_t i = 0;   // cumulative_offset
};
bool decode_request_body(std::uint8_t msg_type, std::span<const std::uint8_t> payload, RequestBody& out) noexcept;

// ---- frame builders --------------------------------------------------------
using BuildResult = tovi_core::Result<link::LinkFrame<>, ProtocolError>;
link::LinkFrameHeader make_header(std::uint8_t msg_type, std::uint32_t session_id, std::uint32_t seq,
                                  std::uint16_t node_id = 0) noexcept;
BuildResult build_get_request(std::uint32_t session_id, std::uint16_t node_id, std::uint16_t resource_id);
BuildResult build_set_request(std::uint32_t session_id, std::uint16_t node_id, std::uint16_t resource_id,
                              std::span<const std::uint8_t> value);
BuildResult build_discover_request(std::uint32_t seq, std::uint16_t reply_port);
BuildResult build_time_probe(std::uint32_t session_id, std::uint32_t seq, std::uint64_t t1);
BuildResult build_time_apply(std::uint32_t session_id, std::uint32_t seq, std::int64_t cumulative_offset);
BuildResult build_hello(std::uint16_t heartbeat_interval_ms, std::uint8_t session_timeout_count);
BuildResult build_heartbeat(std::uint32_t session_id, std::uint64_t host_time_us);
BuildResult build_disconnect(std::uint32_t session_id);
// NODE_TYPES_REQ (0x08) or NODE_LIST_REQ (0x0A).
BuildResult build_page_request(std::uint8_t msg_type, std::uint32_t session_id, std::uint16_t request_id,
                               std::uint8_t page_index);

// Wall clock in microseconds since 1970 (0 before it).
std::uint64_t unix_time_us() noexcept;

}  // namespace tovi_client::message
