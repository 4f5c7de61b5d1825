// Link frames and message bodies: CRC (checked against Python's binascii), builders, decoders.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "tovi_client/message/wire.hpp"
#include "tovi_core/link/discover.hpp"
#include "tovi_core/link/frame.hpp"
#include "tovi_sim/requests.hpp"

namespace tlink = tovi_core::link;
using namespace tovi_client::message;

namespace {

// Copies the span, which allows comparison with a vector and lets callers pass the payload of a
// temporary frame: the copy is made before that frame is destroyed.
std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  // Two hex digits and the terminating null.
  char t[3];
  for (auto v : b) {
    std::snprintf(t, sizeof t, "%02x", v);
    s += t;
  }
  return s;
}

// An independent CRC: Python's binascii.crc_hqx (CRC-CCITT, the same polynomial and start).
long python_crc_hqx(std::span<const std::uint8_t> b) {
  // The argument consists of hex digits only, so it needs no shell quoting.
  const std::string cmd = "python3 -c \"import binascii,sys; print(binascii.crc_hqx(bytes.fromhex(sys.argv[1]), 0xFFFF))\" " + hex(b);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  long v = -1;
  // If Python cannot run or prints no number, the result stays -1. A 16-bit CRC cannot be
  // negative, so the caller can tell this from a mismatch.
  if (std::fscanf(p, "%ld", &v) != 1) v = -1;
  ::pclose(p);
  return v;
}

// Encodes into a buffer of the largest frame size and trims it to the length written. A failed
// write marks the test as failed and returns an empty vector, so callers that index the result
// depend on success.
std::vector<std::uint8_t> encoded(const tlink::LinkFrame<>& f) {
  std::vector<std::uint8_t> out(tlink::kMaxFrameLen);
  auto n = tlink::write_link_frame(f, out);
  EXPECT_TRUE(n.ok());
  out.resize(n.ok() ? *n : 0);
  return out;
}

}  // namespace

TEST(LinkCrc, CheckValueAndIndependentPython) {
#ifdef _WIN32
  GTEST_SKIP() << "checked against the build machine's Python, which a Windows program does not reach";
#endif
  const std::string s = "123456789";
  // 0x29B1 is the published check value of this CRC for the digits 1 to 9.
  EXPECT_EQ(tlink::crc16_ibm3740({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}), 0x29B1);

  auto f = build_set_request(0xDEADBEEF, 7, 0x0123, std::vector<std::uint8_t>{1, 2, 3, 250}).value();
  f.header.seq = 42;
  auto frame = encoded(f);
  std::vector<std::uint8_t> zeroed = frame;
  // The CRC covers the whole frame with its own two trailing bytes taken as zero, so they are
  // cleared before Python computes its value.
  zeroed[zeroed.size() - 1] = zeroed[zeroed.size() - 2] = 0;
  const long py = python_crc_hqx(zeroed);
  ASSERT_GE(py, 0) << "python3 not available";
  // The CRC is stored low byte first.
  const std::uint16_t stored = static_cast<std::uint16_t>(frame[frame.size() - 2] | (frame[frame.size() - 1] << 8));
  EXPECT_EQ(stored, py);
}

TEST(LinkFrameRead, FlippedBitAndOversizeLength) {
  auto f = build_get_request(1, 0, 0x10).value();
  auto frame = encoded(f);
  ASSERT_TRUE(tlink::parse_link_frame(frame).ok());
  for (std::size_t bit = 0; bit < 8; ++bit) {
    auto bad = frame;
    // Byte 18 is the first payload byte, right after the 18-byte header. A single flipped bit must
    // be reported as a checksum error, whichever of the eight it is.
    bad[18] ^= static_cast<std::uint8_t>(1u << bit);
    auto r = tlink::parse_link_frame(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), tlink::CodecError::ChecksumError);
  }
  // 18 header bytes and 2 CRC bytes surround the payload, so 1481 is one more than a 1500-byte
  // frame can hold. The buffer is long enough for the claimed length and its CRC is never filled
  // in, so the size limit has to be what refuses it.
  std::vector<std::uint8_t> big(1481 + 20, 0);
  tlink::LinkFrameHeader h;
  h.payload_len = 1481;
  ASSERT_TRUE(tlink::encode_link_header(h, big).ok());
  auto r = tlink::parse_link_frame(big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), tlink::CodecError::PayloadTooLarge);
}

TEST(LinkBuilders, BodiesAndHeaders) {
  auto g5 = build_get_request(9, 5, 0x0123).value();
  // The resource id is a varint, seven bits per byte with the low group first: 0x0123 is 291 = 2 *
  // 128 + 35, giving 0xA3 (35 with the continuation bit) and then 0x02.
  EXPECT_EQ(bytes_of(g5.payload()), (std::vector<std::uint8_t>{0x01, 0x00, 0xA3, 0x02}));
  auto e5 = encoded(g5), e6 = encoded(build_get_request(9, 6, 0x0123).value());
  EXPECT_EQ(e5[14], 5);
  EXPECT_EQ(e5[15], 0);
  // Two requests that differ only in their node id may differ only in byte 14 of the header. The
  // CRC at the end differs too and lies outside the loop.
  for (std::size_t i = 0; i < 18; ++i) {
    if (i != 14) {
      EXPECT_EQ(e5[i], e6[i]) << i;
    }
  }
  auto s = build_set_request(9, 0, 0x0123, std::vector<std::uint8_t>{7, 8, 9}).value();
  // A set request has a fixed five-byte head with the resource id as two little-endian bytes, 0x23
  // 0x01, where a get request uses a varint.
  EXPECT_EQ(bytes_of(s.payload()), (std::vector<std::uint8_t>{1, 0, 0, 0x23, 0x01, 7, 8, 9}));
  // 5 head bytes and 1475 data bytes make 1480, the largest payload a frame can carry.
  EXPECT_TRUE(build_set_request(9, 0, 1, std::vector<std::uint8_t>(1475)).ok());
  EXPECT_FALSE(build_set_request(9, 0, 1, std::vector<std::uint8_t>(2044)).ok());
  // 2043 passes the head check but not the 1500-byte frame buffer.
  EXPECT_FALSE(build_set_request(9, 0, 1, std::vector<std::uint8_t>(2043)).ok());
  // The sign travels in zigzag form: -1 becomes 1 and 1 becomes 2, so small negative numbers stay
  // short.
  EXPECT_EQ(bytes_of(build_time_apply(1, 0, -1).value().payload()), (std::vector<std::uint8_t>{1, 0x01}));
  EXPECT_EQ(bytes_of(build_time_apply(1, 0, 1).value().payload()), (std::vector<std::uint8_t>{1, 0x02}));
  auto d = build_discover_request(1, 50123).value();
  // 50123 = 3 * 16384 + 7 * 128 + 75, so the varint is 0xCB, 0x87, 0x03. A discover request goes
  // out before any session exists, hence session id 0.
  EXPECT_EQ(bytes_of(d.payload()), (std::vector<std::uint8_t>{1, 0xCB, 0x87, 0x03}));
  EXPECT_EQ(d.header.session_id, 0u);
  EXPECT_EQ(d.header.seq, 1u);
  EXPECT_EQ(bytes_of(build_disconnect(3).value().payload()), (std::vector<std::uint8_t>{1, 0}));
  auto empty = encoded(build_hello(1000, 3).value());
  EXPECT_EQ(bytes_of(build_hello(1000, 3).value().payload()), (std::vector<std::uint8_t>{1, 0xE8, 0x07, 3}));
  (void)empty;
}

TEST(LinkBodies, ReplyDecoders) {
  // Replies open with a three-byte head. With the head alone the body is missing, a
  // DeserializeError, while two bytes do not even hold the head and give BufferTooSmall.
  std::vector<std::uint8_t> head_only{0, 0, 1};
  EXPECT_EQ(decode_hello_resp(head_only).error(), CodecError::DeserializeError);
  EXPECT_EQ(decode_hello_resp(std::vector<std::uint8_t>{0, 0}).error(), CodecError::BufferTooSmall);
  EXPECT_EQ(decode_stream_resp(head_only).error(), CodecError::DeserializeError);

  // Builds a reply with n nodes behind the three-byte head. Each node takes 14 bytes, so 17 of
  // them fit the 2048-byte buffer easily and the refusal below comes from the limit of 16 nodes
  // per page.
  auto page = [](std::size_t n) {
    NodeListRespBody b{1, 1, 0, {}};
    for (std::size_t i = 0; i < n; ++i) b.nodes.push_back({static_cast<std::uint16_t>(i), 1, "hand/finger"});
    std::vector<std::uint8_t> out(2048);
    out[0] = out[1] = 0;
    out[2] = 1;
    PostcardWriter w(std::span<std::uint8_t>(out).subspan(3));
    encode(w, b);
    out.resize(3 + w.size());
    return out;
  };
  auto ok16 = decode_node_list_resp(page(16));
  ASSERT_TRUE(ok16.ok());
  EXPECT_EQ(ok16->nodes.size(), 16u);
  EXPECT_FALSE(decode_node_list_resp(page(17)).ok());

  auto types = [](std::uint8_t prio, std::uint8_t internal_byte) {
    NodeTypeRespBody b{1, 1, 0, {{3, {{0x10, "imu/palm", 0x05, 0x0104, prio, false}}}}};
    std::vector<std::uint8_t> out(256, 0);
    PostcardWriter w(std::span<std::uint8_t>(out).subspan(3));
    encode(w, b);
    out.resize(3 + w.size());
    // The bool is the last encoded field, so overwriting the final byte can plant a value such as
    // 2, which a C++ bool would not produce.
    out.back() = internal_byte;
    return out;
  };
  auto t4 = decode_node_type_resp(types(4, 0));
  ASSERT_TRUE(t4.ok());
  EXPECT_EQ(t4->node_types[0].resources[0].path, "imu/palm");
  // Priority 4 is the highest accepted. The next line checks that a bool byte other than 0 or 1 is
  // refused as well.
  EXPECT_FALSE(decode_node_type_resp(types(5, 0)).ok());
  EXPECT_FALSE(decode_node_type_resp(types(4, 2)).ok());
}

// Every body record against its bytes written out by hand (multi-byte varints included), and
// back through its decoder.
TEST(LinkBodies, GoldenBytesOfEveryRecord) {
  using B = std::vector<std::uint8_t>;
  // Returns a copy because the buffer is local to the lambda. A body that overflows the 128 bytes
  // fails the w.ok() check.
  auto enc = [](const auto& body) {
    std::array<std::uint8_t, 128> buf{};
    PostcardWriter w(buf);
    encode(w, body);
    EXPECT_TRUE(w.ok());
    return bytes_of(w.written());
  };
  // Takes the body by value, so the golden bytes stay unchanged when the reply head is put in
  // front.
  auto reply = [](B body) {
    body.insert(body.begin(), {0, 0, 1});
    return body;
  };
  // 0x12345 needs three varint bytes: 74565 = 4 * 16384 + 70 * 128 + 69, giving 0xC5, 0xC6, 0x04.
  // 1000 = 7 * 128 + 104 gives 0xE8, 0x07.
  const B hello{0xC5, 0xC6, 0x04, 0xE8, 0x07, 0x03, 0x00};
  EXPECT_EQ(enc(HelloRespBody{0x12345, 1000, 3, 0}), hello);
  auto h = decode_hello_resp(reply(hello)).value();
  EXPECT_EQ(h.session_id, 0x12345u);
  EXPECT_EQ(h.heartbeat_interval_ms, 1000);
  EXPECT_EQ(h.session_timeout_count, 3);

  const B sync{0x01, 0x80, 0x01, 0xAC, 0x02};
  EXPECT_EQ(enc(TimeSyncRespBody{1, 128, 300}), sync);
  EXPECT_EQ(decode_time_sync_resp(reply(sync)).value().t3, 300u);

  const B stream{0x05, 0x81, 0x04, 0x64};
  EXPECT_EQ(enc(StreamRespBody{5, 0x0201, 100}), stream);
  EXPECT_EQ(decode_stream_resp(reply(stream)).value().stream_id, 0x0201);

  const B frag{0x07, 0xC0, 0x84, 0x3D, 0xC4, 0x13, 0x80, 0x08, 0x01, 0x03};
  EXPECT_EQ(enc(FragmentedStreamDataHeader{7, 1000000, 2500, 1024, 1, 3}), frag);
  FragmentedStreamDataHeader fh;
  std::size_t used = 0;
  ASSERT_TRUE(decode_fragment_header(frag, fh, used));
  // The head has no fixed length, so the decoder reports how many bytes it used. The fragment's
  // data would begin there.
  EXPECT_EQ(used, frag.size());
  EXPECT_EQ(fh.offset, 1024u);

  // Lists and strings are preceded by their count: one node type (3) with one resource (0x10),
  // whose path has length 2. Schema id 0x0104 is the varint 0x84, 0x02.
  const B types{0x01, 0x02, 0x00, 0x01, 0x03, 0x01, 0x10, 0x02, 'a', 'b', 0x05, 0x84, 0x02, 0x04, 0x01};
  EXPECT_EQ(enc(NodeTypeRespBody{1, 2, 0, {{3, {{0x10, "ab", 0x05, 0x0104, 4, true}}}}}), types);
  auto t = decode_node_type_resp(reply(types)).value();
  ASSERT_EQ(t.node_types.size(), 1u);
  const auto& r = t.node_types[0].resources.at(0);
  EXPECT_EQ(r.path, "ab");
  EXPECT_EQ(r.schema_id, 0x0104);
  EXPECT_EQ(r.default_priority, 4);
  EXPECT_TRUE(r.internal);

  const B nodes{0x01, 0x01, 0x00, 0x01, 0x83, 0x04, 0x02, 0x01, 'x'};
  EXPECT_EQ(enc(NodeListRespBody{1, 1, 0, {{0x0203, 2, "x"}}}), nodes);
  EXPECT_EQ(decode_node_list_resp(reply(nodes)).value().nodes.at(0).node_id, 0x0203);

  // Paths at their bound decode; one byte more is refused.
  const std::pair<std::size_t, bool> res_paths[] = {{kMaxResourcePathLen, true}, {kMaxResourcePathLen + 1, false}};
  for (auto [len, ok] : res_paths) {
    auto b = enc(NodeTypeRespBody{1, 1, 0, {{3, {{0x10, std::string(len, 'p'), 0x05, 1, 0, false}}}}});
    EXPECT_EQ(decode_node_type_resp(reply(b)).ok(), ok) << len;
  }
  const std::pair<std::size_t, bool> node_paths[] = {{kMaxNodePathLen, true}, {kMaxNodePathLen + 1, false}};
  for (auto [len, ok] : node_paths) {
    auto b = enc(NodeListRespBody{1, 1, 0, {{1, 2, std::string(len, 'n')}}});
    EXPECT_EQ(decode_node_list_resp(reply(b)).ok(), ok) << len;
  }

  // Request bodies: the builders' payloads and the device's reading of them, by the client's
  // decoder and by the simulator's own.
  struct Req {
    std::uint8_t type;
    B payload;
    RequestBody want;
  };
  const Req reqs[] = {
      {tlink::msg::NODE_TYPES_REQ, bytes_of(build_page_request(tlink::msg::NODE_TYPES_REQ, 1, 300, 2).value().payload()),
       PageReqBody{1, 300, 2}},
      {tlink::msg::HEARTBEAT, bytes_of(build_heartbeat(1, 128).value().payload()), TimeReqBody{1, 128}},
      {tlink::msg::TIME_SYNC_REQ, bytes_of(build_time_probe(1, 0, 300).value().payload()), TimeReqBody{1, 300}},
      {tlink::msg::SUB, enc(StreamReqBody{1, 7, 0x10, 200}), StreamReqBody{1, 7, 0x10, 200}},
      {tlink::msg::CANCEL_REQ, enc(CancelReqBody{1, 8, 0x0300}), CancelReqBody{1, 8, 0x0300}},
  };
  EXPECT_EQ(reqs[0].payload, (B{0x01, 0xAC, 0x02, 0x02}));
  EXPECT_EQ(reqs[1].payload, (B{0x01, 0x80, 0x01}));
  EXPECT_EQ(reqs[2].payload, (B{0x01, 0xAC, 0x02}));
  EXPECT_EQ(reqs[3].payload, (B{0x01, 0x07, 0x10, 0xC8, 0x01}));
  // Stream id 0x0300 is 768 = 6 * 128, so its low group is empty and the varint is 0x80, 0x06.
  EXPECT_EQ(reqs[4].payload, (B{0x01, 0x08, 0x80, 0x06}));
  for (const auto& q : reqs) {
    RequestBody rb;
    ASSERT_TRUE(decode_request_body(q.type, q.payload, rb)) << int(q.type);
    EXPECT_EQ(std::visit([](const auto& b) { return int(b.body_version); }, rb), 1);
    EXPECT_TRUE(rb == q.want) << int(q.type);
    EXPECT_TRUE(tovi_sim::decode_request(q.type, q.payload) == q.want) << int(q.type);
    RequestBody cut;
    // Dropping the last byte cuts into the last field or removes it, so both decoders must refuse
    // every one of these bodies.
    const auto short_payload = std::span(q.payload).first(q.payload.size() - 1);
    EXPECT_FALSE(decode_request_body(q.type, short_payload, cut)) << int(q.type);
    EXPECT_FALSE(tovi_sim::decode_request(q.type, short_payload)) << int(q.type);
  }
}

// The client's request decoder and the simulator's own agree with postcard's rules at the edges:
// varint length limits, zigzag signs, trailing bytes, types without a body.
TEST(LinkBodies, RequestBodyEdgesReadAlikeByClientAndSimulator) {
  namespace m = tlink::msg;
  using B = std::vector<std::uint8_t>;
  struct Case {
    std::uint8_t type;
    B bytes;
    // nullopt means that both decoders must refuse the bytes.
    std::optional<RequestBody> want;
  };
  // The last byte of a full-length varint has few usable bits. A u16 has 2 left after two bytes,
  // so a third byte of 0x03 passes and 0x04 overflows. A u64 has 1 left after nine, so a tenth
  // byte of 0x01 passes and 0x02 does not. In zigzag form INT64_MAX is 2^64 - 2, hence the leading
  // 0xFE.
  const Case cases[] = {
      {m::DISCOVER, {0x01, 0xFF, 0xFF, 0x03}, DiscoverReqBody{1, 0xFFFF}},
      {m::DISCOVER, {0x01, 0xFF, 0xFF, 0x04}, std::nullopt},  // more than 16 bits
      {m::DISCOVER, {0x01, 0x80, 0x80, 0x80}, std::nullopt},  // a fourth byte for a u16
      {m::DISCOVER, {0x01, 0x80}, std::nullopt},              // ends inside the varint
      {m::HELLO, {0x01, 0xE8, 0x07, 0x03}, HelloReqBody{1, 1000, 3}},
      {m::TIME_APPLY_REQ, {0x02, 0x03}, TimeApplyReqBody{2, -2}},
      {m::TIME_APPLY_REQ, {0x01, 0x02}, TimeApplyReqBody{1, 1}},
      {m::TIME_APPLY_REQ, {0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       TimeApplyReqBody{1, INT64_MAX}},
      {m::TIME_SYNC_REQ, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, TimeReqBody{1, UINT64_MAX}},
      {m::TIME_SYNC_REQ, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, std::nullopt},
      {m::DISCONNECT_REQ, {0x01, 0x00}, DisconnectReqBody{1, 0}},
      {m::DISCONNECT_REQ, {0x01}, std::nullopt},
      {m::GET_REQ, {0x01, 0x00, 0x10, 0xAA}, GetReqBody{1, 0, 0x10}},  // the trailing byte is ignored
      {m::PUB, {0x01, 0x02, 0x90, 0x03, 0x00}, StreamReqBody{1, 2, 0x190, 0}},
      {m::NODE_LIST_REQ, {0x01, 0x05, 0xFF}, PageReqBody{1, 5, 0xFF}},
      {m::SET_REQ, {0x01, 0x00, 0x00, 0x10, 0x00}, std::nullopt},  // no body record: read by hand
      {0x99, {0x01}, std::nullopt},
  };
  for (const auto& c : cases) {
    RequestBody rb;
    const bool ok = decode_request_body(c.type, c.bytes, rb);
    EXPECT_EQ(ok, c.want.has_value()) << int(c.type) << " " << hex(c.bytes);
    if (ok && c.want) {
      EXPECT_TRUE(rb == *c.want) << int(c.type) << " " << hex(c.bytes);
    }
    // Comparing the optionals checks refusal and value together: two empty ones are equal, and an
    // empty one differs from any body.
    EXPECT_TRUE(tovi_sim::decode_request(c.type, c.bytes) == c.want) << int(c.type) << " " << hex(c.bytes);
  }
}

TEST(LinkBodies, StreamHeads) {
  std::array<std::uint8_t, 16> b{};
  PostcardWriter w(b);
  encode(w, StreamDataHeader{7, 1000000});
  EXPECT_EQ(bytes_of(w.written()), (std::vector<std::uint8_t>{0x07, 0xC0, 0x84, 0x3D}));
  // The other form of the stream head has a fixed ten bytes, with the timestamp in the last eight,
  // low byte first: 1000000 is 0x0F4240. The same values take four bytes as varints.
  std::array<std::uint8_t, 10> host{};
  ASSERT_TRUE(tlink::encode_stream_data_header({7, 1000000}, host).ok());
  EXPECT_EQ(bytes_of(host), (std::vector<std::uint8_t>{0x07, 0, 0x40, 0x42, 0x0F, 0, 0, 0, 0, 0}));
  StreamDataHeader h;
  std::size_t used = 0;
  ASSERT_TRUE(decode_stream_data_header(w.written(), h, used));
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(h.timestamp, 1000000u);
  // Truncated and over-long varints are refused.
  EXPECT_FALSE(decode_stream_data_header(std::vector<std::uint8_t>{0x80}, h, used));
  // The third byte sets bit 16, which a 16-bit stream id cannot hold.
  EXPECT_FALSE(decode_stream_data_header(std::vector<std::uint8_t>{0xFF, 0xFF, 0x04, 0}, h, used));
}

TEST(LinkDiscover, DecodeAndAddress) {
  tlink::DiscoverReplyBody body;
  body.device_type = 2;
  body.firmware_version = {1, 4, 2};
  body.port = 7400;
  body.serial_number = {'H', 'X', '1', '2'};
  body.ip_address = {192, 168, 1, 20};
  std::vector<std::uint8_t> p{0, 0, 1};
  std::array<std::uint8_t, 40> tmp{};
  const auto n = tlink::encode_discover_reply_body(body, tmp);
  // Appends only the n bytes the encoder wrote. Any leftover zeros from tmp would be read as the
  // optional hand byte that follows the body.
  p.insert(p.end(), tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(n));
  auto r = tlink::decode_discover_reply(p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, body);
  EXPECT_FALSE(r->hand.has_value());
  EXPECT_EQ(tlink::format_device_address(*r), "192.168.1.20:7400");
  p.push_back(2);
  EXPECT_EQ(tlink::decode_discover_reply(p)->hand, 2);
  // Port 0 gives no usable address, so formatting returns nullopt even though the IP address is
  // set.
  r->body.port = 0;
  EXPECT_FALSE(tlink::format_device_address(*r).has_value());
  // One byte after the head is a truncated body, and two bytes are less than the head itself. Both
  // are refused.
  EXPECT_FALSE(tlink::decode_discover_reply(std::vector<std::uint8_t>{0, 0, 1, 2}).ok());
  EXPECT_FALSE(tlink::decode_discover_reply(std::vector<std::uint8_t>{0, 0}).ok());
}
