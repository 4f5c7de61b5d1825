#include "tovi_client/message/wire.hpp"

#include <array>
#include <chrono>
#include <cstddef>

#include "tovi_core/codec/postcard.hpp"

#include "tovi_core/text.hpp"

namespace tovi_client::message {

namespace codec = tovi_core::codec;
using codec::FieldDesc;
using codec::Kind;
using codec::RecordDesc;
using codec::TypeDesc;

// ---- cursors -----------------------------------------------------------------

void PostcardWriter::value(const TypeDesc& t, const void* v) noexcept {
  if (!ok_) return;
  auto n = codec::postcard::encode_into(t, v, out_.subspan(pos_));
  if (!n.ok()) {
    ok_ = false;
    return;
  }
  pos_ += *n;
}

void PostcardReader::value(const TypeDesc& t, void* v) noexcept {
  if (!ok_) return;
  auto n = codec::postcard::decode(t, in_.subspan(pos_), v);
  if (!n.ok()) {
    ok_ = false;
    return;
  }
  pos_ += *n;
}

std::string PostcardReader::str(std::size_t cap) {
  std::string_view s;
  value(codec::kStrViewDesc, &s);
  if (!ok_ || s.size() > cap) {
    ok_ = false;
    return {};
  }
  return std::string(s);
}

// ---- field tables --------------------------------------------------------------

namespace {

// A std::string of at most N bytes: a longer text on the wire fails the decode.
template <std::size_t N>
constexpr codec::FixedStrOps kBoundedStringOps{
    [](const void* s) { return std::string_view(*static_cast<const std::string*>(s)); },
    [](void* s, std::string_view text) {
      if (text.size() > N) return false;
      static_cast<std::string*>(s)->assign(text);
      return true;
    },
};
template <std::size_t N>
constexpr TypeDesc kBoundedStringDesc{.kind = Kind::FixedStr, .size = sizeof(std::string), .count = N, .min_wire = 1,
                                      .name = "String", .value = &codec::value_ops_for<std::string>,
                                      .fixed_str = &kBoundedStringOps<N>};

// default_priority: a unit enum of five levels on the wire (a varint index below 5).
constexpr std::string_view kPriorityNames[] = {"Lowest", "Low", "Normal", "High", "Highest"};
constexpr codec::EnumDesc kPriorityEnum{.name = "Priority", .variants = kPriorityNames};
constexpr TypeDesc kPriorityDesc{.kind = Kind::Enum, .size = 1, .name = "Priority", .enumeration = &kPriorityEnum,
                                 .value = &codec::value_ops_for<std::uint8_t>};

#define TOVI_WIRE_RECORD(T, fields_)                                                                          \
  constinit const RecordDesc k##T##Record{.name = #T, .type_path = "tovi_client::message::" #T, .schema_name = #T, \
                                          .expecting = "struct " #T, .fields = fields_, .size = sizeof(T),        \
                                          .codecs = codec::kPostcardEncode | codec::kPostcardDecode};              \
  constinit const TypeDesc k##T##Desc{.kind = Kind::Record, .size = sizeof(T), .min_wire = 0, .name = #T,          \
                                      .record = &k##T##Record, .value = &codec::value_ops_for<T>};
#define TOVI_FIELD(T, member, desc) FieldDesc{.name = #member, .type = &desc, .offset = offsetof(T, member)}

constinit const FieldDesc kHelloRespFields[] = {
    TOVI_FIELD(HelloRespBody, session_id, codec::kU32Desc),
    TOVI_FIELD(HelloRespBody, heartbeat_interval_ms, codec::kU16Desc),
    TOVI_FIELD(HelloRespBody, session_timeout_count, codec::kU8Desc),
    TOVI_FIELD(HelloRespBody, opaque, codec::kU64Desc),
};
TOVI_WIRE_RECORD(HelloRespBody, kHelloRespFields)

constinit const FieldDesc kTimeSyncRespFields[] = {
    TOVI_FIELD(TimeSyncRespBody, t1, codec::kU64Desc),
    TOVI_FIELD(TimeSyncRespBody, t2, codec::kU64Desc),
    TOVI_FIELD(TimeSyncRespBody, t3, codec::kU64Desc),
};
TOVI_WIRE_RECORD(TimeSyncRespBody, kTimeSyncRespFields)

constinit const FieldDesc kStreamRespFields[] = {
    TOVI_FIELD(StreamRespBody, request_id, codec::kU16Desc),
    TOVI_FIELD(StreamRespBody, stream_id, codec::kU16Desc),
    TOVI_FIELD(StreamRespBody, parameter, codec::kU16Desc),
};
TOVI_WIRE_RECORD(StreamRespBody, kStreamRespFields)

constinit const FieldDesc kStreamDataHeaderFields[] = {
    TOVI_FIELD(StreamDataHeader, stream_id, codec::kU16Desc),
    TOVI_FIELD(StreamDataHeader, timestamp, codec::kU64Desc),
};
TOVI_WIRE_RECORD(StreamDataHeader, kStreamDataHeaderFields)

constinit const FieldDesc kFragmentHeaderFields[] = {
    TOVI_FIELD(FragmentedStreamDataHeader, stream_id, codec::kU16Desc),
    TOVI_FIELD(FragmentedStreamDataHeader, timestamp, codec::kU64Desc),
    TOVI_FIELD(FragmentedStreamDataHeader, total_len, codec::kU32Desc),
    TOVI_FIELD(FragmentedStreamDataHeader, offset, codec::kU32Desc),
    TOVI_FIELD(FragmentedStreamDataHeader, fragment_index, codec::kU16Desc),
    TOVI_FIELD(FragmentedStreamDataHeader, total_fragments, codec::kU16Desc),
};
TOVI_WIRE_RECORD(FragmentedStreamDataHeader, kFragmentHeaderFields)

constinit const FieldDesc kResourceFields[] = {
    TOVI_FIELD(WireResourceInfo, resource_id, codec::kU16Desc),
    TOVI_FIELD(WireResourceInfo, path, kBoundedStringDesc<kMaxResourcePathLen>),
    TOVI_FIELD(WireResourceInfo, access, codec::kU8Desc),
    TOVI_FIELD(WireResourceInfo, schema_id, codec::kU16Desc),
    TOVI_FIELD(WireResourceInfo, default_priority, kPriorityDesc),
    TOVI_FIELD(WireResourceInfo, internal, codec::kBoolDesc),
};
TOVI_WIRE_RECORD(WireResourceInfo, kResourceFields)
constinit const TypeDesc kResourceListDesc{.kind = Kind::List, .size = sizeof(std::vector<WireResourceInfo>),
                                           .min_wire = 1, .name = "Vec", .elem = &kWireResourceInfoDesc,
                                           .value = &codec::value_ops_for<std::vector<WireResourceInfo>>,
                                           .list = &codec::list_ops_for<WireResourceInfo>};

constinit const FieldDesc kNodeTypeFields[] = {
    TOVI_FIELD(WireNodeTypeInfo, type_id, codec::kU8Desc),
    TOVI_FIELD(WireNodeTypeInfo, resources, kResourceListDesc),
};
TOVI_WIRE_RECORD(WireNodeTypeInfo, kNodeTypeFields)
constinit const TypeDesc kNodeTypeListDesc{.kind = Kind::List, .size = sizeof(std::vector<WireNodeTypeInfo>),
                                           .min_wire = 1, .name = "Vec", .elem = &kWireNodeTypeInfoDesc,
                                           .value = &codec::value_ops_for<std::vector<WireNodeTypeInfo>>,
                                           .list = &codec::list_ops_for<WireNodeTypeInfo>};

constinit const FieldDesc kNodeFields[] = {
    TOVI_FIELD(WireNodeInfo, node_id, codec::kU16Desc),
    TOVI_FIELD(WireNodeInfo, type_id, codec::kU8Desc),
    TOVI_FIELD(WireNodeInfo, path, kBoundedStringDesc<kMaxNodePathLen>),
};
TOVI_WIRE_RECORD(WireNodeInfo, kNodeFields)
constinit const TypeDesc kNodeListDesc{.kind = Kind::List, .size = sizeof(std::vector<WireNodeInfo>), .min_wire = 1,
                                       .name = "Vec", .elem = &kWireNodeInfoDesc,
                                       .value = &codec::value_ops_for<std::vector<WireNodeInfo>>,
                                       .list = &codec::list_ops_for<WireNodeInfo>};

constinit const FieldDesc kNodeTypeRespFields[] = {
    TOVI_FIELD(NodeTypeRespBody, request_id, codec::kU16Desc),
    TOVI_FIELD(NodeTypeRespBody, total_count, codec::kU8Desc),
    TOVI_FIELD(NodeTypeRespBody, current_index, codec::kU8Desc),
    TOVI_FIELD(NodeTypeRespBody, node_types, kNodeTypeListDesc),
};
TOVI_WIRE_RECORD(NodeTypeRespBody, kNodeTypeRespFields)

constinit const FieldDesc kNodeListRespFields[] = {
    TOVI_FIELD(NodeListRespBody, request_id, codec::kU16Desc),
    TOVI_FIELD(NodeListRespBody, total_count, codec::kU8Desc),
    TOVI_FIELD(NodeListRespBody, current_index, codec::kU8Desc),
    TOVI_FIELD(NodeListRespBody, nodes, kNodeListDesc),
};
TOVI_WIRE_RECORD(NodeListRespBody, kNodeListRespFields)

constinit const FieldDesc kDiscoverReqFields[] = {
    TOVI_FIELD(DiscoverReqBody, body_version, codec::kU8Desc),
    TOVI_FIELD(DiscoverReqBody, reply_port, codec::kU16Desc),
};
TOVI_WIRE_RECORD(DiscoverReqBody, kDiscoverReqFields)

constinit const FieldDesc kHelloReqFields[] = {
    TOVI_FIELD(HelloReqBody, body_version, codec::kU8Desc),
    TOVI_FIELD(HelloReqBody, heartbeat_interval_ms, codec::kU16Desc),
    TOVI_FIELD(HelloReqBody, session_timeout_count, codec::kU8Desc),
};
TOVI_WIRE_RECORD(HelloReqBody, kHelloReqFields)

constinit const FieldDesc kTimeReqFields[] = {
    TOVI_FIELD(TimeReqBody, body_version, codec::kU8Desc),
    TOVI_FIELD(TimeReqBody, time_us, codec::kU64Desc),
};
TOVI_WIRE_RECORD(TimeReqBody, kTimeReqFields)

constinit const FieldDesc kTimeApplyReqFields[] = {
    TOVI_FIELD(TimeApplyReqBody, body_version, codec::kU8Desc),
    TOVI_FIELD(TimeApplyReqBody, cumulative_offset, codec::kI64Desc),
};
TOVI_WIRE_RECORD(TimeApplyReqBody, kTimeApplyReqFields)

constinit const FieldDesc kDisconnectReqFields[] = {
    TOVI_FIELD(DisconnectReqBody, body_version, codec::kU8Desc),
    TOVI_FIELD(DisconnectReqBody, reason, codec::kU8Desc),
};
TOVI_WIRE_RECORD(DisconnectReqBody, kDisconnectReqFields)

constinit const FieldDesc kPageReqFields[] = {
    TOVI_FIELD(PageReqBody, body_version, codec::kU8Desc),
    TOVI_FIELD(PageReqBody, request_id, codec::kU16Desc),
    TOVI_FIELD(PageReqBody, page_index, codec::kU8Desc),
};
TOVI_WIRE_RECORD(PageReqBody, kPageReqFields)

constinit const FieldDesc kGetReqFields[] = {
    TOVI_FIELD(GetReqBody, body_version, codec::kU8Desc),
    TOVI_FIELD(GetReqBody, reserved, codec::kU16Desc),
    TOVI_FIELD(GetReqBody, resource_id, codec::kU16Desc),
};
TOVI_WIRE_RECORD(GetReqBody, kGetReqFields)

constinit const FieldDesc kStreamReqFields[] = {
    TOVI_FIELD(StreamReqBody, body_version, codec::kU8Desc),
    TOVI_FIELD(StreamReqBody, request_id, codec::kU16Desc),
    TOVI_FIELD(StreamReqBody, resource_id, codec::kU16Desc),
    TOVI_FIELD(StreamReqBody, parameter, codec::kU16Desc),
};
TOVI_WIRE_RECORD(StreamReqBody, kStreamReqFields)

constinit const FieldDesc kCancelReqFields[] = {
    TOVI_FIELD(CancelReqBody, body_version, codec::kU8Desc),
    TOVI_FIELD(CancelReqBody, request_id, codec::kU16Desc),
    TOVI_FIELD(CancelReqBody, stream_id, codec::kU16Desc),
};
TOVI_WIRE_RECORD(CancelReqBody, kCancelReqFields)

#undef TOVI_FIELD
#undef TOVI_WIRE_RECORD

}  // namespace

const TypeDesc& tovi_type_desc(const HelloRespBody*) noexcept { return kHelloRespBodyDesc; }
const TypeDesc& tovi_type_desc(const TimeSyncRespBody*) noexcept { return kTimeSyncRespBodyDesc; }
const TypeDesc& tovi_type_desc(const StreamRespBody*) noexcept { return kStreamRespBodyDesc; }
const TypeDesc& tovi_type_desc(const StreamDataHeader*) noexcept { return kStreamDataHeaderDesc; }
const TypeDesc& tovi_type_desc(const FragmentedStreamDataHeader*) noexcept { return kFragmentedStreamDataHeaderDesc; }
const TypeDesc& tovi_type_desc(const WireResourceInfo*) noexcept { return kWireResourceInfoDesc; }
const TypeDesc& tovi_type_desc(const WireNodeTypeInfo*) noexcept { return kWireNodeTypeInfoDesc; }
const TypeDesc& tovi_type_desc(const WireNodeInfo*) noexcept { return kWireNodeInfoDesc; }
const TypeDesc& tovi_type_desc(const NodeTypeRespBody*) noexcept { return kNodeTypeRespBodyDesc; }
const TypeDesc& tovi_type_desc(const NodeListRespBody*) noexcept { return kNodeListRespBodyDesc; }
const TypeDesc& tovi_type_desc(const DiscoverReqBody*) noexcept { return kDiscoverReqBodyDesc; }
const TypeDesc& tovi_type_desc(const HelloReqBody*) noexcept { return kHelloReqBodyDesc; }
const TypeDesc& tovi_type_desc(const TimeReqBody*) noexcept { return kTimeReqBodyDesc; }
const TypeDesc& tovi_type_desc(const TimeApplyReqBody*) noexcept { return kTimeApplyReqBodyDesc; }
const TypeDesc& tovi_type_desc(const DisconnectReqBody*) noexcept { return kDisconnectReqBodyDesc; }
const TypeDesc& tovi_type_desc(const PageReqBody*) noexcept { return kPageReqBodyDesc; }
const TypeDesc& tovi_type_desc(const GetReqBody*) noexcept { return kGetReqBodyDesc; }
const TypeDesc& tovi_type_desc(const StreamReqBody*) noexcept { return kStreamReqBodyDesc; }
const TypeDesc& tovi_type_desc(const CancelReqBody*) noexcept { return kCancelReqBodyDesc; }

// ---- decoders ------------------------------------------------------------------

namespace {

// The body from byte 3 of a reply payload; bytes after the record are ignored.
template <class T>
tovi_core::Result<T, CodecError> decode_reply_body(std::span<const std::uint8_t> payload) {
  if (payload.size() < link::kReplyHeaderLen) return tovi_core::make_err(CodecError::BufferTooSmall);
  T out{};
  if (!codec::postcard::decode(codec::type_desc<T>(), payload.subspan(link::kReplyHeaderLen), &out).ok()) {
    return tovi_core::make_err(CodecError::DeserializeError);
  }
  return out;
}

template <class T>
bool decode_head(std::span<const std::uint8_t> payload, T& out, std::size_t& consumed) noexcept {
  auto n = codec::postcard::decode(codec::type_desc<T>(), payload, &out);
  if (!n.ok()) return false;
  consumed = *n;
  return true;
}

}  // namespace

tovi_core::Result<HelloRespBody, CodecError> decode_hello_resp(std::span<const std::uint8_t> payload) {
  return decode_reply_body<HelloRespBody>(payload);
}

tovi_core::Result<TimeSyncRespBody, CodecError> decode_time_sync_resp(std::span<const std::uint8_t> payload) {
  return decode_reply_body<TimeSyncRespBody>(payload);
}

tovi_core::Result<SetReply, CodecError> decode_set_resp(std::span<const std::uint8_t> payload) {
  if (payload.size() < link::kReplyHeaderLen) return tovi_core::make_err(CodecError::BufferTooSmall);
  PostcardReader r(payload.subspan(link::kReplyHeaderLen));
  SetReply out;
  out.body.value = r.u16();
  if (!r.ok()) return tovi_core::make_err(CodecError::DeserializeError);
  out.value = r.rest();
  return out;
}

tovi_core::Result<StreamRespBody, CodecError> decode_stream_resp(std::span<const std::uint8_t> payload) {
  return decode_reply_body<StreamRespBody>(payload);
}

tovi_core::Result<NodeTypeRespBody, CodecError> decode_node_type_resp(std::span<const std::uint8_t> payload) {
  return decode_reply_body<NodeTypeRespBody>(payload);
}

tovi_core::Result<NodeListRespBody, CodecError> decode_node_list_resp(std::span<const std::uint8_t> payload) {
  auto b = decode_reply_body<NodeListRespBody>(payload);
  if (b.ok() && b->nodes.size() > kMaxNodesPerPage) return tovi_core::make_err(CodecError::DeserializeError);
  return b;
}

bool decode_stream_data_header(std::span<const std::uint8_t> payload, StreamDataHeader& out,
                               std::size_t& consumed) noexcept {
  return decode_head(payload, out, consumed);
}

bool decode_fragment_header(std::span<const std::uint8_t> payload, FragmentedStreamDataHeader& out,
                            std::size_t& consumed) noexcept {
  return decode_head(payload, out, consumed);
}

namespace {
template <class T>
bool read_request(std::span<const std::uint8_t> payload, RequestBody& out) noexcept {
  T body;
  if (!codec::postcard::decode(codec::type_desc<T>(), payload, &body).ok()) return false;
  out = body;
  return true;
}
}  // namespace

bool decode_request_body(std::uint8_t t, std::span<const std::uint8_t> payload, RequestBody& o) noexcept {
  switch (t) {
    case link::msg::DISCOVER: return read_request<DiscoverReqBody>(payload, o);
    case link::msg::HELLO: return read_request<HelloReqBody>(payload, o);
    case link::msg::HEARTBEAT:
    case link::msg::TIME_SYNC_REQ: return read_request<TimeReqBody>(payload, o);
    case link::msg::TIME_APPLY_REQ: return read_request<TimeApplyReqBody>(payload, o);
    case link::msg::DISCONNECT_REQ: return read_request<DisconnectReqBody>(payload, o);
    case link::msg::NODE_TYPES_REQ:
    case link::msg::NODE_LIST_REQ: return read_request<PageReqBody>(payload, o);
    case link::msg::GET_REQ: return read_request<GetReqBody>(payload, o);
    case link::msg::SUB:
    case link::msg::PUB: return read_request<StreamReqBody>(payload, o);
    case link::msg::CANCEL_REQ: return read_request<CancelReqBody>(payload, o);
    default: return false;
  }
}

link::LinkFrameHeader make_header(std::uint8_t msg_type, std::uint32_t session_id, std::uint32_t seq,
                                  std::uint16_t node_id) noexcept {
  link::LinkFrameHeader h;
  h.msg_type = msg_type;
  h.session_id = session_id;
  h.seq = seq;
  h.node_id = node_id;
  return h;
}

BuildResult build_body(const link::LinkFrameHeader& h, const TypeDesc& t, const void* body) {
  std::array<std::uint8_t, 32> scratch{};
  auto n = codec::postcard::encode_into(t, body, scratch);
  if (!n.ok()) return tovi_core::make_err(ProtocolError::serialize());
  link::LinkFrame<> f;
  f.header = h;
  if (!f.set_payload(std::span<const std::uint8_t>(scratch.data(), *n)).ok()) {
    return tovi_core::make_err(ProtocolError::serialize());
  }
  return f;
}

BuildResult build_get_request(std::uint32_t session_id, std::uint16_t node_id, std::uint16_t resource_id) {
  return build_request(make_header(link::msg::GET_REQ, session_id, 0, node_id), GetReqBody{1, 0, resource_id});
}

BuildResult build_set_request(std::uint32_t session_id, std::uint16_t node_id, std::uint16_t resource_id,
                              std::span<const std::uint8_t> value) {
  if (link::kSetRequestHeaderLen + value.size() > link::kSetRequestBuilderCapacity) {
    return tovi_core::make_err(ProtocolError::serialize());
  }
  link::LinkFrame<> f;
  f.header = make_header(link::msg::SET_REQ, session_id, 0, node_id);
  std::array<std::uint8_t, link::kSetRequestHeaderLen> head{};
  if (!link::encode_set_request_header({resource_id}, head).ok() || !f.set_payload(head).ok() ||
      !f.append_payload(value).ok()) {
    return tovi_core::make_err(ProtocolError::serialize());
  }
  return f;
}

BuildResult build_discover_request(std::uint32_t seq, std::uint16_t reply_port) {
  return build_request(make_header(link::msg::DISCOVER, 0, seq), DiscoverReqBody{1, reply_port});
}

BuildResult build_time_probe(std::uint32_t session_id, std::uint32_t seq, std::uint64_t t1) {
  return build_request(make_header(link::msg::TIME_SYNC_REQ, session_id, seq), TimeReqBody{1, t1});
}

BuildResult build_time_apply(std::uint32_t session_id, std::uint32_t seq, std::int64_t off) {
  return build_request(make_header(link::msg::TIME_APPLY_REQ, session_id, seq), TimeApplyReqBody{1, off});
}

BuildResult build_hello(std::uint16_t interval, std::uint8_t count) {
  return build_request(make_header(link::msg::HELLO, 0, 0), HelloReqBody{1, interval, count});
}

BuildResult build_heartbeat(std::uint32_t session_id, std::uint64_t host_time_us) {
  return build_request(make_header(link::msg::HEARTBEAT, session_id, 0), TimeReqBody{1, host_time_us});
}

BuildResult build_disconnect(std::uint32_t session_id) {
  return build_request(make_header(link::msg::DISCONNECT_REQ, session_id, 0), DisconnectReqBody{1, 0});
}

BuildResult build_page_request(std::uint8_t msg_type, std::uint32_t session_id, std::uint16_t request_id,
                               std::uint8_t page_index) {
  return build_request(make_header(msg_type, session_id, 0), PageReqBody{1, request_id, page_index});
}

std::uint64_t unix_time_us() noexcept {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

}  // namespace tovi_client::message
