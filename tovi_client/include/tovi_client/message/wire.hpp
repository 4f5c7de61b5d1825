#pragma once
// Link message bodies in the postcard encoding (varints, zigzag i64, length-led texts and
// sequences), the frame builders of the requests, and the reply body decoders. Every body is a
// record with a field table (tovi_type_desc below); encoding and decoding are
// tovi_core::codec::postcard walking those tables.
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
#include <variant>
#include <vector>

#include "tovi_client/error.hpp"
#include "tovi_core/codec/type_desc.hpp"
#include "tovi_core/link/frame.hpp"
#include "tovi_core/link/messages.hpp"

namespace tovi_client::message {

namespace link = tovi_core::link;
using tovi_core::link::CodecError;

// ---- postcard primitives ---------------------------------------------------
// Field by field access for bodies whose layout is not a fixed record (texts and counts of a
// SET value, optional trailing fields). Both are thin cursors over tovi_core::codec::postcard:
// records go through their field tables with value(), scalars through the scalar tables.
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
  void varint(std::uint64_t v) noexcept { value(tovi_core::codec::kU64Desc, &v); }
  void i64(std::int64_t v) noexcept { value(tovi_core::codec::kI64Desc, &v); }
  void boolean(bool v) noexcept { u8(v ? 1 : 0); }
  void bytes(std::span<const std::uint8_t> b) noexcept {
    if (b.size() > out_.size() - pos_) {
      ok_ = false;
      return;
    }
    if (!b.empty()) std::memcpy(out_.data() + pos_, b.data(), b.size());
    pos_ += b.size();
  }
  void str(std::string_view s) noexcept { value(tovi_core::codec::kStrViewDesc, &s); }
  // Appends one value of type `t` (a record through its field table).
  void value(const tovi_core::codec::TypeDesc& t, const void* v) noexcept;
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
  std::uint16_t u16() noexcept { return scalar<std::uint16_t>(tovi_core::codec::kU16Desc); }
  std::uint32_t u32() noexcept { return scalar<std::uint32_t>(tovi_core::codec::kU32Desc); }
  std::uint64_t u64() noexcept { return scalar<std::uint64_t>(tovi_core::codec::kU64Desc); }
  std::int64_t i64() noexcept { return scalar<std::int64_t>(tovi_core::codec::kI64Desc); }
  bool boolean() noexcept { return scalar<bool>(tovi_core::codec::kBoolDesc); }
  // A UTF-8 text of at most `cap` bytes.
  std::string str(std::size_t cap = SIZE_MAX);
  // A sequence count, checked against the bytes left (each element takes at least one byte).
  std::size_t count(std::size_t cap = SIZE_MAX) noexcept {
    const std::uint64_t n = u64();
    if (!ok_ || n > cap || n > remaining()) {
      ok_ = false;
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
  // Reads one value of type `t` into *v (a valid object of that type).
  void value(const tovi_core::codec::TypeDesc& t, void* v) noexcept;
  bool ok() const noexcept { return ok_; }
  void fail() noexcept { ok_ = false; }
  std::size_t pos() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return in_.size() - pos_; }
  std::span<const std::uint8_t> rest() const noexcept { return in_.subspan(pos_); }

 private:
  template <class T>
  T scalar(const tovi_core::codec::TypeDesc& t) noexcept {
    T v{};
    value(t, &v);
    return ok_ ? v : T{};
  }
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

// Encoders (the device's side, used by the simulator): encode(writer, body) below.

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

// Request bodies in wire order; each starts with body_version (1).
struct DiscoverReqBody {
  std::uint8_t body_version = 1;
  std::uint16_t reply_port = 0;
  friend bool operator==(const DiscoverReqBody&, const DiscoverReqBody&) = default;
};
struct HelloReqBody {
  std::uint8_t body_version = 1;
  std::uint16_t heartbeat_interval_ms = 0;
  std::uint8_t session_timeout_count = 0;
  friend bool operator==(const HelloReqBody&, const HelloReqBody&) = default;
};
struct TimeReqBody {  // HEARTBEAT (host time) and TIME_SYNC_REQ (t1)
  std::uint8_t body_version = 1;
  std::uint64_t time_us = 0;
  friend bool operator==(const TimeReqBody&, const TimeReqBody&) = default;
};
struct TimeApplyReqBody {
  std::uint8_t body_version = 1;
  std::int64_t cumulative_offset = 0;
  friend bool operator==(const TimeApplyReqBody&, const TimeApplyReqBody&) = default;
};
struct DisconnectReqBody {
  std::uint8_t body_version = 1;
  std::uint8_t reason = 0;
  friend bool operator==(const DisconnectReqBody&, const DisconnectReqBody&) = default;
};
struct PageReqBody {  // NODE_TYPES_REQ and NODE_LIST_REQ
  std::uint8_t body_version = 1;
  std::uint16_t request_id = 0;
  std::uint8_t page_index = 0;
  friend bool operator==(const PageReqBody&, const PageReqBody&) = default;
};
struct GetReqBody {
  std::uint8_t body_version = 1;
  std::uint16_t reserved = 0;
  std::uint16_t resource_id = 0;
  friend bool operator==(const GetReqBody&, const GetReqBody&) = default;
};
struct StreamReqBody {  // SUB and PUB
  std::uint8_t body_version = 1;
  std::uint16_t request_id = 0;
  std::uint16_t resource_id = 0;
  std::uint16_t parameter = 0;
  friend bool operator==(const StreamReqBody&, const StreamReqBody&) = default;
};
struct CancelReqBody {
  std::uint8_t body_version = 1;
  std::uint16_t request_id = 0;
  std::uint16_t stream_id = 0;
  friend bool operator==(const CancelReqBody&, const CancelReqBody&) = default;
};

// A request body as a device reads it: the body record of its message type.
using RequestBody = std::variant<DiscoverReqBody, HelloReqBody, TimeReqBody, TimeApplyReqBody, DisconnectReqBody,
                                 PageReqBody, GetReqBody, StreamReqBody, CancelReqBody>;
// The body of a request of `msg_type` (SET_REQ and stream frames have none of these); false for a
// body that does not decode or a type without one. Bytes after the record are ignored.
bool decode_request_body(std::uint8_t msg_type, std::span<const std::uint8_t> payload, RequestBody& out) noexcept;

// The field tables (found by tovi_core::codec::type_desc<T>()).
const tovi_core::codec::TypeDesc& tovi_type_desc(const HelloRespBody*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const TimeSyncRespBody*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const StreamRespBody*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const StreamDataHeader*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const FragmentedStreamDataHeader*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const WireResourceInfo*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const WireNodeTypeInfo*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const WireNodeInfo*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const NodeTypeRespBody*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const NodeListRespBody*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const DiscoverReqBody*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const HelloReqBody*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const TimeReqBody*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const TimeApplyReqBody*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const DisconnectReqBody*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const PageReqBody*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const GetReqBody*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const StreamReqBody*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const CancelReqBody*) noexcept;

// Appends any body record to a writer.
template <class T>
void encode(PostcardWriter& w, const T& body) noexcept {
  w.value(tovi_core::codec::type_desc<T>(), &body);
}

// ---- frame builders --------------------------------------------------------
using BuildResult = tovi_core::Result<link::LinkFrame<>, ProtocolError>;
link::LinkFrameHeader make_header(std::uint8_t msg_type, std::uint32_t session_id, std::uint32_t seq,
                                  std::uint16_t node_id = 0) noexcept;
// A request frame with a body record (of type `t`) as its payload.
BuildResult build_body(const link::LinkFrameHeader& h, const tovi_core::codec::TypeDesc& t, const void* body);
template <class T>
BuildResult build_request(const link::LinkFrameHeader& h, const T& body) {
  return build_body(h, tovi_core::codec::type_desc<T>(), &body);
}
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
