/*
 * Checks the Zenoh wire codec in both directions, without a session or socket. Messages are
 * encoded through a Writer into a Bytes buffer, then compared byte for byte or decoded again;
 * hand-written bytes cover the input that decoding must refuse with DecodeError. decode_batch
 * yields a list of transport messages, with the network messages that follow a frame header
 * gathered in that frame's entry, while decode_scouting reads a single scouting message under
 * limits given by the caller.
 */
#include <gtest/gtest.h>

#include "tovi_client/zenoh/codec.hpp"

using namespace tovi_client::zenoh;

namespace {
Bytes enc_zint(uint64_t v) {
  Bytes b;
  Writer w(b);
  w.zint(v);
  return b;
}
}  // namespace

// A zint carries seven bits per byte, lowest first, with 0x80 meaning that more follows: 300 is
// 0x2c with that bit set, 0xac, then 300 >> 7 = 2. The largest value takes nine bytes, not ten,
// because the ninth holds a full eight bits (8 * 7 + 8 = 64).
TEST(ZenohCodec, ZintTable) {
  struct Case {
    uint64_t v;
    Bytes wire;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {0xffffffffu, {0xff, 0xff, 0xff, 0xff, 0x0f}},
      {~uint64_t{0}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc_zint(c.v), c.wire) << c.v;
    EXPECT_EQ(zint_len(c.v), c.wire.size());
    Reader r(c.wire);
    EXPECT_EQ(r.zint(), c.v);
    EXPECT_TRUE(r.empty());
  }
  Bytes truncated{0x80, 0x80};
  Reader r(truncated);
  // Both bytes announce a successor, so the reader runs out of input in the middle of the number.
  EXPECT_THROW(r.zint(), DecodeError);
}

TEST(ZenohCodec, InitSynWireBytes) {
  InitMsg m;
  m.whatami = WhatAmI::Client;
  m.zid.size = 2;
  // The id is stored lowest byte first and goes on the wire in that order, while its text starts
  // with the highest byte: 0x34, 0x12 reads "1234".
  m.zid.bytes[0] = 0x34;
  m.zid.bytes[1] = 0x12;
  Bytes b;
  Writer w(b);
  encode(w, m);
  // header INIT, version, (zid len-1)<<4 | client, zid
  EXPECT_EQ(b, (Bytes{0x01, 0x09, 0x12, 0x34, 0x12}));
  auto msgs = decode_batch(b);
  ASSERT_EQ(msgs.size(), 1u);
  auto& got = std::get<InitMsg>(msgs[0].msg);
  EXPECT_FALSE(got.ack);
  EXPECT_EQ(got.whatami, WhatAmI::Client);
  EXPECT_EQ(got.zid, m.zid);
  EXPECT_EQ(got.zid.to_string(), "1234");
  // The five bytes carry no batch size, so the decoder has to supply 65535 itself.
  EXPECT_EQ(got.batch_size, 65535);
}

// Three messages stand back to back in one batch with no lengths between them, so each decode must
// stop exactly where the next message begins. The leases cover a whole number of seconds (3000 ms)
// and a fraction (2500 ms); both must come back in milliseconds.
TEST(ZenohCodec, InitAckAndOpenRoundTrip) {
  InitMsg ack;
  ack.ack = true;
  ack.zid = ZenohId::random();
  ack.batch_size = 8192;
  ack.cookie = {1, 2, 3, 4};
  OpenMsg syn;
  syn.lease_ms = 3000;
  syn.initial_sn = 12345;
  syn.cookie = ack.cookie;
  OpenMsg oack;
  oack.ack = true;
  oack.lease_ms = 2500;
  Bytes b;
  Writer w(b);
  encode(w, ack);
  encode(w, syn);
  encode(w, oack);
  auto msgs = decode_batch(b);
  ASSERT_EQ(msgs.size(), 3u);
  auto& a = std::get<InitMsg>(msgs[0].msg);
  EXPECT_TRUE(a.ack);
  EXPECT_EQ(a.batch_size, 8192);
  EXPECT_EQ(a.cookie, ack.cookie);
  EXPECT_EQ(a.zid, ack.zid);
  auto& s = std::get<OpenMsg>(msgs[1].msg);
  EXPECT_FALSE(s.ack);
  EXPECT_EQ(s.lease_ms, 3000u);
  EXPECT_EQ(s.initial_sn, 12345u);
  EXPECT_EQ(s.cookie, ack.cookie);
  auto& o = std::get<OpenMsg>(msgs[2].msg);
  EXPECT_TRUE(o.ack);
  EXPECT_EQ(o.lease_ms, 2500u);
}

TEST(ZenohCodec, FrameWithNetworkMessages) {
  Bytes b;
  Writer w(b);
  // Every network message encoded after this header belongs to the frame, which is why six of them
  // come back inside one transport message.
  encode(w, FrameHeader{true, 7});
  PutMsg put;
  put.payload = {'h', 'i'};
  put.encoding = Encoding{10, std::string("x")};
  put.attachment = Bytes{9};
  encode(w, NetworkMessage{PushMsg{WireExpr{0, "a/b", false}, put}});
  RequestMsg req;
  req.id = 5;
  req.key.suffix = "q/**";
  req.timeout_ms = 1500;
  req.target = 1;
  req.query.parameters = "kind=summary";
  req.query.body_encoding = Encoding{};
  req.query.body = {1, 2};
  encode(w, NetworkMessage{req});
  ResponseMsg resp;
  resp.rid = 5;
  resp.key.suffix = "q/x";
  resp.responder = ZenohId::random();
  resp.body = ErrMsg{std::nullopt, {'e'}};
  encode(w, NetworkMessage{resp});
  encode(w, NetworkMessage{ResponseFinalMsg{5}});
  DeclareMsg d;
  d.interest_id = 3;
  // An undeclaration that carries its key along with the id, so a receiver can tell which key went
  // without having seen id 42 declared.
  d.decl.kind = did::kUToken;
  d.decl.id = 42;
  d.decl.key = WireExpr{0, "tovi/S1/@alive", false};
  encode(w, NetworkMessage{d});
  InterestMsg in;
  in.id = 9;
  in.mode = interest_mode::kCurrentFuture;
  in.options = interest_opt::kTokens;
  in.key = WireExpr{0, "tovi/*/@alive", false};
  encode(w, NetworkMessage{in});

  auto msgs = decode_batch(b);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<FrameHeader>(msgs[0].msg).sn, 7u);
  auto& nm = msgs[0].messages;
  ASSERT_EQ(nm.size(), 6u);
  auto& p = std::get<PushMsg>(nm[0]);
  EXPECT_EQ(p.key.suffix, "a/b");
  auto& pp = std::get<PutMsg>(p.body);
  EXPECT_EQ(pp.payload, put.payload);
  EXPECT_EQ(pp.encoding, put.encoding);
  EXPECT_EQ(pp.attachment, put.attachment);
  auto& rq = std::get<RequestMsg>(nm[1]);
  EXPECT_EQ(rq.id, 5u);
  EXPECT_EQ(rq.timeout_ms, 1500u);
  EXPECT_EQ(rq.target, 1u);
  EXPECT_EQ(rq.query.parameters, "kind=summary");
  EXPECT_EQ(rq.query.body, (Bytes{1, 2}));
  auto& rs = std::get<ResponseMsg>(nm[2]);
  EXPECT_EQ(rs.responder, resp.responder);
  EXPECT_EQ(std::get<ErrMsg>(rs.body).payload, Bytes{'e'});
  EXPECT_EQ(std::get<ResponseFinalMsg>(nm[3]).rid, 5u);
  auto& dd = std::get<DeclareMsg>(nm[4]);
  EXPECT_EQ(dd.interest_id, 3u);
  EXPECT_EQ(dd.decl.kind, did::kUToken);
  ASSERT_TRUE(dd.decl.key.has_value());
  EXPECT_EQ(dd.decl.key->suffix, "tovi/S1/@alive");
  auto& ii = std::get<InterestMsg>(nm[5]);
  EXPECT_EQ(ii.mode, interest_mode::kCurrentFuture);
  EXPECT_TRUE(ii.options & interest_opt::kTokens);
  ASSERT_TRUE(ii.key.has_value());
  EXPECT_EQ(ii.key->suffix, "tovi/*/@alive");

  // Every strict prefix either decodes fewer messages or fails cleanly.
  for (size_t n = 0; n < b.size(); ++n) {
    // A cut between two messages may decode to fewer than six; a cut inside one must throw
    // DecodeError. Any other exception leaves the try block and fails the test.
    try {
      auto part = decode_batch(ByteView(b.data(), n));
      size_t count = 0;
      for (auto& t : part) count += t.messages.size();
      EXPECT_LT(count, 6u);
    } catch (const DecodeError&) {
    }
  }
}

namespace {
// The bytes of decoded transport messages written out again.
Bytes reencoded(const std::vector<TransportMessage>& msgs) {
  Bytes b;
  Writer w(b);
  for (const auto& tm : msgs) {
    // The visit picks the encode overload for the type held. The list and the fragment written
    // after it are empty for messages that have none, so they add no bytes.
    std::visit([&](const auto& m) { encode(w, m); }, tm.msg);
    for (const auto& n : tm.messages) encode(w, n);
    w.raw(tm.fragment);
  }
  return b;
}
}  // namespace

// One vector decodes batch after batch: each comes out as a fresh decode gives it, with nothing
// left of the batch before (a longer message list, a fragment, more transport messages).
TEST(ZenohCodec, BatchesDecodeIntoAReusedVector) {
  auto push = [](const std::string& key) {
    PutMsg p;
    p.payload.assign(key.begin(), key.end());
    return NetworkMessage{PushMsg{WireExpr{0, key, false}, p}};
  };
  // Sized once up front, because each Writer below appends to its element in place.
  std::vector<Bytes> batches(5);
  {
    Writer w(batches[0]);  // a frame of three
    encode(w, FrameHeader{true, 1});
    for (const char* k : {"a/1", "a/2", "a/3"}) encode(w, push(k));
  }
  {
    Writer w(batches[1]);  // a keep-alive, then a frame of one
    encode(w, KeepAliveMsg{});
    encode(w, FrameHeader{false, 2});
    encode(w, push("b/1"));
  }
  {
    Writer w(batches[2]);  // a fragment
    encode(w, FragmentHeader{true, true, 3});
    w.raw(std::string_view("part"));
  }
  {
    Writer w(batches[3]);  // an empty frame
    encode(w, FrameHeader{true, 4});
  }
  {
    Writer w(batches[4]);  // two frames
    encode(w, FrameHeader{true, 5});
    encode(w, push("c/1"));
    encode(w, FrameHeader{false, 6});
    encode(w, push("c/2"));
  }
  std::vector<TransportMessage> reused;
  // The second pass adds the step from the last batch back to the first, so two frames are also
  // followed by one frame of three messages.
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = 0; i < batches.size(); ++i) {
      SCOPED_TRACE(i);
      decode_batch(batches[i], reused);
      const auto fresh = decode_batch(batches[i]);
      // Must stop the test on a mismatch, since the loop below indexes both vectors by the same j.
      ASSERT_EQ(reused.size(), fresh.size());
      for (size_t j = 0; j < fresh.size(); ++j) {
        EXPECT_EQ(reused[j].msg.index(), fresh[j].msg.index());
        EXPECT_EQ(reused[j].messages.size(), fresh[j].messages.size());
        EXPECT_EQ(reused[j].fragment.size(), fresh[j].fragment.size());
      }
      // Equal sizes could still hide stale contents; writing everything out again compares each
      // byte with the source batch.
      EXPECT_EQ(reencoded(reused), batches[i]);
    }
  // A malformed batch throws as a fresh decode does, and the vector decodes the next one.
  const Bytes bad{0x05, 0x00, 0x3d};
  // The frame header is complete but its first network message breaks off after one byte, so the
  // failure comes once the vector is already in use. The next decode must show no trace of it.
  EXPECT_THROW(decode_batch(bad, reused), DecodeError);
  decode_batch(batches[0], reused);
  EXPECT_EQ(reencoded(reused), batches[0]);
}

TEST(ZenohCodec, Extensions) {
  // KeepAlive with an unknown optional z64 extension (id 0xA): skipped.
  Bytes opt{0x84, 0x2a, 0x05};
  // 0x84 is the keep-alive id 0x04 with the 0x80 bit that announces extensions. In 0x2a the low
  // four bits are the id 0xA and 0x20 marks a z64, whose value is the 0x05.
  EXPECT_EQ(decode_batch(opt).size(), 1u);
  // The same with the mandatory flag: rejected.
  Bytes mand{0x84, 0x3a, 0x05};
  // 0x3a differs from 0x2a only by the mandatory bit 0x10.
  EXPECT_THROW(decode_batch(mand), DecodeError);
  // A zbuf extension whose length runs past the batch: rejected.
  Bytes hostile{0x84, 0x4b, 0xff, 0xff, 0xff, 0xff, 0x0f};
  // The length reads as 4294967295 with no byte behind it. The extension is not mandatory, so even
  // skipping one has to check its length against the batch.
  EXPECT_THROW(decode_batch(hostile), DecodeError);
}

TEST(ZenohCodec, MalformedInputs) {
  // In the third byte of an init, the low two bits are the role and the high four the id length
  // less one: 0x03 gives the reserved role 3, and 0xf0 announces a 16-byte id of which nothing
  // follows.
  const Bytes cases[] = {
      {0x1f},                    // unknown transport id
      {0x01, 0x09, 0x03},        // init with reserved whatami
      {0x01, 0x09, 0xf0},        // init with zid truncated
      {0x05, 0x00, 0x1d, 0x00},  // frame: push without body
      {0x05, 0x00, 0x1d, 0x20, 0x00, 0xff, 0x01},  // suffix length beyond the batch
      {0x07},                    // join is multicast only
  };
  for (const auto& c : cases) EXPECT_THROW(decode_batch(c), DecodeError);
}

TEST(ZenohCodec, ZenohIdText) {
  auto id = ZenohId::parse("a1b2");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size, 2);
  EXPECT_EQ(id->bytes[0], 0xb2);
  EXPECT_EQ(id->to_string(), "a1b2");
  EXPECT_FALSE(ZenohId::parse("xyz"));
  EXPECT_FALSE(ZenohId::parse("0"));
}

TEST(ZenohCodec, ScoutingMessages) {
  ZenohId zid;
  zid.size = 2;
  zid.bytes[0] = 0x34;
  zid.bytes[1] = 0x12;
  // Exact bytes of a Scout for routers and peers, and of a peer's Hello with one locator.
  {
    Bytes b;
    Writer w(b);
    encode(w, ScoutMsg{kProtoVersion, 0x03, zid});
    // 0x1b is (2 - 1) << 4 for the id length, 0x08 for an id being present, and 0x03 for the kinds
    // sought.
    EXPECT_EQ(b, (Bytes{0x01, kProtoVersion, 0x1b, 0x34, 0x12}));
    auto m = std::get<ScoutMsg>(decode_scouting(b, 4, 64));
    EXPECT_EQ(m.what, 0x03);
    ASSERT_TRUE(m.zid);
    EXPECT_EQ(*m.zid, zid);
  }
  HelloMsg h;
  h.whatami = WhatAmI::Peer;
  h.zid = zid;
  h.locators = {"tcp/1.2.3.4:7447"};
  Bytes b;
  Writer w(b);
  encode(w, h);
  // 0x22 is the Hello id 0x02 with the 0x20 bit for locators; 0x11 is id length 2 and role peer.
  // Then come the id, one locator, and its length of 16 characters.
  Bytes want{0x22, kProtoVersion, 0x11, 0x34, 0x12, 0x01, 16};
  want.insert(want.end(), h.locators[0].begin(), h.locators[0].end());
  EXPECT_EQ(b, want);
  auto back = std::get<HelloMsg>(decode_scouting(b, 4, 64));
  EXPECT_EQ(back.whatami, WhatAmI::Peer);
  EXPECT_EQ(back.locators, h.locators);

  struct Bad {
    const char* what;
    Bytes wire;
    size_t max_locators, max_bytes;
  };
  // The first two rows reuse the valid Hello, so only the limits can refuse it: 15 is one byte
  // short of its locator, and 0 allows no locator at all. The hostile count, 4294967295, exceeds
  // even a bound of 1 << 20.
  const Bad bad[] = {
      {"locator past the length bound", want, 4, 15},
      {"locators past the count bound", want, 0, 64},
      {"hostile locator count", {0x22, kProtoVersion, 0x01, 0x34, 0xff, 0xff, 0xff, 0xff, 0x0f}, 1u << 20, 64},
      {"reserved whatami", {0x02, kProtoVersion, 0x03, 0x34}, 4, 64},
      {"zero zenoh id", {0x01, kProtoVersion, 0x08, 0x00}, 4, 64},
      {"truncated zenoh id", {0x02, kProtoVersion, 0xf0, 0x01}, 4, 64},
      {"not a scouting message", {0x05, kProtoVersion}, 4, 64},
      {"empty", {}, 4, 64},
  };
  for (const auto& c : bad) EXPECT_THROW(decode_scouting(c.wire, c.max_locators, c.max_bytes), DecodeError) << c.what;
}
