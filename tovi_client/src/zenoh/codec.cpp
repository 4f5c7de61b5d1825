/*
 * Turns zenoh messages into bytes and back: handshake, frames, network messages, declarations and
 * scouting datagrams. On the way in, decode_batch loops over decode_transport, which calls
 * decode_network for the contents of a frame, which in turn calls the helpers for declarations,
 * push bodies and queries. The encode overloads append the same fields in the same order through a
 * Writer, so a change to one side needs the matching change on the other. Message headers keep an
 * id in the low five bits and flags above it, and those flags alone tell the reader which optional
 * fields follow. Malformed input ends in a thrown DecodeError, not a partial result.
 */
#include "tovi_client/zenoh/codec.hpp"

#include <random>

namespace tovi_client::zenoh {

namespace {

// The top bit has two uses: in a message header it says that extensions follow, and in an
// extension header it says that another extension comes after this one.
constexpr uint8_t kFlagZ = 0x80;
// A unit extension has no body, a z64 one holds a single variable-length integer, and a zbuf one
// holds a length and that many bytes. The two-bit field could also hold 3, which read_exts
// rejects.
constexpr uint8_t kEncUnit = 0, kEncZ64 = 1, kEncZbuf = 2;

[[noreturn]] void fail(const char* what) { throw DecodeError(what); }

// Extensions ----------------------------------------------------------------

void ext_header(Writer& w, uint8_t id, bool mandatory, uint8_t enc, bool more) {
  // Bits 0-3 hold the id, bit 4 the mandatory mark, bits 5-6 the body encoding and bit 7 the
  // "more" flag. An optional zbuf extension with id 3 and nothing after it gives 0x03 | 0x40 =
  // 0x43.
  w.u8(static_cast<uint8_t>((id & 0x0f) | (mandatory ? 0x10 : 0) | (enc << 5) | (more ? kFlagZ : 0)));
}
void ext_z64(Writer& w, uint8_t id, bool mandatory, uint64_t v, bool more) {
  ext_header(w, id, mandatory, kEncZ64, more);
  w.zint(v);
}
void ext_zbuf(Writer& w, uint8_t id, bool mandatory, ByteView v, bool more) {
  ext_header(w, id, mandatory, kEncZbuf, more);
  w.bytes(v);
}

// Reads extensions while the Z flag says more follow. `known` returns true for
// the extensions it understood; an unknown mandatory one is an error, an unknown
// optional one is skipped.
template <class F>
void read_exts(Reader& r, bool more, F&& known) {
  while (more) {
    const uint8_t h = r.u8();
    // The flag is taken from each extension in turn, so the chain ends at the first header with
    // the bit clear. A writer that sets it on the last extension would make the reader take
    // message data for a header.
    more = (h & kFlagZ) != 0;
    Extension e;
    e.id = h & 0x0f;
    e.mandatory = (h & 0x10) != 0;
    e.enc = (h >> 5) & 0x3;
    switch (e.enc) {
      case kEncUnit: break;
      case kEncZ64: e.z64 = r.zint(); break;
      // zbuf is a view into the input, not a copy, so a callback that keeps the bytes has to copy
      // them.
      case kEncZbuf: e.zbuf = r.raw(r.zint_max(0xffffffffu)); break;
      default: fail("extension with a reserved encoding");
    }
    // The body has already been consumed here, so skipping an unknown optional extension takes no
    // further work. Callbacks also return false for a known id with an unexpected encoding, which
    // puts it under the same rule.
    if (!known(e) && e.mandatory) fail("unknown mandatory extension");
  }
}
// Only optional extensions are skipped: since the callback recognises nothing, a mandatory one
// still makes read_exts throw.
void skip_exts(Reader& r, bool more) {
  read_exts(r, more, [](const Extension&) { return false; });
}

// Core types ----------------------------------------------------------------

ZenohId read_zid(Reader& r, size_t len) {
  // The length must be checked before the copy below, because the id's storage is 16 bytes.
  if (len == 0 || len > 16) fail("zenoh id length out of range");
  ZenohId id;
  auto b = r.raw(len);
  std::copy(b.begin(), b.end(), id.bytes.begin());
  id.size = static_cast<uint8_t>(len);
  // An all-zero id is refused, as it is in ZenohId::parse.
  if (std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) fail("zero zenoh id");
  return id;
}

void write_encoding(Writer& w, const Encoding& e) {
  // The low bit says whether a schema string follows and the id sits above it: id 10 is written as
  // 20 without a schema and as 21 with one.
  w.zint((uint64_t{e.id} << 1) | (e.schema ? 1 : 0));
  if (e.schema) w.str(*e.schema);
}
Encoding read_encoding(Reader& r) {
  const uint64_t v = r.zint_max(0xffffffffu);
  Encoding e;
  // The check has to come before the cast: a raw value of 0x20000 gives id 0x10000, which would
  // narrow to 0 and pass for a valid encoding.
  if ((v >> 1) > 0xffff) fail("encoding id out of range");
  e.id = static_cast<uint16_t>(v >> 1);
  if (v & 1) {
    auto s = r.raw(r.zint_max(0xff));
    e.schema = std::string(s.begin(), s.end());
  }
  return e;
}

void write_timestamp(Writer& w, const Timestamp& t) {
  w.zint(t.time);
  w.bytes(t.id.view());
}
Timestamp read_timestamp(Reader& r) {
  Timestamp t;
  t.time = r.zint();
  // The id length is a full integer here, whereas handshake and scouting messages pack it into
  // four bits. zint_max sets the upper bound and read_zid rejects zero.
  t.id = read_zid(r, r.zint_max(16));
  return t;
}

// Nothing in these bytes shows whether a suffix is present. The enclosing header must say so
// through the flag from wire_flags or an equivalent bit, or the reader will misplace what follows.
void write_wire(Writer& w, const WireExpr& k) {
  w.zint(k.scope);
  if (!k.suffix.empty()) w.str(k.suffix);
}
// Both booleans come from bits of the enclosing header, so that header has to be read first.
WireExpr read_wire(Reader& r, bool named, bool mapping) {
  WireExpr k;
  k.scope = static_cast<uint16_t>(r.zint_max(0xffff));
  if (named) k.suffix = r.str();
  k.sender_mapping = mapping;
  return k;
}
// Gives the two header bits that match write_wire: 0x20 for a suffix and 0x40 for sender_mapping.
// These are the positions shared by push, request, response and most declaration headers.
uint8_t wire_flags(const WireExpr& k) {
  return static_cast<uint8_t>((k.suffix.empty() ? 0 : 0x20) | (k.sender_mapping ? 0x40 : 0));
}

// The wire-expression extension of undeclarations: flags, scope, raw suffix.
Bytes wire_ext_body(const WireExpr& k) {
  Bytes b;
  Writer w(b);
  // The flag bits are 1 and 2 here, not the 0x20 and 0x40 that wire_flags returns, so the two
  // cannot be swapped.
  w.u8(static_cast<uint8_t>((k.suffix.empty() ? 0 : 1) | (k.sender_mapping ? 2 : 0)));
  w.zint(k.scope);
  w.raw(k.suffix);
  return b;
}
WireExpr read_wire_ext(ByteView body) {
  Reader r(body);
  const uint8_t flags = r.u8();
  WireExpr k;
  k.scope = static_cast<uint16_t>(r.zint_max(0xffff));
  k.sender_mapping = (flags & 2) != 0;
  // The suffix has no length of its own; it runs to the end of the extension body, which is why
  // the Reader is built over that body alone.
  if (flags & 1) {
    auto s = r.rest();
    k.suffix.assign(s.begin(), s.end());
  }
  return k;
}

// Zenoh messages --------------------------------------------------------------

constexpr uint8_t kPut = 0x01, kDel = 0x02, kQuery = 0x03, kReply = 0x04, kErr = 0x05;

// The header byte goes out first, so the optional fields are tested once for their flags and again
// when written. A put with an encoding and an attachment starts with 0x01 | 0x40 | 0x80 = 0xc1.
void write_push_body(Writer& w, const PushBody& b) {
  if (auto* p = std::get_if<PutMsg>(&b)) {
    uint8_t h = kPut;
    if (p->timestamp) h |= 0x20;
    if (p->encoding) h |= 0x40;
    if (p->attachment) h |= kFlagZ;
    w.u8(h);
    if (p->timestamp) write_timestamp(w, *p->timestamp);
    if (p->encoding) write_encoding(w, *p->encoding);
    if (p->attachment) ext_zbuf(w, 0x3, false, *p->attachment, false);
    w.bytes(p->payload);
  } else {
    const auto& d = std::get<DelMsg>(b);
    uint8_t h = kDel;
    if (d.timestamp) h |= 0x20;
    if (d.attachment) h |= kFlagZ;
    w.u8(h);
    if (d.timestamp) write_timestamp(w, *d.timestamp);
    // Attachments use extension id 0x2 in a delete but 0x3 in a put, and read_push_body keeps the
    // same distinction.
    if (d.attachment) ext_zbuf(w, 0x2, false, *d.attachment, false);
  }
}

PushBody read_push_body(Reader& r) {
  const uint8_t h = r.u8();
  const uint8_t id = h & 0x1f;
  if (id == kPut) {
    PutMsg p;
    if (h & 0x20) p.timestamp = read_timestamp(r);
    if (h & 0x40) p.encoding = read_encoding(r);
    read_exts(r, h & kFlagZ, [&](const Extension& e) {
      if (e.id == 0x1 && e.enc == kEncZbuf) return true;  // source info
      if (e.id == 0x3 && e.enc == kEncZbuf) {
        p.attachment = Bytes(e.zbuf.begin(), e.zbuf.end());
        return true;
      }
      return false;
    });
    // The payload is copied out of the input, so the returned message does not depend on the
    // receive buffer.
    auto pl = r.bytes();
    p.payload.assign(pl.begin(), pl.end());
    return p;
  }
  if (id == kDel) {
    DelMsg d;
    if (h & 0x20) d.timestamp = read_timestamp(r);
    read_exts(r, h & kFlagZ, [&](const Extension& e) {
      // Recognised but not stored; returning true keeps a mandatory one from being treated as
      // unknown.
      if (e.id == 0x1 && e.enc == kEncZbuf) return true;
      if (e.id == 0x2 && e.enc == kEncZbuf) {
        d.attachment = Bytes(e.zbuf.begin(), e.zbuf.end());
        return true;
      }
      return false;
    });
    return d;
  }
  fail("expected a put or delete");
}

void write_query(Writer& w, const QueryMsg& q) {
  uint8_t h = kQuery;
  if (q.consolidation) h |= 0x20;
  if (!q.parameters.empty()) h |= 0x40;
  const int n = (q.body_encoding ? 1 : 0) + (q.attachment ? 1 : 0);
  if (n) h |= kFlagZ;
  w.u8(h);
  if (q.consolidation) w.zint(*q.consolidation);
  if (!q.parameters.empty()) w.str(q.parameters);
  // The query body travels only inside this extension, behind its encoding, so it is sent only
  // when body_encoding is set.
  if (q.body_encoding) {
    Bytes body;
    Writer bw(body);
    write_encoding(bw, *q.body_encoding);
    // No length is written for the body, since the extension's own length bounds it. read_query
    // takes whatever follows the encoding.
    bw.raw(q.body);
    // The "more" flag has to match whether the attachment extension is written next.
    ext_zbuf(w, 0x3, false, body, q.attachment.has_value());
  }
  if (q.attachment) ext_zbuf(w, 0x5, false, *q.attachment, false);
}

QueryMsg read_query(Reader& r) {
  const uint8_t h = r.u8();
  if ((h & 0x1f) != kQuery) fail("expected a query");
  QueryMsg q;
  if (h & 0x20) q.consolidation = r.zint();
  if (h & 0x40) q.parameters = r.str();
  read_exts(r, h & kFlagZ, [&](const Extension& e) {
    if (e.id == 0x1 && e.enc == kEncZbuf) return true;
    if (e.id == 0x3 && e.enc == kEncZbuf) {
      Reader br(e.zbuf);
      q.body_encoding = read_encoding(br);
      auto rest = br.rest();
      q.body.assign(rest.begin(), rest.end());
      return true;
    }
    if (e.id == 0x5 && e.enc == kEncZbuf) {
      q.attachment = Bytes(e.zbuf.begin(), e.zbuf.end());
      return true;
    }
    return false;
  });
  return q;
}

// Network messages -------------------------------------------------------------

void write_declaration(Writer& w, const Declaration& d) {
  const WireExpr empty;
  // A declaration without a key is written with a default WireExpr, which lets the cases below use
  // k without a check. The undeclarations test d.key itself, because there the key is optional on
  // the wire.
  const WireExpr& k = d.key ? *d.key : empty;
  switch (d.kind) {
    case did::kKeyExpr:
      // Only the suffix bit is set here. sender_mapping is not transmitted for this kind, and
      // read_declaration passes false for it.
      w.u8(static_cast<uint8_t>(did::kKeyExpr | (k.suffix.empty() ? 0 : 0x20)));
      w.zint(d.id);
      write_wire(w, k);
      break;
    case did::kSubscriber:
    case did::kToken:
      w.u8(static_cast<uint8_t>(d.kind | wire_flags(k)));
      w.zint(d.id);
      write_wire(w, k);
      break;
    case did::kQueryable: {
      // The extension is left out when the queryable is incomplete and at distance 0, and the
      // decoder then leaves both fields as Declaration initialises them.
      const bool info = d.complete || d.distance != 0;
      w.u8(static_cast<uint8_t>(d.kind | wire_flags(k) | (info ? kFlagZ : 0)));
      w.zint(d.id);
      write_wire(w, k);
      // Bit 0 holds complete and the distance starts at bit 8: a complete queryable at distance 3
      // is sent as 0x301.
      if (info) ext_z64(w, 0x1, false, (d.complete ? 1u : 0u) | (uint64_t{d.distance} << 8), false);
      break;
    }
    case did::kUKeyExpr:
      w.u8(did::kUKeyExpr);
      w.zint(d.id);
      break;
    case did::kUSubscriber:
    case did::kUQueryable:
    case did::kUToken:
      w.u8(static_cast<uint8_t>(d.kind | (d.key ? kFlagZ : 0)));
      w.zint(d.id);
      // This extension is marked mandatory, so a receiver that applies the rule in read_exts must
      // understand it or reject the message.
      if (d.key) ext_zbuf(w, 0x0f, true, wire_ext_body(*d.key), false);
      break;
    default:
      // The final marker is a lone header byte with neither id nor key. Kinds not listed above are
      // written this way too.
      w.u8(did::kFinal);
      break;
  }
}

Declaration read_declaration(Reader& r) {
  const uint8_t h = r.u8();
  Declaration d;
  d.kind = h & 0x1f;
  const bool z = h & kFlagZ;
  auto wire_ext = [&](const Extension& e) {
    if (e.id == 0x0f && e.enc == kEncZbuf) {
      d.key = read_wire_ext(e.zbuf);
      return true;
    }
    return false;
  };
  switch (d.kind) {
    case did::kKeyExpr:
      // Key expression ids are held to 16 bits, the same range read_wire allows for a scope, while
      // the other declarations take 32-bit ids.
      d.id = r.zint_max(0xffff);
      d.key = read_wire(r, h & 0x20, false);
      skip_exts(r, z);
      break;
    case did::kSubscriber:
    case did::kToken:
      d.id = r.zint_max(0xffffffffu);
      d.key = read_wire(r, h & 0x20, h & 0x40);
      skip_exts(r, z);
      break;
    case did::kQueryable:
      d.id = r.zint_max(0xffffffffu);
      d.key = read_wire(r, h & 0x20, h & 0x40);
      read_exts(r, z, [&](const Extension& e) {
        if (e.id == 0x1 && e.enc == kEncZ64) {
          d.complete = (e.z64 & 1) != 0;
          d.distance = static_cast<uint16_t>(e.z64 >> 8);
          return true;
        }
        return false;
      });
      break;
    case did::kUKeyExpr:
      d.id = r.zint_max(0xffff);
      skip_exts(r, z);
      break;
    case did::kUSubscriber:
    case did::kUQueryable:
    case did::kUToken:
      d.id = r.zint_max(0xffffffffu);
      // The key stays unset when the extension is absent, leaving the id as the only reference to
      // the earlier declaration.
      read_exts(r, z, wire_ext);
      break;
    case did::kFinal:
      skip_exts(r, z);
      break;
    default:
      fail("unknown declaration");
  }
  return d;
}

// Network-message extensions every message may carry: QoS (0x1), timestamp
// (0x2), node id (0x3, mandatory), timestamp stack (0x7).
bool common_net_ext(const Extension& e) {
  // This only recognises the extensions and keeps no value. A caller that needs one, as push does
  // for QoS, must store it before calling here.
  return (e.id == 0x1 && e.enc == kEncZ64) || (e.id == 0x2 && e.enc == kEncZbuf) ||
         (e.id == 0x3 && e.enc == kEncZ64) || (e.id == 0x7 && e.enc == kEncZbuf);
}

}  // namespace

// Primitives -----------------------------------------------------------------

void Writer::zint(uint64_t v) {
  // Seven bits go out per byte, lowest first, with the top bit meaning that more follow: 300
  // becomes 0xac 0x02. After eight rounds 56 bits are gone and the other 8 fit whole in the last
  // byte, so the largest value takes nine bytes of 0xff, not ten.
  for (int i = 0; i < 8 && v > 0x7f; ++i) {
    out_.push_back(static_cast<uint8_t>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<uint8_t>(v));  // the ninth byte carries 8 bits
}

// Gives the size Writer::zint would produce without writing anything: 1 for 127, 2 for 128 and 9
// for the largest value. The cap of nine must stay in step with that loop.
size_t zint_len(uint64_t v) {
  size_t n = 1;
  while (n < 9 && v > 0x7f) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Looks at the next byte without consuming it, which lets the frame loop in decode_transport stop
// before a byte that belongs to the next message.
uint8_t Reader::peek() const {
  if (p_ == end_) fail("truncated message");
  return *p_;
}
uint8_t Reader::u8() {
  if (p_ == end_) fail("truncated message");
  return *p_++;
}
uint64_t Reader::zint() {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const uint8_t b = u8();
    v |= uint64_t{b & 0x7fu} << (7 * i);
    if (!(b & 0x80)) return v;
  }
  // A ninth byte supplies the top 8 bits in full, so its high bit is data, not a continuation
  // mark. That also limits the read to nine bytes for any input.
  return v | (uint64_t{u8()} << 56);
}
uint64_t Reader::zint_max(uint64_t max) {
  const uint64_t v = zint();
  // Callers cast the result to narrower types, so the bound passed in is what keeps those casts
  // from dropping bits.
  if (v > max) fail("integer out of range");
  return v;
}
ByteView Reader::raw(size_t n) {
  // Comparing the length with what is left, before moving the pointer, avoids computing an address
  // past the buffer when n is huge.
  if (n > remaining()) fail("truncated message");
  ByteView v(p_, n);
  p_ += n;
  return v;
}
// The limit is measured before the length prefix is read, so it is slightly generous. With 5 bytes
// left and a prefix of 5 it passes, and raw then throws because only 4 remain.
ByteView Reader::bytes() { return raw(zint_max(remaining())); }
std::string Reader::str() {
  auto b = bytes();
  return std::string(b.begin(), b.end());
}

ZenohId ZenohId::random() {
  std::random_device rd;
  ZenohId id;
  for (auto& b : id.bytes) b = static_cast<uint8_t>(rd());
  if (id.bytes[15] == 0) id.bytes[15] = 1;  // keep the full 16 significant bytes
  id.size = 16;
  return id;
}

std::string ZenohId::to_string() const {
  static const char* hex = "0123456789abcdef";
  std::string s;
  // The most significant byte is stored last, so the walk runs backwards. Bytes {0x0b, 0x0a} give
  // "0a0b", printed as "a0b" once leading zeros are removed. The index is signed so that it can
  // reach -1 and end the loop.
  for (int i = size - 1; i >= 0; --i) {
    s.push_back(hex[bytes[i] >> 4]);
    s.push_back(hex[bytes[i] & 0xf]);
  }
  const auto nz = s.find_first_not_of('0');
  // An empty or all-zero id prints as "0", which parse does not accept back.
  return nz == std::string::npos ? "0" : s.substr(nz);
}

std::optional<ZenohId> ZenohId::parse(std::string_view hex) {
  if (hex.empty() || hex.size() > 32) return std::nullopt;
  ZenohId id;
  // The digits are ORed in below, so the array has to start out as zeros.
  id.bytes.fill(0);
  for (size_t i = 0; i < hex.size(); ++i) {
    // Digits are taken from the right, two per byte with the low nibble first, which inverts
    // to_string and allows an odd count: "a0b" gives bytes {0x0b, 0x0a}.
    const char c = hex[hex.size() - 1 - i];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::nullopt;
    id.bytes[i / 2] |= static_cast<uint8_t>(v << ((i % 2) * 4));
  }
  // The size comes from the value, not from the number of digits, so leading zeros do not count:
  // "00ff" yields a one-byte id.
  uint8_t size = 16;
  while (size > 0 && id.bytes[size - 1] == 0) --size;
  if (size == 0) return std::nullopt;
  id.size = size;
  return id;
}

const char* to_string(WhatAmI w) {
  switch (w) {
    case WhatAmI::Router: return "router";
    case WhatAmI::Peer: return "peer";
    case WhatAmI::Client: return "client";
  }
  return "?";
}

// Transport messages ------------------------------------------------------------

void encode(Writer& w, const InitMsg& m) {
  // Resolution and batch size travel together or not at all. When both equal these values the
  // block is omitted, and the decoder keeps what InitMsg starts with.
  const bool sizes = m.resolution != kDefaultResolution || m.batch_size != 65535;
  uint8_t h = tid::kInit;
  if (m.ack) h |= 0x20;
  if (sizes) h |= 0x40;
  if (m.patch) h |= kFlagZ;
  w.u8(h);
  w.u8(m.version);
  const uint8_t wai = m.whatami == WhatAmI::Router ? 0 : m.whatami == WhatAmI::Peer ? 1 : 2;
  // Storing size - 1 lets four bits cover lengths 1 to 16, so the id must be set before encoding.
  // A client with a 16-byte id gives 0xf2.
  w.u8(static_cast<uint8_t>(((m.zid.size - 1) << 4) | wai));
  w.raw(m.zid.view());
  if (sizes) {
    w.u8(m.resolution);
    // The batch size is a fixed two bytes, low byte first, not a variable-length integer: 1500 is
    // sent as 0xdc 0x05.
    w.u8(static_cast<uint8_t>(m.batch_size & 0xff));
    w.u8(static_cast<uint8_t>(m.batch_size >> 8));
  }
  // The cookie is carried by the Init acknowledgement and by the Open that is not one, so the ack
  // test is reversed in the OpenMsg encoder.
  if (m.ack) w.bytes(m.cookie);
  if (m.patch) ext_z64(w, 0x7, false, m.patch, false);
}

void encode(Writer& w, const OpenMsg& m) {
  // Whole seconds are sent in seconds with flag 0x40 set: 10000 ms goes out as 10 with the flag,
  // 1500 ms as 1500 without it.
  const bool secs = m.lease_ms % 1000 == 0;
  uint8_t h = tid::kOpen;
  if (m.ack) h |= 0x20;
  if (secs) h |= 0x40;
  w.u8(h);
  w.zint(secs ? m.lease_ms / 1000 : m.lease_ms);
  w.zint(m.initial_sn);
  if (!m.ack) w.bytes(m.cookie);
}

void encode(Writer& w, const CloseMsg& m) {
  w.u8(static_cast<uint8_t>(tid::kClose | (m.session ? 0x20 : 0)));
  w.u8(m.reason);
}

void encode(Writer& w, const KeepAliveMsg&) { w.u8(tid::kKeepAlive); }

// Writes the header alone. The network messages are appended after it with no count or length, as
// the decoder reads them until something else appears.
void encode(Writer& w, const FrameHeader& m) {
  w.u8(static_cast<uint8_t>(tid::kFrame | (m.reliable ? 0x20 : 0)));
  w.zint(m.sn);
}

void encode(Writer& w, const FragmentHeader& m) {
  w.u8(static_cast<uint8_t>(tid::kFragment | (m.reliable ? 0x20 : 0) | (m.more ? 0x40 : 0) | (m.first ? kFlagZ : 0)));
  w.zint(m.sn);
  // The first fragment is marked by an extension with no body. It is the only one written, so
  // m.first also decides the Z flag above.
  if (m.first) ext_header(w, 0x2, false, kEncUnit, false);
}

void encode(Writer& w, const NetworkMessage& msg) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, PushMsg>) {
          w.u8(static_cast<uint8_t>(nid::kPush | wire_flags(m.key) | (m.qos ? kFlagZ : 0)));
          write_wire(w, m.key);
          if (m.qos) ext_z64(w, 0x1, false, *m.qos, false);
          write_push_body(w, m.body);
        } else if constexpr (std::is_same_v<T, RequestMsg>) {
          const int n = (m.target ? 1 : 0) + (m.budget ? 1 : 0) + (m.timeout_ms ? 1 : 0);
          w.u8(static_cast<uint8_t>(nid::kRequest | wire_flags(m.key) | (n ? kFlagZ : 0)));
          w.zint(m.id);
          write_wire(w, m.key);
          int left = n;
          // A target of 0 counts as absent and is not sent. `left` drops with each extension
          // written, so the last one has a clear "more" flag: with target and timeout set, n is 2
          // and the flags are true, then false.
          if (m.target) ext_z64(w, 0x4, true, m.target, --left > 0);
          if (m.budget) ext_z64(w, 0x5, false, *m.budget, --left > 0);
          if (m.timeout_ms) ext_z64(w, 0x6, false, *m.timeout_ms, --left > 0);
          write_query(w, m.query);
        } else if constexpr (std::is_same_v<T, ResponseMsg>) {
          w.u8(static_cast<uint8_t>(nid::kResponse | wire_flags(m.key) | (m.responder ? kFlagZ : 0)));
          w.zint(m.rid);
          write_wire(w, m.key);
          if (m.responder) {
            Bytes b;
            Writer bw(b);
            // The high nibble holds the id length minus one, as in the handshake, and the low
            // nibble is left at zero.
            bw.u8(static_cast<uint8_t>((m.responder->size - 1) << 4));
            bw.raw(m.responder->view());
            bw.zint(0);  // entity id
            ext_zbuf(w, 0x3, false, b, false);
          }
          if (auto* rep = std::get_if<ReplyMsg>(&m.body)) {
            w.u8(static_cast<uint8_t>(kReply | (rep->consolidation ? 0x20 : 0)));
            if (rep->consolidation) w.zint(*rep->consolidation);
            write_push_body(w, rep->body);
          } else {
            const auto& e = std::get<ErrMsg>(m.body);
            w.u8(static_cast<uint8_t>(kErr | (e.encoding ? 0x40 : 0)));
            if (e.encoding) write_encoding(w, *e.encoding);
            w.bytes(e.payload);
          }
        } else if constexpr (std::is_same_v<T, ResponseFinalMsg>) {
          w.u8(nid::kResponseFinal);
          w.zint(m.rid);
        } else if constexpr (std::is_same_v<T, DeclareMsg>) {
          w.u8(static_cast<uint8_t>(nid::kDeclare | (m.interest_id ? 0x20 : 0)));
          if (m.interest_id) w.zint(*m.interest_id);
          write_declaration(w, m.decl);
        } else if constexpr (std::is_same_v<T, InterestMsg>) {
          // The mode takes header bits 5 and 6, so it must stay below 4; a larger value would
          // spill into the Z flag.
          w.u8(static_cast<uint8_t>(nid::kInterest | (m.mode << 5)));
          w.zint(m.id);
          if (m.mode != interest_mode::kFinal) {
            // Only these bits are taken from the caller. The restricted, named and mapping bits
            // are derived from m.key, so they match what write_wire emits even when options holds
            // a whole byte kept by decode_network.
            uint8_t opt = m.options & (interest_opt::kKeyExprs | interest_opt::kSubscribers |
                                       interest_opt::kQueryables | interest_opt::kTokens | interest_opt::kAggregate);
            if (m.key) {
              opt |= interest_opt::kRestricted;
              if (!m.key->suffix.empty()) opt |= interest_opt::kNamed;
              if (m.key->sender_mapping) opt |= interest_opt::kMapping;
            }
            w.u8(opt);
            if (m.key) write_wire(w, *m.key);
          }
        } else {
          w.u8(nid::kOam);  // unit body
          w.zint(m.id);
        }
      },
      msg);
}

// Reads exactly one message and leaves the reader at the byte after it, which the frame loop
// depends on to find the next one.
NetworkMessage decode_network(Reader& r) {
  const uint8_t h = r.u8();
  const bool z = h & kFlagZ;
  switch (h & 0x1f) {
    case nid::kPush: {
      PushMsg m;
      m.key = read_wire(r, h & 0x20, h & 0x40);
      read_exts(r, z, [&](const Extension& e) {
        if (e.id == 0x1 && e.enc == kEncZ64) m.qos = e.z64;
        return common_net_ext(e);
      });
      m.body = read_push_body(r);
      return m;
    }
    case nid::kRequest: {
      RequestMsg m;
      m.id = r.zint_max(0xffffffffu);
      m.key = read_wire(r, h & 0x20, h & 0x40);
      read_exts(r, z, [&](const Extension& e) {
        if (e.id == 0x4 && e.enc == kEncZ64) {
          m.target = e.z64;
          return true;
        }
        if (e.id == 0x5 && e.enc == kEncZ64) {
          m.budget = e.z64;
          return true;
        }
        if (e.id == 0x6 && e.enc == kEncZ64) {
          m.timeout_ms = e.z64;
          return true;
        }
        return common_net_ext(e);
      });
      m.query = read_query(r);
      return m;
    }
    case nid::kResponse: {
      ResponseMsg m;
      m.rid = r.zint_max(0xffffffffu);
      m.key = read_wire(r, h & 0x20, h & 0x40);
      read_exts(r, z, [&](const Extension& e) {
        // Extension 0x3 has two meanings told apart by encoding: a zbuf is the responder, while a
        // z64 is the node id and falls through to common_net_ext.
        if (e.id == 0x3 && e.enc == kEncZbuf) {
          Reader er(e.zbuf);
          const uint8_t f = er.u8();
          // The entity id after the zenoh id is left unread. It stays inside the extension body,
          // so the outer reader is not affected.
          m.responder = read_zid(er, 1 + (f >> 4));
          return true;
        }
        return common_net_ext(e);
      });
      const uint8_t bh = r.u8();
      const uint8_t bid = bh & 0x1f;
      if (bid == kReply) {
        ReplyMsg rep;
        if (bh & 0x20) rep.consolidation = r.zint();
        skip_exts(r, bh & kFlagZ);
        rep.body = read_push_body(r);
        m.body = std::move(rep);
      } else if (bid == kErr) {
        ErrMsg e;
        if (bh & 0x40) e.encoding = read_encoding(r);
        read_exts(r, bh & kFlagZ, [](const Extension& x) { return x.id == 0x1 && x.enc == kEncZbuf; });
        auto pl = r.bytes();
        e.payload.assign(pl.begin(), pl.end());
        m.body = std::move(e);
      } else {
        fail("expected a reply or an error");
      }
      return m;
    }
    case nid::kResponseFinal: {
      ResponseFinalMsg m;
      m.rid = r.zint_max(0xffffffffu);
      read_exts(r, z, common_net_ext);
      return m;
    }
    case nid::kDeclare: {
      DeclareMsg m;
      if (h & 0x20) m.interest_id = r.zint_max(0xffffffffu);
      // These extensions belong to the outer message. The declaration after them has its own
      // header and Z flag, handled in read_declaration.
      read_exts(r, z, common_net_ext);
      m.decl = read_declaration(r);
      return m;
    }
    case nid::kInterest: {
      InterestMsg m;
      m.mode = (h >> 5) & 0x3;
      m.id = r.zint_max(0xffffffffu);
      if (m.mode != interest_mode::kFinal) {
        const uint8_t opt = r.u8();
        m.options = opt;
        if (opt & interest_opt::kRestricted)
          m.key = read_wire(r, opt & interest_opt::kNamed, opt & interest_opt::kMapping);
      }
      read_exts(r, z, common_net_ext);
      return m;
    }
    case nid::kOam: {
      NetworkOamMsg m;
      const uint8_t enc = (h >> 5) & 0x3;
      m.id = r.zint_max(0xffff);
      read_exts(r, z, common_net_ext);
      // The body is read and dropped, since the reader has to move past it to reach the next
      // message in the frame.
      if (enc == kEncZ64) r.zint();
      else if (enc == kEncZbuf) r.bytes();
      else if (enc != kEncUnit) fail("reserved OAM encoding");
      return m;
    }
    default:
      fail("unknown network message");
  }
}

void decode_transport(Reader& r, TransportMessage& out) {
  // decode_batch passes in slots used for earlier batches, and only frames and fragments fill
  // these two members, so old contents must be cleared for the other kinds.
  out.messages.clear();
  out.fragment = {};
  const uint8_t h = r.u8();
  const bool z = h & kFlagZ;
  switch (h & 0x1f) {
    case tid::kInit: {
      InitMsg m;
      m.ack = h & 0x20;
      m.version = r.u8();
      const uint8_t f = r.u8();
      switch (f & 0x3) {
        case 0: m.whatami = WhatAmI::Router; break;
        case 1: m.whatami = WhatAmI::Peer; break;
        case 2: m.whatami = WhatAmI::Client; break;
        default: fail("bad whatami");
      }
      m.zid = read_zid(r, 1 + (f >> 4));
      if (h & 0x40) {
        m.resolution = r.u8() & 0x3f;
        // The two reads are separate initialisers, which C++ evaluates left to right. As operands
        // of a single expression their order would not be guaranteed.
        const uint8_t lo = r.u8(), hi = r.u8();
        m.batch_size = static_cast<uint16_t>(lo | (hi << 8));
      }
      if (m.ack) {
        auto c = r.bytes();
        m.cookie.assign(c.begin(), c.end());
      }
      read_exts(r, z, [&](const Extension& e) {
        if (e.id == 0x7 && e.enc == kEncZ64) {
          m.patch = e.z64;
          return true;
        }
        return false;
      });
      out.msg = std::move(m);
      break;
    }
    case tid::kOpen: {
      OpenMsg m;
      m.ack = h & 0x20;
      const uint64_t lease = r.zint();
      if (h & 0x40) {
        // Checked before multiplying, so that a huge number of seconds cannot wrap around into a
        // short lease.
        if (lease > (~uint64_t{0}) / 1000) fail("lease out of range");
        m.lease_ms = lease * 1000;
      } else {
        m.lease_ms = lease;
      }
      m.initial_sn = r.zint();
      if (!m.ack) {
        auto c = r.bytes();
        m.cookie.assign(c.begin(), c.end());
      }
      skip_exts(r, z);
      out.msg = std::move(m);
      break;
    }
    case tid::kClose: {
      CloseMsg m;
      m.session = h & 0x20;
      m.reason = r.u8();
      skip_exts(r, z);
      out.msg = m;
      break;
    }
    case tid::kKeepAlive:
      skip_exts(r, z);
      out.msg = KeepAliveMsg{};
      break;
    case tid::kOam: {
      const uint8_t enc = (h >> 5) & 0x3;
      r.zint_max(0xffff);
      skip_exts(r, z);
      if (enc == kEncZ64) r.zint();
      else if (enc == kEncZbuf) r.bytes();
      else if (enc != kEncUnit) fail("reserved OAM encoding");
      // The content is discarded and the message is reported as a keep-alive, so the caller has no
      // separate type to handle.
      out.msg = KeepAliveMsg{};
      break;
    }
    // A frame does not state its length. Messages are read until the batch ends or the next byte
    // is not a network id; that byte is then taken as the start of another transport message, so
    // the two id ranges must not overlap.
    case tid::kFrame: {
      FrameHeader m;
      m.reliable = h & 0x20;
      m.sn = r.zint();
      read_exts(r, z, [](const Extension& e) { return e.id == 0x1 && e.enc == kEncZ64; });
      while (!r.empty() && is_network_id(r.peek())) out.messages.push_back(decode_network(r));
      out.msg = m;
      break;
    }
    case tid::kFragment: {
      FragmentHeader m;
      m.reliable = h & 0x20;
      m.more = h & 0x40;
      m.sn = r.zint();
      read_exts(r, z, [&](const Extension& e) {
        if (e.id == 0x2 && e.enc == kEncUnit) {
          m.first = true;
          return true;
        }
        // Both of these are accepted without being stored; only the first-fragment mark above
        // affects the result.
        return (e.id == 0x1 && e.enc == kEncZ64) || (e.id == 0x3 && e.enc == kEncUnit);
      });
      // The fragment data has no length prefix and takes the rest of the input, so a fragment has
      // to be the last message in its batch.
      out.fragment = r.rest();
      out.msg = m;
      break;
    }
    default:
      fail("unknown transport message");
  }
}


TransportMessage decode_transport(Reader& r) {
  TransportMessage out;
  decode_transport(r, out);
  return out;
}

std::vector<TransportMessage> decode_batch(ByteView batch) {
  std::vector<TransportMessage> out;
  decode_batch(batch, out);
  return out;
}

// Existing elements are overwritten in place, so a caller can pass the same vector for batch after
// batch. With 5 old entries and 2 messages, the first two are reused and the rest trimmed; an
// empty batch empties the vector. If decoding throws, the trim is not reached and out may mix new
// and old entries.
void decode_batch(ByteView batch, std::vector<TransportMessage>& out) {
  Reader r(batch);
  size_t n = 0;
  for (; !r.empty(); ++n) {
    if (n == out.size()) out.emplace_back();
    // Each call consumes at least the header byte or throws, so the loop always ends.
    decode_transport(r, out[n]);
  }
  out.resize(n);
}

// Scouting messages ---------------------------------------------------------------

void encode(Writer& w, const ScoutMsg& m) {
  w.u8(sid::kScout);
  w.u8(m.version);
  const uint8_t zid_len = m.zid ? static_cast<uint8_t>(m.zid->size - 1) : 0;
  // Bit 3 says whether an id is present, because a length nibble of 0 already means one byte. A
  // 16-byte id with a `what` of 3 gives 0xfb; without an id it is 0x03.
  w.u8(static_cast<uint8_t>((zid_len << 4) | (m.zid ? 0x08 : 0) | (m.what & 0x07)));
  if (m.zid) w.raw(m.zid->view());
}

void encode(Writer& w, const HelloMsg& m) {
  w.u8(static_cast<uint8_t>(sid::kHello | (m.locators.empty() ? 0 : 0x20)));
  w.u8(m.version);
  const uint8_t wai = m.whatami == WhatAmI::Router ? 0 : m.whatami == WhatAmI::Peer ? 1 : 2;
  w.u8(static_cast<uint8_t>(((m.zid.size - 1) << 4) | wai));
  w.raw(m.zid.view());
  if (!m.locators.empty()) {
    w.zint(m.locators.size());
    for (auto& l : m.locators) w.str(l);
  }
}

// The caller sets the limits on locators, and both are checked before any string is stored. Bytes
// left after the message are ignored.
ScoutingMessage decode_scouting(ByteView datagram, size_t max_locators, size_t max_locator_bytes) {
  Reader r(datagram);
  const uint8_t h = r.u8();
  switch (h & 0x1f) {
    case sid::kScout: {
      ScoutMsg m;
      m.version = r.u8();
      const uint8_t b = r.u8();
      m.what = b & 0x07;
      if (b & 0x08) m.zid = read_zid(r, (b >> 4) + 1u);
      skip_exts(r, (h & kFlagZ) != 0);
      return m;
    }
    case sid::kHello: {
      HelloMsg m;
      m.version = r.u8();
      const uint8_t b = r.u8();
      switch (b & 0x03) {
        case 0: m.whatami = WhatAmI::Router; break;
        case 1: m.whatami = WhatAmI::Peer; break;
        case 2: m.whatami = WhatAmI::Client; break;
        default: fail("reserved whatami");
      }
      m.zid = read_zid(r, (b >> 4) + 1u);
      if (h & 0x20) {
        const uint64_t n = r.zint();
        if (n > max_locators) fail("too many locators");
        for (uint64_t i = 0; i < n; ++i) {
          const uint64_t len = r.zint();
          // Compared as a 64-bit value before the cast to size_t, which could otherwise cut a
          // large length down to a small one on a 32-bit target.
          if (len > max_locator_bytes) fail("locator too long");
          auto l = r.raw(static_cast<size_t>(len));
          m.locators.emplace_back(l.begin(), l.end());
        }
      }
      skip_exts(r, (h & kFlagZ) != 0);
      return m;
    }
    default: fail("not a scouting message");
  }
}

}  // namespace tovi_client::zenoh
