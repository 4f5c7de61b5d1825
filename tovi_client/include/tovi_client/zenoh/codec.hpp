#pragma once
// Zenoh 1.x wire codec (protocol version 0x09): variable-length integers,
// byte strings, zenoh ids, extensions and the transport and network messages
// this engine speaks. Decoding throws DecodeError on malformed input; the
// transport turns that into closing the link.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovi_client::zenoh {

inline constexpr uint8_t kProtoVersion = 0x09;

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------- primitives

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void zint(uint64_t v);
  void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void bytes(ByteView b) { zint(b.size()); raw(b); }  // length-prefixed
  void str(std::string_view s) { zint(s.size()); raw(s); }
  size_t size() const { return out_.size(); }
  Bytes& buffer() { return out_; }

 private:
  Bytes& out_;
};

class Reader {
 public:
  explicit Reader(ByteView b) : p_(b.data()), end_(b.data() + b.size()) {}
  bool empty() const { return p_ == end_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  uint8_t peek() const;
  uint8_t u8();
  uint64_t zint();
  uint64_t zint_max(uint64_t max);  // rejects values above max
  ByteView raw(size_t n);
  ByteView bytes();  // length-prefixed
  std::string str();
  ByteView rest() { return raw(remaining()); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

size_t zint_len(uint64_t v);

// ------------------------------------------------------------------ core types

// A zenoh id: 1 to 16 bytes on the wire (little-endian value).
struct ZenohId {
  std::array<uint8_t, 16> bytes{};
  uint8_t size = 16;

  static ZenohId random();
  // Lowercase hex of the little-endian value without leading zeros, the way
  // other Zenoh implementations print ids.
  std::string to_string() const;
  static std::optional<ZenohId> parse(std::string_view hex);
  ByteView view() const { return {bytes.data(), size}; }
  friend bool operator==(const ZenohId& a, const ZenohId& b) {
    return a.size == b.size && std::equal(a.bytes.begin(), a.bytes.begin() + a.size, b.bytes.begin());
  }
};

enum class WhatAmI : uint8_t { Router = 1, Peer = 2, Client = 4 };
const char* to_string(WhatAmI w);

struct Encoding {
  uint16_t id = 0;  // 0 = zenoh/bytes
  std::optional<std::string> schema;
  friend bool operator==(const Encoding&, const Encoding&) = default;
};

struct Timestamp {
  uint64_t time = 0;  // NTP64
  ZenohId id;
};

struct WireExpr {
  uint16_t scope = 0;
  std::string suffix;
  bool sender_mapping = false;  // M flag: the scope is one the sender declared
};

// An extension as read: id (low 4 bits), mandatory flag, encoding and value.
struct Extension {
  uint8_t id = 0;
  bool mandatory = false;
  uint8_t enc = 0;  // 0 unit, 1 z64, 2 zbuf
  uint64_t z64 = 0;
  ByteView zbuf;
};

// --------------------------------------------------------- transport messages

namespace tid {
inline constexpr uint8_t kOam = 0x00, kInit = 0x01, kOpen = 0x02, kClose = 0x03, kKeepAlive = 0x04,
                         kFrame = 0x05, kFragment = 0x06, kJoin = 0x07;
}
namespace close_reason {
inline constexpr uint8_t kGeneric = 0x00, kUnsupported = 0x01, kInvalid = 0x02, kMaxSessions = 0x03,
                         kMaxLinks = 0x04, kExpired = 0x05, kUnresponsive = 0x06, kConnectionToSelf = 0x07;
}

// Resolution byte: bits 0-1 frame sn, bits 2-3 request id (0 u8 .. 3 u64).
inline constexpr uint8_t kDefaultResolution = 0x0A;  // u32 / u32
inline uint64_t sn_mask(uint8_t resolution) {
  const unsigned bits = 8u << (resolution & 0x3);
  return bits >= 64 ? ~uint64_t{0} : ((uint64_t{1} << bits) - 1);
}

struct InitMsg {
  bool ack = false;
  uint8_t version = kProtoVersion;
  WhatAmI whatami = WhatAmI::Peer;
  ZenohId zid;
  uint8_t resolution = kDefaultResolution;
  uint16_t batch_size = 65535;
  Bytes cookie;  // InitAck only
  uint64_t patch = 0;
};

struct OpenMsg {
  bool ack = false;
  uint64_t lease_ms = 10000;
  uint64_t initial_sn = 0;
  Bytes cookie;  // OpenSyn only
};

struct CloseMsg {
  uint8_t reason = close_reason::kGeneric;
  bool session = true;
};

struct KeepAliveMsg {};

struct FrameHeader {
  bool reliable = true;
  uint64_t sn = 0;
};

struct FragmentHeader {
  bool reliable = true;
  bool more = false;
  uint64_t sn = 0;
  bool first = false;  // marks a message's first fragment (patch level 1)
};

// The protocol patch level this engine speaks: 1 adds the "first fragment"
// marker.
inline constexpr uint64_t kPatchLevel = 1;

// ----------------------------------------------------------- network messages

struct PutMsg {
  std::optional<Timestamp> timestamp;
  std::optional<Encoding> encoding;
  std::optional<Bytes> attachment;
  Bytes payload;
};

struct DelMsg {
  std::optional<Timestamp> timestamp;
  std::optional<Bytes> attachment;
};

using PushBody = std::variant<PutMsg, DelMsg>;

// The QoS extension of a network message: priority in bits 0..2, "don't drop" in bit 3, express
// in bit 4. Absent means the default (priority 5, data; droppable; not express).
namespace qos {
inline constexpr uint64_t kDefault = 0x05;
inline constexpr uint64_t kNoDrop = 0x08;
inline constexpr uint64_t kExpress = 0x10;
}  // namespace qos

struct PushMsg {
  WireExpr key;
  PushBody body;
  std::optional<uint64_t> qos;
};

struct QueryMsg {
  std::optional<uint64_t> consolidation;
  std::string parameters;
  std::optional<Encoding> body_encoding;  // set when a body is present
  Bytes body;
  std::optional<Bytes> attachment;
};

struct RequestMsg {
  uint64_t id = 0;
  WireExpr key;
  uint64_t target = 0;  // 0 best matching, 1 all, 2 all complete
  std::optional<uint64_t> timeout_ms;
  std::optional<uint64_t> budget;
  QueryMsg query;
};

struct ReplyMsg {
  std::optional<uint64_t> consolidation;
  PushBody body;
};

struct ErrMsg {
  std::optional<Encoding> encoding;
  Bytes payload;
};

struct ResponseMsg {
  uint64_t rid = 0;
  WireExpr key;
  std::optional<ZenohId> responder;
  std::variant<ReplyMsg, ErrMsg> body;
};

struct ResponseFinalMsg {
  uint64_t rid = 0;
};

namespace did {
inline constexpr uint8_t kKeyExpr = 0x00, kUKeyExpr = 0x01, kSubscriber = 0x02, kUSubscriber = 0x03,
                         kQueryable = 0x04, kUQueryable = 0x05, kToken = 0x06, kUToken = 0x07, kFinal = 0x1A;
}

struct Declaration {
  uint8_t kind = did::kFinal;
  uint64_t id = 0;                 // entity or expression id
  std::optional<WireExpr> key;     // declarations, and undeclarations that carry it
  bool complete = false;           // queryables
  uint16_t distance = 0;           // queryables
};

struct DeclareMsg {
  std::optional<uint64_t> interest_id;
  Declaration decl;
};

namespace interest_mode {
inline constexpr uint8_t kFinal = 0, kCurrent = 1, kFuture = 2, kCurrentFuture = 3;
}
namespace interest_opt {
inline constexpr uint8_t kKeyExprs = 1, kSubscribers = 2, kQueryables = 4, kTokens = 8, kRestricted = 16,
                         kNamed = 32, kMapping = 64, kAggregate = 128;
}

struct InterestMsg {
  uint64_t id = 0;
  uint8_t mode = interest_mode::kFinal;
  uint8_t options = 0;  // K S Q T A bits (R N M are derived from key)
  std::optional<WireExpr> key;
};

struct NetworkOamMsg {
  uint64_t id = 0;
};

using NetworkMessage =
    std::variant<PushMsg, RequestMsg, ResponseMsg, ResponseFinalMsg, DeclareMsg, InterestMsg, NetworkOamMsg>;

namespace nid {
inline constexpr uint8_t kOam = 0x1f, kDeclare = 0x1e, kPush = 0x1d, kRequest = 0x1c, kResponse = 0x1b,
                         kResponseFinal = 0x1a, kInterest = 0x19;
}
inline bool is_network_id(uint8_t header) {
  const uint8_t id = header & 0x1f;
  return id >= nid::kInterest && id <= nid::kOam;
}

// ---------------------------------------------------------- scouting messages

// Sent one per UDP datagram, without a length prefix: a Scout to the multicast group asks the
// nodes of the kinds in `what` (bits: 1 router, 2 peer, 4 client) to answer, and a Hello, sent
// back to the scout's address, names a node and where it can be reached.
namespace sid {
inline constexpr uint8_t kScout = 0x01, kHello = 0x02;
}
inline constexpr uint8_t what_bit(WhatAmI w) { return static_cast<uint8_t>(w); }

struct ScoutMsg {
  uint8_t version = kProtoVersion;
  uint8_t what = 0;
  std::optional<ZenohId> zid;
};

struct HelloMsg {
  uint8_t version = kProtoVersion;
  WhatAmI whatami = WhatAmI::Peer;
  ZenohId zid;
  std::vector<std::string> locators;
};

using ScoutingMessage = std::variant<ScoutMsg, HelloMsg>;

// ------------------------------------------------------------------- encoding

void encode(Writer& w, const InitMsg& m);
void encode(Writer& w, const OpenMsg& m);
void encode(Writer& w, const CloseMsg& m);
void encode(Writer& w, const KeepAliveMsg& m);
void encode(Writer& w, const FrameHeader& m);
void encode(Writer& w, const FragmentHeader& m);
void encode(Writer& w, const NetworkMessage& m);
void encode(Writer& w, const ScoutMsg& m);
void encode(Writer& w, const HelloMsg& m);

// One transport message read from a batch. For a Frame, `messages` holds the
// network messages it carries; for a Fragment, `fragment` views its payload
// (valid while the batch is).
struct TransportMessage {
  std::variant<InitMsg, OpenMsg, CloseMsg, KeepAliveMsg, FrameHeader, FragmentHeader> msg;
  std::vector<NetworkMessage> messages;
  ByteView fragment;
};

TransportMessage decode_transport(Reader& r);
// The same into `out`, whose message list keeps its room.
void decode_transport(Reader& r, TransportMessage& out);
NetworkMessage decode_network(Reader& r);
// Every transport message of one batch, in order.
std::vector<TransportMessage> decode_batch(ByteView batch);
// The same into `out`: the room of its elements' message lists is used again, so that a reader
// that decodes batch after batch into one vector does not grow those lists each time.
void decode_batch(ByteView batch, std::vector<TransportMessage>& out);
// One scouting datagram. A Hello with more than `max_locators` locators, or one longer than
// `max_locator_bytes`, is refused before it is stored.
ScoutingMessage decode_scouting(ByteView datagram, size_t max_locators, size_t max_locator_bytes);

}  // namespace tovi_client::zenoh
