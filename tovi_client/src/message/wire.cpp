#include "tovi_client/message/wire.hpp"

#include <array>
#include <chrono>

#include "tovi_core/text.hpp"

namespace tovi_client::message {

std::string PostcardReader::str(std::size_t cap) {
  const std::uint64_t n = varint(64);
  if (!ok_ || n > cap || n > remaining()) {
    ok_ = false;
    return {};
  }
  std::string_view s(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<std::size_t>(n));
  if (!tovi_core::text::is_utf8(s)) {
    ok_ = false;
    return {};
  }
  pos_ += static_cast<std::size_t>(n);
  return std::string(s);
}

void encode(PostcardWriter& w, const HelloRespBody& b) noexcept {
  w.varint(b.session_id);
  w.varint(b.heartbeat_interval_ms);
  w.u8(b.session_timeout_count);
  w.varint(b.opaque);
}
void encode(PostcardWriter& w, const TimeSyncRespBody& b) noexcept {
  w.varint(b.t1);
  w.varint(b.t2);
  w.varint(b.t3);
}
void encode(PostcardWriter& w, const StreamRespBody& b) noexcept {
  w.varint(b.request_id);
  w.varint(b.stream_id);
  w.varint(b.parameter);
}
void encode(PostcardWriter& w, const StreamDataHeader& b) noexcept {
  w.varint(b.stream_id);
  w.varint(b.timestamp);
}
void encode(PostcardWriter& w, const FragmentedStreamDataHeader& b) noexcept {
  w.varint(b.stream_id);
  w.varint(b.timestamp);
  w.varint(b.total_len);
  w.varint(b.offset);
  w.varint(b.fragment_index);
  w.varint(b.total_fragments);
}
void encode(PostcardWriter& w, const NodeTypeRespBody& b) noexcept {
  w.varint(b.request_id);
  w.u8(b.total_count);
  w.u8(b.current_index);
  w.varint(b.node_types.size());
  for (const auto& t : b.node_types) {
    w.u8(t.type_id);
    w.varint(t.resources.size());
    for (const auto& r : t.resources) {
      w.varint(r.resource_id);
      w.str(r.path);
      w.u8(r.access);
      w.varint(r.schema_id);
      w.varint(r.default_priority);
      w.boolean(r.internal);
    }
  }
}
void encode(PostcardWriter& w, const NodeListRespBody& b) noexcept {
  w.varint(b.request_id);
  w.u8(b.total_count);
  w.u8(b.current_index);
  w.varint(b.nodes.size());
  for (const auto& n : b.nodes) {
    w.varint(n.node_id);
    w.u8(n.type_id);
    w.str(n.path);
  }
}

namespace {

template <class T, class F>
tovi_core::Result<T, CodecError> decode_reply_body(std::span<const std::uint8_t> payload, F&& f) {
  if (payload.size() < link::kReplyHeaderLen) return tovi_core::make_err(CodecError::BufferTooSmall);
  PostcardReader r(payload.subspan(link::kReplyHeaderLen));
  T out{};
  f(r, out);
  if (!r.ok()) return tovi_core::make_err(CodecError::DeserializeError);
  return out;
}

}  // namespace

tovi_core::Result<HelloRespBody, CodecError> decode_hello_resp(std::span<const std::uint8_t> payload) {
  return decode_reply_body<HelloRespBody>(payload, [](PostcardReader& r, HelloRespBody& b) {
    b.session_id = r.u32();
    b.heartbeat_interval_ms = r.u16();
    b.session_timeout_count = r.u8();
    b.opaque = r.u64();
  });
}

tovi_core::Result<TimeSyncRespBody, CodecError> decode_time_sync_resp(std::span<const std::uint8_t> payload) {
  return decode_reply_body<TimeSyncRespBody>(payload, [](PostcardReader& r, TimeSyncRespBody& b) {
    b.t1 = r.u64();
    b.t2 = r.u64();
    b.t3 = r.u64();
  });
}

tovi_core::Result<SetReply, CodecError> decode_set_resp(std::span<const std::uint8_t> payload) {
  return decode_reply_body<SetReply>(payload, [](PostcardReader& r, SetReply& b) {
    b.body.value = r.u16();
    b.value = r.rest();
  });
}

tovi_core::Result<StreamRespBody, CodecError> decode_stream_resp(std::span<const std::uint8_t> payload) {
  return decode_reply_body<StreamRespBody>(payload, [](PostcardReader& r, StreamRespBody& b) {
    b.request_id = r.u16();
    b.stream_id = r.u16();
    b.parameter = r.u16();
  });
}

tovi_core::Result<NodeTypeRespBody, CodecError> decode_node_type_resp(std::span<const std::uint8_t> payload) {
  return decode_reply_body<NodeTypeRespBody>(payload, [](PostcardReader& r, NodeTypeRespBody& b) {
    b.request_id = r.u16();
    b.total_count = r.u8();
    b.current_index = r.u8();
    const std::size_t nt = r.count();
    for (std::size_t i = 0; i < nt && r.ok(); ++i) {
      WireNodeTypeInfo t;
      t.type_id = r.u8();
      const std::size_t nr = r.count();
      for (std::size_t j = 0; j < nr && r.ok(); ++j) {
        WireResourceInfo res;
        res.resource_id = r.u16();
        res.path = r.str(kMaxResourcePathLen);
        res.access = r.u8();
        res.schema_id = r.u16();
        const std::uint64_t prio = r.varint(32);
        if (prio > 4) r.fail();
        res.default_priority = static_cast<std::uint8_t>(prio);
        res.internal = r.boolean();
        t.resources.push_back(std::move(res));
      }
      b.node_types.push_back(std::move(t));
    }
  });
}

tovi_core::Result<NodeListRespBody, CodecError> decode_node_list_resp(std::span<const std::uint8_t> payload) {
  return decode_reply_body<NodeListRespBody>(payload, [](PostcardReader& r, NodeListRespBody& b) {
    b.request_id = r.u16();
    b.total_count = r.u8();
    b.current_index = r.u8();
    const std::size_t n = r.count(kMaxNodesPerPage);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
      WireNodeInfo node;
      node.node_id = r.u16();
      node.type_id = r.u8();
      node.path = r.str(kMaxNodePathLen);
      b.nodes.push_back(std::move(node));
    }
  });
}

bool decode_stream_data_header(std::span<const std::uint8_t> payload, StreamDataHeader& out,
                               std::size_t& consumed) noexcept {
  PostcardReader r(payload);
  out.stream_id = r.u16();
  out.timestamp = r.u64();
  consumed = r.pos();
  return r.ok();
}

bool decode_fragment_header(std::span<const std::uint8_t> payload, FragmentedStreamDataHeader& out,
                            std::size_t& consumed) noexcept {
  PostcardReader r(payload);
  out.stream_id = r.u16();
  out.timestamp = r.u64();
  out.total_len = r.u32();
  out.offset = r.u32();
  out.fragment_index = r.u16();
  out.total_fragments = r.u16();
  consumed = r.pos();
  return r.ok();
}

bool decode_request_body(std::uint8_t t, std::span<const std::uint8_t> payload, RequestBody& o) noexcept {
  PostcardReader r(payload);
  o.body_version = r.u8();
  switch (t) {
    case link::msg::DISCOVER: o.a = r.u16(); break;
    case link::msg::HELLO:
      o.a = r.u16();
      o.c = r.u8();
      break;
    case link::msg::HEARTBEAT:
    case link::msg::TIME_SYNC_REQ: o.u = r.u64(); break;
    case link::msg::TIME_APPLY_REQ: o.i = r.i64(); break;
    case link::msg::DISCONNECT_REQ: o.a = r.u8(); break;
    case link::msg::NODE_TYPES_REQ:
    case link::msg::NODE_LIST_REQ:
      o.a = r.u16();
      o.b = r.u8();
      break;
    case link::msg::GET_REQ:
      r.u16();
      o.a = r.u16();
      break;
    case link::msg::SUB:
    case link::msg::PUB:
      o.a = r.u16();
      o.b = r.u16();
      o.c = r.u16();
      break;
    case link::msg::CANCEL_REQ:
      o.a = r.u16();
      o.b = r.u16();
      break;
    default: return false;
  }
  return r.ok();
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

namespace {

// GCC 12 at -O3 loses track of PostcardWriter's bounds check when the body lambdas are inlined
// and reports a write past the 16-byte scratch that the check makes impossible.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
template <class F>
BuildResult build_postcard(const link::LinkFrameHeader& h, F&& body) {
  std::array<std::uint8_t, 16> scratch{};
  PostcardWriter w(scratch);
  w.u8(1);  // body_version
  body(w);
  if (!w.ok()) return tovi_core::make_err(ProtocolError::serialize());
  link::LinkFrame<> f;
  f.header = h;
  if (!f.set_payload(w.written()).ok()) return tovi_core::make_err(ProtocolError::serialize());
  return f;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

BuildResult build_get_request(std::uint32_t session_id, std::uint16_t node_id, std::uint16_t resource_id) {
  return build_postcard(make_header(link::msg::GET_REQ, session_id, 0, node_id), [&](PostcardWriter& w) {
    w.varint(0);
    w.varint(resource_id);
  });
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
  return build_postcard(make_header(link::msg::DISCOVER, 0, seq), [&](PostcardWriter& w) { w.varint(reply_port); });
}

BuildResult build_time_probe(std::uint32_t session_id, std::uint32_t seq, std::uint64_t t1) {
  return build_postcard(make_header(link::msg::TIME_SYNC_REQ, session_id, seq), [&](PostcardWriter& w) { w.varint(t1); });
}

BuildResult build_time_apply(std::uint32_t session_id, std::uint32_t seq, std::int64_t off) {
  return build_postcard(make_header(link::msg::TIME_APPLY_REQ, session_id, seq), [&](PostcardWriter& w) { w.i64(off); });
}

BuildResult build_hello(std::uint16_t interval, std::uint8_t count) {
  return build_postcard(make_header(link::msg::HELLO, 0, 0), [&](PostcardWriter& w) {
    w.varint(interval);
    w.u8(count);
  });
}

BuildResult build_heartbeat(std::uint32_t session_id, std::uint64_t host_time_us) {
  return build_postcard(make_header(link::msg::HEARTBEAT, session_id, 0), [&](PostcardWriter& w) { w.varint(host_time_us); });
}

BuildResult build_disconnect(std::uint32_t session_id) {
  return build_postcard(make_header(link::msg::DISCONNECT_REQ, session_id, 0), [&](PostcardWriter& w) { w.u8(0); });
}

BuildResult build_page_request(std::uint8_t msg_type, std::uint32_t session_id, std::uint16_t request_id,
                               std::uint8_t page_index) {
  return build_postcard(make_header(msg_type, session_id, 0), [&](PostcardWriter& w) {
    w.varint(request_id);
    w.u8(page_index);
  });
}

std::uint64_t unix_time_us() noexcept {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

}  // namespace tovi_client::message
