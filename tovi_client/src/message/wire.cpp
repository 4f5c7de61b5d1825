#include "tovi_client/message/wire.hpp"

#include <array>
#include <chrono>
#include <cstddef>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/codec/record_table.hpp"

#include "tovi_core/text.hpp"

namespace tovi_client::message {

namespace codec = tovi_core::codec;
using codec::FieldDesc;
using codec::Kind;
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
constexpr TypeDesc kPriorityDesc = codec::enum_of<std::uint8_t>(kPriorityEnum);

constexpr std::uint32_t kPostcardOnly = codec::kPostcardEncode | codec::kPostcardDecode;

}  // namespace

constinit const FieldDesc kHelloRespFields[] = {
    TOVI_FIELD(HelloRespBody, session_id, codec::kU32Desc),
    TOVI_FIELD(HelloRespBody, heartbeat_interval_ms, codec::kU16Desc),
    TOVI_FIELD(HelloRespBody, session_timeout_count, codec::kU8Desc),
    TOVI_FIELD(HelloRespBody, opaque, codec::kU64Desc),
};
TOVI_RECORD(HelloRespBody, kHelloRespFields,
            {.type_path = "tovi_client::message::HelloRespBody", .codecs = kPostcardOnly})

constinit const FieldDesc kTimeSyncRespFields[] = {
    TOVI_FIELD(TimeSyncRespBody, t1, codec::kU64Desc),
    TOVI_FIELD(TimeSyncRespBody, t2, codec::kU64Desc),
    TOVI_FIELD(TimeSyncRespBody, t3, codec::kU64Desc),
};
TOVI_RECORD(TimeSyncRespBody, kTimeSyncRespFields,
            {.type_path = "tovi_client::message::TimeSyncRespBody", .codecs = kPostcardOnly})

constinit const FieldDesc kStreamRespFields[] = {
    TOVI_FIELD(StreamRespBody, request_id, codec::kU16Desc),
    TOVI_FIELD(StreamRespBody, stream_id, codec::kU16Desc),
    TOVI_FIELD(StreamRespBody, parameter, codec::kU16Desc),
};
TOVI_RECORD(StreamRespBody, kStreamRespFields,
            {.type_path = "tovi_client::message::StreamRespBody", .codecs = kPostcardOnly})

constinit const FieldDesc kStreamDataHeaderFields[] = {
    TOVI_FIELD(StreamDataHeader, stream_id, codec::kU16Desc),
    TOVI_FIELD(StreamDataHeader, timestamp, codec::kU64Desc),
};
TOVI_RECORD(StreamDataHeader, kStreamDataHeaderFields,
            {.type_path = "tovi_client::message::StreamDataHeader", .codecs = kPostcardOnly})

constinit const FieldDesc kFragmentHeaderFields[] = {
    TOVI_FIELD(FragmentedStreamDataHeader, stream_id, codec::kU16Desc),
    TOVI_FIELD(FragmentedStreamDataHeader, timestamp, codec::kU64Desc),
    TOVI_FIELD(FragmentedStreamDataHeader, total_len, codec::kU32Desc),
    TOVI_FIELD(FragmentedStreamDataHeader, offset, codec::kU32Desc),
    TOVI_FIELD(FragmentedStreamDataHeader, fragment_index, codec::kU16Desc),
    TOVI_FIELD(FragmentedStreamDataHeader, total_fragments, codec::kU16Desc),
};
TOVI_RECORD(FragmentedStreamDataHeader, kFragmentHeaderFields,
            {.type_path = "tovi_client::message::FragmentedStreamDataHeader", .codecs = kPostcardOnly})

constinit const FieldDesc kResourceFields[] = {
    TOVI_FIELD(WireResourceInfo, resource_id, codec::kU16Desc),
    TOVI_FIELD(WireResourceInfo, path, kBoundedStringDesc<kMaxResourcePathLen>),
    TOVI_FIELD(WireResourceInfo, access, codec::kU8Desc),
    TOVI_FIELD(WireResourceInfo, schema_id, codec::kU16Desc),
    TOVI_FIELD(WireResourceInfo, default_priority, kPriorityDesc),
    TOVI_FIELD(WireResourceInfo, internal, codec::kBoolDesc),
};
TOVI_RECORD(WireResourceInfo, kResourceFields,
            {.type_path = "tovi_client::message::WireResourceInfo", .codecs = kPostcardOnly})
constinit const TypeDesc kResourceListDesc = codec::list_of<WireResourceInfo>(t_WireResourceInfo);

constinit const FieldDesc kNodeTypeFields[] = {
    TOVI_FIELD(WireNodeTypeInfo, type_id, codec::kU8Desc),
    TOVI_FIELD(WireNodeTypeInfo, resources, kResourceListDesc),
};
TOVI_RECORD(WireNodeTypeInfo, kNodeTypeFields,
            {.type_path = "tovi_client::message::WireNodeTypeInfo", .codecs = kPostcardOnly})
constinit const TypeDesc kNodeTypeListDesc = codec::list_of<WireNodeTypeInfo>(t_WireNodeTypeInfo);

constinit const FieldDesc kNodeFields[] = {
    TOVI_FIELD(WireNodeInfo, node_id, codec::kU16Desc),
    TOVI_FIELD(WireNodeInfo, type_id, codec::kU8Desc),
    TOVI_FIELD(WireNodeInfo, path, kBoundedStringDesc<kMaxNodePathLen>),
};
TOVI_RECORD(WireNodeInfo, kNodeFields, {.type_path = "tovi_client::message::WireNodeInfo", .codecs = kPostcardOnly})
constinit const TypeDesc kNodeListDesc = codec::list_of<WireNodeInfo>(t_WireNodeInfo);

constinit const FieldDesc kNodeTypeRespFields[] = {
    TOVI_FIELD(NodeTypeRespBody, request_id, codec::kU16Desc),
    TOVI_FIELD(NodeTypeRespBody, total_count, codec::kU8Desc),
    TOVI_FIELD(NodeTypeRespBody, current_index, codec::kU8Desc),
    TOVI_FIELD(NodeTypeRespBody, node_types, kNodeTypeListDesc),
};
TOVI_RECORD(NodeTypeRespBody, kNodeTypeRespFields,
            {.type_path = "tovi_client::message::NodeTypeRespBody", .codecs = kPostcardOnly})

constinit const FieldDesc kNodeListRespFields[] = {
    TOVI_FIELD(NodeListRespBody, request_id, codec::kU16Desc),
    TOVI_FIELD(NodeListRespBody, total_count, codec::kU8Desc),
    TOVI_FIELD(NodeListRespBody, current_index, codec::kU8Desc),
    TOVI_FIELD(NodeListRespBody, nodes, kNodeListDesc),
};
TOVI_RECORD(NodeListRespBody, kNodeListRespFields,
            {.type_path = "tovi_client::message::NodeListRespBody", .codecs = kPostcardOnly})

constinit const FieldDesc kDiscoverReqFields[] = {
    TOVI_FIELD(DiscoverReqBody, body_version, codec::kU8Desc),
    TOVI_FIELD(DiscoverReqBody, reply_port, codec::kU16Desc),
};
TOVI_RECORD(DiscoverReqBody, kDiscoverReqFields,
            {.type_path = "tovi_client::message::DiscoverReqBody", .codecs = kPostcardOnly})

constinit const FieldDesc kHelloReqFields[] = {
    TOVI_FIELD(HelloReqBody, body_version, codec::kU8Desc),
    TOVI_FIELD(HelloReqBody, heartbeat_interval_ms, codec::kU16Desc),
    TOVI_FIELD(HelloReqBody, session_timeout_count, codec::kU8Desc),
};
TOVI_RECORD(HelloReqBody, kHelloReqFields, {.type_path = "tovi_client::message::HelloReqBody", .codecs = kPostcardOnly})

constinit const FieldDesc kTimeReqFields[] = {
    TOVI_FIELD(TimeReqBody, body_version, codec::kU8Desc),
    TOVI_FIELD(TimeReqBody, time_us, codec::kU64Desc),
};
TOVI_RECORD(TimeReqBody, kTimeReqFields, {.type_path = "tovi_client::message::TimeReqBody", .codecs = kPostcardOnly})

constinit const FieldDesc kTimeApplyReqFields[] = {
    TOVI_FIELD(TimeApplyReqBody, body_version, codec::kU8Desc),
    TOVI_FIELD(TimeApplyReqBody, cumulative_offset, codec::kI64Desc),
};
TOVI_RECORD(TimeApplyReqBody, kTimeApplyReqFields,
            {.type_path = "tovi_client::message::TimeApplyReqBody", .codecs = kPostcardOnly})

constinit const FieldDesc kDisconnectReqFields[] = {
    TOVI_FIELD(DisconnectReqBody, body_version, codec::kU8Desc),
    TOVI_FIELD(DisconnectReqBody, reason, codec::kU8Desc),
};
TOVI_RECORD(DisconnectReqBody, kDisconnectReqFields,
            {.type_path = "tovi_client::message::DisconnectReqBody", .codecs = kPostcardOnly})

constinit const FieldDesc kPageReqFields[] = {
    TOVI_FIELD(PageReqBody, body_version, codec::kU8Desc),
    TOVI_FIELD(PageReqBody, request_id, codec::kU16Desc),
    TOVI_FIELD(PageReqBody, page_index, codec::kU8Desc),
};
TOVI_RECORD(PageReqBody, kPageReqFields, {.type_path = "tovi_client::message::PageReqBody", .codecs = kPostcardOnly})

constinit const FieldDesc kGetReqFields[] = {
    TOVI_FIELD(GetReqBody, body_version, codec::kU8Desc),
    TOVI_FIELD(GetReqBody, reserved, codec::kU16Desc),
    TOVI_FIELD(GetReqBody, resource_id, codec::kU16Desc),
};
TOVI_RECORD(GetReqBody, kGetReqFields, {.type_path = "tovi_client::message::GetReqBody", .codecs = kPostcardOnly})

constinit const FieldDesc kStreamReqFields[] = {
    TOVI_FIELD(StreamReqBody, body_version, codec::kU8Desc),
    TOVI_FIELD(StreamReqBody, request_id, codec::kU16Desc),
    TOVI_FIELD(StreamReqBody, resource_id, codec::kU16Desc),
    TOVI_FIELD(StreamReqBody, parameter, codec::kU16Desc),
};
TOVI_RECORD(StreamReqBody, kStreamReqFields,
            {.type_path = "tovi_client::message::StreamReqBody", .codecs = kPostcardOnly})

constinit const FieldDesc kCancelReqFields[] = {
    TOVI_FIELD(CancelReqBody, body_version, codec::kU8Desc),
    TOVI_FIELD(CancelReqBody, request_id, codec::kU16Desc),
    TOVI_FIELD(CancelReqBody, stream_id, codec::kU16Desc),
};
TOVI_RECORD(CancelReqBody, kCancelReqFields,
            {.type_path = "tovi_client::message::CancelReqBody", .codecs = kPostcardOnly})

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
