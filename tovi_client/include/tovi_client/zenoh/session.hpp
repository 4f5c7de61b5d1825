#pragma once
// A Zenoh session: links to other Zenoh nodes (peers, routers, clients) over
// TCP or UDP unicast, publications and subscriptions, queries and queryables,
// liveliness tokens and liveliness subscribers.
//
// A session opened with Session::open runs on a tovi_core::rt runtime of its
// own, "tovi-zenoh" with Config::threads workers; open_session (executor.hpp)
// runs it on the caller's executor instead. Callbacks run on those workers (or,
// with Session::open on Linux, not in a router, on the receive thread of the
// established TCP link that brought the message, up to four links; those count
// as workers), one message at a time; they must not block for long and must
// not call the blocking *_collect helpers (those refuse when called from a
// session thread).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovi_client/zenoh/codec.hpp"
#include "tovi_core/result.hpp"

namespace tovi_client::zenoh {

struct Error {
  std::string message;
};
template <class T>
using ZResult = tovi_core::Result<T, Error>;

// A router also passes declarations, pushes, queries and replies between the nodes linked to it
// (one hop: it forwards only to nodes that declared a matching entity); peers and clients route
// nothing.
enum class Mode { Router = 0, Peer = 1, Client = 2 };

struct Config {
  Mode mode = Mode::Peer;
  std::vector<std::string> listen;   // e.g. "tcp/127.0.0.1:7447", "udp/127.0.0.1:7447"
  std::vector<std::string> connect;  // endpoints to connect to (retried while the session lives)
  // Per-mode listen endpoints (router, peer, client), as the "listen/endpoints"
  // object form sets them; when present they replace `listen` for the mode.
  std::optional<std::vector<std::string>> listen_for_mode[3];
  std::optional<ZenohId> zid;        // random when not given
  std::chrono::milliseconds lease{10000};
  unsigned keep_alive = 4;  // keep-alives per lease
  std::chrono::milliseconds open_timeout{10000};    // one link's Init/Open exchange as initiator
  // The same as acceptor; short, as a node that connects and stays silent holds a place meanwhile.
  std::chrono::milliseconds accept_timeout{3000};
  std::chrono::milliseconds init_timeout{3000};   // Session::open as a whole
  std::chrono::milliseconds connect_retry{1000};
  uint16_t batch_size = 65535;
  size_t max_message_size = 16u << 20;  // reassembly bound for fragmented messages
  // What one link may hold queued for its peer; past it a put (or another message that may be
  // dropped) is dropped, and a link that would have to queue a message that must not be dropped
  // (a declaration, a query, a reply) is closed instead. Puts are dropped far earlier for a link
  // whose peer has taken nothing of what is being written for a while (200 ms): once it holds a
  // sixteenth of it (4 MiB).
  size_t max_queued_bytes = 64u << 20;
  // What all links of the session together may hold queued: past half of it puts are dropped
  // for every link that holds a quarter of that sixteenth, at the bound for every link that holds
  // anything. A message that must not be dropped and finds the bound reached has the links that
  // hold the most closed, with a warning, as many as it takes to make room. A link whose peer
  // takes nothing of what is sent for as long as the shorter of both leases is closed, with a
  // warning. Links closed so are reset, dropping what the system still held for them. Not a Zenoh
  // configuration key: set by the embedding code.
  size_t max_session_queued_bytes = 64u << 20;
  // What the declarations of all linked nodes together (their key expressions, subscribers,
  // queryables and tokens) may hold in this session, in count and in bytes (keys and the entries
  // around them); a node whose declaration would pass either is disconnected, with a warning.
  // Each node is also held to 65,536 declarations of its own.
  size_t max_remote_declarations = 262144;
  size_t max_remote_declaration_bytes = 64u << 20;
  unsigned threads = 2;                 // workers of the session's own runtime (Session::open)

  // Multicast scouting: Scouts go to `multicast_address` (default "224.0.0.224:7446") on
  // `multicast_interface` ("auto", an IPv4 address or an interface name) for the kinds in
  // `multicast_autoconnect` ("router", "peer"; default: a client looks for routers, a peer for
  // routers and peers, a router for none), and this node connects to those that answer. Routers
  // and peers answer other nodes' Scouts unless `multicast_listen` says otherwise. A client
  // without connect endpoints waits up to `scouting_timeout` for a router. Off unless enabled, so
  // that a session sends nothing to the network beyond its endpoints; when enabled, a scouting
  // socket that cannot be opened fails Session::open.
  bool multicast_scouting = false;
  std::optional<std::string> multicast_address;
  std::string multicast_interface = "auto";
  std::optional<bool> multicast_listen;
  unsigned multicast_ttl = 1;
  std::vector<std::string> multicast_autoconnect;
  std::chrono::milliseconds scouting_timeout{3000};
  // A peer without connect endpoints waits up to this long for a node it scouted, so that what
  // it asks first reaches someone.
  std::chrono::milliseconds scouting_delay{500};
  // The Hellos this node sends name only its loopback locators (an unspecified listen address
  // standing for 127.0.0.1), so that nodes on other hosts learn no way in; off: every address it
  // listens on. Not a Zenoh configuration key: set by the embedding code.
  bool hello_loopback_only = false;
  // Accepted so that configurations written for other Zenoh implementations load; this engine
  // does not gossip.
  std::vector<std::string> gossip_autoconnect;
  // Accepted, not acted on: every link runs in the standard framing with QoS off, which a node set
  // for low latency or QoS falls back to when its offer is not answered (see transport.cpp).
  bool lowlatency = false;
  bool qos = true;

  // Sets one value by its Zenoh configuration key, the value written in JSON5,
  // e.g. insert_json5("mode", "\"router\"") or
  // insert_json5("connect/endpoints", "[\"tcp/127.0.0.1:7447\"]"). Keys:
  // mode, listen/endpoints, connect/endpoints, transport/link/tx/lease,
  // transport/unicast/open_timeout, transport/unicast/accept_timeout,
  // transport/unicast/lowlatency, transport/unicast/qos/enabled,
  // scouting/multicast/enabled, scouting/multicast/address, scouting/multicast/interface,
  // scouting/multicast/listen, scouting/multicast/ttl, scouting/multicast/autoconnect,
  // scouting/timeout, scouting/delay, scouting/gossip/autoconnect.
  tovi_core::Result<void, Error> insert_json5(std::string_view key, std::string_view json5);
  // The listen endpoints that apply to the configured mode.
  std::vector<std::string> effective_listen() const;
};

enum class SampleKind { Put, Delete };

struct Sample {
  std::string key;
  SampleKind kind = SampleKind::Put;
  Bytes payload;
  Encoding encoding;
  std::optional<Timestamp> timestamp;
  std::optional<Bytes> attachment;
  std::string_view payload_str() const {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
  }
};

struct ReplyError {
  Bytes payload;
  Encoding encoding;
  std::string_view payload_str() const {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
  }
};

struct Reply {
  std::variant<Sample, ReplyError> result;
  std::optional<ZenohId> replier;
  bool ok() const { return result.index() == 0; }
  const Sample& sample() const { return std::get<Sample>(result); }
  const ReplyError& error() const { return std::get<ReplyError>(result); }
};

enum class QueryTarget : uint8_t { BestMatching = 0, All = 1, AllComplete = 2 };

// How the replies of one query are thinned per key, by their timestamps (a reply without one is
// older than any with one); error replies always pass. The mode goes out with the query, so
// the routers on the way apply it too.
//   Auto       Zenoh's default: Latest, or None when the parameters hold a time range ("_time=")
//   None       every reply, in arrival order
//   Monotonic  a reply only when it is newer than the last one delivered for its key
//   Latest     the newest reply of each key, all delivered once the query ends
enum class Consolidation : uint8_t { Auto = 0, None = 1, Monotonic = 2, Latest = 3 };

struct PutOptions {
  std::optional<Encoding> encoding;
  std::optional<Bytes> attachment;
  bool reliable = true;
};

struct GetOptions {
  std::chrono::milliseconds timeout{10000};
  std::optional<Bytes> payload;
  Encoding encoding;
  std::optional<Bytes> attachment;
  QueryTarget target = QueryTarget::BestMatching;
  Consolidation consolidation = Consolidation::Auto;
};

namespace detail {
class SessionCore;
struct QueryState;
enum class EntityKind : uint8_t;
}  // namespace detail

// A query as seen by a queryable. Copies share one request; the requester
// learns that no more replies come once every copy is gone.
class Query {
 public:
  const std::string& key() const;
  const std::string& parameters() const;
  std::string selector() const;
  const Bytes& payload() const;
  bool has_payload() const;
  const std::optional<Bytes>& attachment() const;
  // The consolidation the querier asked for (Auto when its request named none).
  Consolidation consolidation() const;
  // The timeout the requester gave the query (none when the request carried none).
  std::optional<uint64_t> timeout_ms() const;
  ZResult<void> reply(std::string_view key, ByteView payload, const PutOptions& opts = {}) const;
  ZResult<void> reply(std::string_view key, std::string_view payload) const {
    return reply(key, ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  }
  ZResult<void> reply_err(ByteView payload, const Encoding& encoding = {}) const;
  ZResult<void> reply_err(std::string_view payload) const {
    return reply_err(ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  }

  explicit Query(std::shared_ptr<detail::QueryState> st) : st_(std::move(st)) {}

 private:
  std::shared_ptr<detail::QueryState> st_;
};

// A declared entity; undeclared on destruction or by undeclare().
class Entity {
 public:
  Entity() = default;
  Entity(std::shared_ptr<detail::SessionCore> core, detail::EntityKind kind, uint64_t id, std::string key)
      : core_(std::move(core)), kind_(kind), id_(id), key_(std::move(key)) {}
  Entity(Entity&& o) noexcept { *this = std::move(o); }
  Entity& operator=(Entity&& o) noexcept;
  Entity(const Entity&) = delete;
  Entity& operator=(const Entity&) = delete;
  ~Entity() { undeclare(); }
  void undeclare();
  const std::string& key() const { return key_; }
  bool valid() const { return core_ != nullptr; }

 protected:
  std::shared_ptr<detail::SessionCore> core_;
  detail::EntityKind kind_{};
  uint64_t id_ = 0;
  std::string key_;
};

class Subscriber : public Entity {
  using Entity::Entity;
};
class Queryable : public Entity {
  using Entity::Entity;
};
class LivelinessToken : public Entity {
  using Entity::Entity;
};

// Called with the new matching status of a publisher: true while at least one subscriber (of
// this session, or declared to it by a linked node) meets the publisher's key. The call may
// come late; matching_status() tells the current one.
using MatchingHandler = std::function<void(bool)>;

// A publisher's matching listener; removed on destruction (a call already under way may still
// finish, so the handler keeps what it touches alive by itself).
class MatchingListener {
 public:
  MatchingListener() = default;
  MatchingListener(std::shared_ptr<detail::SessionCore> core, uint64_t id) : core_(std::move(core)), id_(id) {}
  MatchingListener(MatchingListener&& o) noexcept : core_(std::move(o.core_)), id_(o.id_) {}
  MatchingListener& operator=(MatchingListener&& o) noexcept;
  MatchingListener(const MatchingListener&) = delete;
  MatchingListener& operator=(const MatchingListener&) = delete;
  ~MatchingListener() { undeclare(); }
  void undeclare();

 private:
  std::shared_ptr<detail::SessionCore> core_;
  uint64_t id_ = 0;
};

struct PublisherOptions {
  // Express delivery: the Push carries the express flag of its QoS extension and leaves at once,
  // in a batch of its own, instead of waiting to be batched with later messages.
  bool express = false;
};

class Publisher {
 public:
  Publisher() = default;
  Publisher(std::shared_ptr<detail::SessionCore> core, std::string key, PublisherOptions options = {})
      : core_(std::move(core)), key_(std::move(key)), options_(options) {}
  ZResult<void> put(ByteView payload, const PutOptions& opts = {}) const;
  ZResult<void> put(std::string_view payload) const {
    return put(ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  }
  ZResult<void> del() const;
  const std::string& key() const { return key_; }
  const PublisherOptions& options() const { return options_; }
  // Whether any subscriber meets the key now.
  ZResult<bool> matching_status() const;
  // `handler` is called on every change of the matching status (not for the status at the start).
  ZResult<MatchingListener> declare_matching_listener(MatchingHandler handler) const;

 private:
  std::shared_ptr<detail::SessionCore> core_;
  std::string key_;
  PublisherOptions options_;
};

using SampleHandler = std::function<void(const Sample&)>;
using QueryHandler = std::function<void(const Query&)>;
using ReplyHandler = std::function<void(const Reply&)>;
using DoneHandler = std::function<void()>;

class Session {
 public:
  // Opens a session with its own I/O threads. Listens on every listen endpoint
  // and connects to the connect endpoints; in client mode at least one of them
  // must answer within init_timeout.
  static ZResult<Session> open(const Config& config);

  Session() = default;
  Session(Session&&) noexcept = default;
  Session& operator=(Session&& o) noexcept;
  ~Session();

  ZenohId zid() const;
  Mode mode() const;
  // The endpoints actually bound (a port 0 request shows the chosen port).
  std::vector<std::string> listen_endpoints() const;
  // Ids of the nodes this session has an open transport with.
  std::vector<ZenohId> connected_peers() const;
  // What its links hold queued for their peers now, together (Config::max_session_queued_bytes).
  size_t queued_bytes() const;

  ZResult<void> put(std::string_view key, ByteView payload, const PutOptions& opts = {}) const;
  ZResult<void> put(std::string_view key, std::string_view payload) const {
    return put(key, ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  }
  ZResult<void> del(std::string_view key) const;
  ZResult<Publisher> declare_publisher(std::string_view key, PublisherOptions options = {}) const;
  ZResult<Subscriber> declare_subscriber(std::string_view key, SampleHandler handler) const;
  ZResult<Queryable> declare_queryable(std::string_view key, QueryHandler handler, bool complete = false) const;

  // Sends a query on "key?parameters". Replies arrive in order, thinned as
  // `opts.consolidation` says (by default the newest per key, delivered when the
  // query ends; Consolidation::None delivers every reply as it comes); `on_done`
  // runs once after the last one. When the timeout passes first, a "Timeout"
  // error reply is delivered before `on_done`.
  ZResult<void> get(std::string_view selector, const GetOptions& opts, ReplyHandler on_reply,
                    DoneHandler on_done = {}) const;
  // Blocking form: every reply until the query ends.
  ZResult<std::vector<Reply>> get_collect(std::string_view selector, const GetOptions& opts = {}) const;
  // True when a get on `key` would go anywhere now: to a queryable of ours, to a linked node that
  // declared a matching queryable, or to a linked router. A get that would go nowhere ends at once
  // with no reply (so does one sent before a linked node's declarations have arrived).
  ZResult<bool> get_has_target(std::string_view key) const;

  ZResult<LivelinessToken> declare_liveliness_token(std::string_view key) const;
  // Put samples for tokens that appear, Delete samples for tokens that go
  // (undeclared, or their session lost). With history, tokens alive at
  // declaration time are reported first.
  ZResult<Subscriber> declare_liveliness_subscriber(std::string_view key, SampleHandler handler,
                                                    bool history = false) const;
  ZResult<void> liveliness_get(std::string_view key, std::chrono::milliseconds timeout, ReplyHandler on_reply,
                               DoneHandler on_done = {}) const;
  ZResult<std::vector<Reply>> liveliness_get_collect(std::string_view key,
                                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Closes every link and stops the session's runtime, waiting up to 1.5 s for
  // the Close messages to go out (no wait when called from a callback).
  // Idempotent, and safe while other threads still call into the session (they
  // then get "session closed"). Once the process exits (a session left to a
  // static's destructor) the session's threads are stopped: it waits only for a
  // handler still running, within the same 1.5 s.
  void close();
  // As close(), and says how it went: an error when the links were still busy after
  // the 1.5 s (a Close message unsent, a handler still running) and were stopped with
  // that work in flight, or when the process's exit had stopped the session's threads
  // with work still queued. A session closed before, and a close from a callback
  // (which does not wait), answer success.
  ZResult<void> close_checked();
  bool is_open() const;

  // For the executor seam (see executor.hpp).
  explicit Session(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<detail::SessionCore> core_;
};

}  // namespace tovi_client::zenoh
