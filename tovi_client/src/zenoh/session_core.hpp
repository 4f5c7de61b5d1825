#pragma once
// The core of a Zenoh session: routing between the entities this node declares and the faces
// (open transports) it has to other nodes. One mutex, `mu`, guards all of its state; handlers
// are called and messages sent only after it is released. The work is split by concern:
//   faces.cpp       listeners, connectors, transports becoming faces and going away, the
//                   faces' key-expression mappings and declarations, message dispatch, shutdown
//   pubsub.cpp      publications and subscriptions: put, pushes from faces
//   queries.cpp     queryables, get, requests from faces, replies, finals and deadlines
//   liveliness.cpp  tokens, liveliness subscribers and liveliness queries
//   interests.cpp   our interest in every face, and the faces' interests in our entities
//   entities.cpp    declaring and undeclaring local entities of every kind
//   session.cpp     the public objects, and the runtime a session opens on

// A standard header first, see transport.hpp.
#include <cstddef>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tovi_client/zenoh/session.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "transport.hpp"
#include "limits.hpp"
#include "scouting.hpp"

namespace tovi_client::zenoh::detail {

// What a session declares: the first three are also what faces declare to us, and index the
// per-kind tables below.
enum class EntityKind : uint8_t { Subscriber = 0, Queryable = 1, Token = 2, LivelinessSubscriber = 3 };
inline constexpr size_t kDeclaredKinds = 3;  // Subscriber, Queryable, Token
inline constexpr size_t index(EntityKind k) { return static_cast<size_t>(k); }
inline constexpr EntityKind kDeclaredKind[kDeclaredKinds] = {EntityKind::Subscriber, EntityKind::Queryable,
                                                            EntityKind::Token};
// The declaration, undeclaration and interest option of each declared kind.
inline constexpr uint8_t kDeclareId[kDeclaredKinds] = {did::kSubscriber, did::kQueryable, did::kToken};
inline constexpr uint8_t kUndeclareId[kDeclaredKinds] = {did::kUSubscriber, did::kUQueryable, did::kUToken};
inline constexpr uint8_t kInterestOption[kDeclaredKinds] = {interest_opt::kSubscribers, interest_opt::kQueryables,
                                                            interest_opt::kTokens};

inline constexpr uint64_t kGlobalInterest = 1;

struct FinalOnDrop;

inline Error err(std::string m) { return Error{std::move(m)}; }
inline Error closed_error() { return err("session closed"); }
ZResult<std::string> canonical(std::string_view key);
Sample sample_from(std::string key, PushBody&& body);
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The runtime of a session opened with its own threads. With two workers or more, one of them
// runs an event loop of the links' own: their sockets, and so every handler, on that one thread,
// which thus wakes no other thread for what completes. The others run the timers (keep-alives,
// leases, query deadlines, connect retries), which go on while a handler is busy. With one
// worker, that worker runs both.
struct IoState {
  explicit IoState(tovi_core::rt::Runtime r, size_t workers);
  ~IoState() { release_links(); }
  asio::any_io_executor link_executor() const {
    return links ? asio::any_io_executor(links->get_executor()) : handle.io_context().get_executor();
  }
  asio::any_io_executor timer_executor() const { return handle.io_context().get_executor(); }
  // The links' loop ends once what they have in flight is done.
  void release_links() { links_work.reset(); }
  // Drops what is still queued there.
  void stop_links() {
    if (links) links->stop();
  }
  tovi_core::rt::Runtime runtime;
  tovi_core::rt::Handle handle;  // keeps the timers' context alive as long as the core
  // Destroyed first: what it still holds may hold timers of the runtime.
  std::shared_ptr<asio::io_context> links;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> links_work;
};

// An aggregated interest of a remote node: it wants one declaration, on the
// interest's own key, telling whether any of our entities matches.
struct AggregateInterest {
  uint8_t options = 0;
  std::string key;
  bool active[kDeclaredKinds] = {false, false, false};
};

// What a face asked to be told of as it happens: declarations of the kinds in `options`, on keys
// that meet `key` (any key when empty).
struct FutureInterest {
  uint8_t options = 0;
  std::optional<std::string> key;
};

// A face's subscription keys at one version, matched against outside the session lock.
struct SubscriptionSnapshot {
  uint64_t version = 0;
  std::vector<std::shared_ptr<const std::string>> keys;
};

// An open transport to another node, with what that node declared on it.
struct Face {
  std::shared_ptr<Transport> t;
  std::array<std::map<uint64_t, std::string>, kDeclaredKinds> declared;  // by kind: id -> key
  std::map<uint64_t, AggregateInterest> aggregates;
  std::map<uint64_t, std::string> keyexprs;
  bool ready = false;
  int connector = -1;
  // Its subscriptions again, shared with snapshots; the version changes with every change.
  std::map<uint64_t, std::shared_ptr<const std::string>> sub_keys;
  uint64_t sub_version = 1;
  std::shared_ptr<const SubscriptionSnapshot> sub_snapshot;
  std::shared_ptr<const SubscriptionSnapshot> subscriptions_locked();
  std::set<uint64_t> complete;  // its queryables declared complete
  // A router passes the face's entities on to the other faces under ids of its own: face id -> ours.
  std::array<std::map<uint64_t, uint64_t>, kDeclaredKinds> routed;
  std::map<uint64_t, FutureInterest> futures;
  size_t pending_requests = 0;  // its requests not finished yet
  bool warned_requests = false;
  // What its declarations (key expressions and entities) hold, as counted against the session's
  // budget for all faces together.
  size_t held_count = 0;
  size_t held_bytes = 0;
  // A client is told of declarations only as its interests ask; other nodes are told of all.
  bool client() const { return t->remote_whatami() == WhatAmI::Client; }
  std::map<uint64_t, std::string>& of(EntityKind k) { return declared[index(k)]; }
  const std::map<uint64_t, std::string>& of(EntityKind k) const { return declared[index(k)]; }
};

struct DeadlineKey {
  bool liveliness = false;
  uint64_t id = 0;
};
using Deadlines = std::multimap<Clock::time_point, DeadlineKey>;

struct PendingQuery {
  std::shared_ptr<ReplyHandler> on_reply;
  std::shared_ptr<DoneHandler> on_done;
  std::set<uint64_t> faces;  // transports still to send their final
  int local = 0;
  Deadlines::iterator deadline;
  bool has_deadline = true;  // false once the sweep took it out
  bool liveliness = false;
  // Liveliness: tokens already reported, by where they are declared (0: here, else the face) and
  // their declaration id there.
  std::set<std::pair<uint64_t, uint64_t>> seen;
  bool forwarded = false;       // a router's copy of a face's request: no "Timeout" reply of its own
  Consolidation consolidation = Consolidation::None;  // as resolved for this query
  // Monotonic: by key, the timestamp of the last reply delivered. Latest: by key, the newest reply.
  std::map<std::string, std::optional<Timestamp>, std::less<>> newest;
  std::map<std::string, Reply, std::less<>> held;
};

struct Connector {
  Endpoint ep;
  uint64_t transport_id = 0;
  bool attempted = false;
  std::shared_ptr<asio::steady_timer> timer;
  // A node found by scouting: tried once per Hello while no attempt or link to it is under way
  // (busy), and not retried on its own; each failed attempt moves on to its Hello's next locator.
  std::optional<ZenohId> scouted;
  bool busy = false;
  size_t failures = 0;
};

// An entity this session declared.
struct LocalEntity {
  std::string key;
  bool complete = false;                    // queryables
  std::shared_ptr<SampleHandler> on_sample;  // subscribers, liveliness subscribers
  std::shared_ptr<QueryHandler> on_query;    // queryables
};

using Outgoing = std::vector<std::pair<std::shared_ptr<Transport>, NetworkMessage>>;

class SessionCore : public TransportEvents, public std::enable_shared_from_this<SessionCore> {
 public:
  // Links, sockets and handlers run on `e`; timers on `timers`.
  SessionCore(const Config& c, asio::any_io_executor e, asio::any_io_executor timers,
              std::shared_ptr<IoState> io_state);

  ZResult<void> start();
  void shutdown();

  // TransportEvents
  bool on_established(const std::shared_ptr<Transport>& t) override;
  void on_network(const std::shared_ptr<Transport>& t, NetworkMessage&& msg) override;
  void on_closed(const std::shared_ptr<Transport>& t, const std::string& why) override;

  // API
  // express: the message leaves at once in a batch of its own, without waiting for more.
  ZResult<void> put(std::string_view key, PushBody body, bool reliable, bool express = false);
  // The same for a key already in canonical form (a publisher's).
  ZResult<void> put_canonical(const std::string& key, PushBody body, bool reliable, bool express = false);
  ZResult<uint64_t> declare(EntityKind kind, const std::string& key, std::shared_ptr<SampleHandler> scb,
                            std::shared_ptr<QueryHandler> qcb, bool complete, bool history);
  void undeclare(EntityKind kind, uint64_t id);
  ZResult<void> get(std::string_view selector, const GetOptions& opts, ReplyHandler on_reply, DoneHandler on_done);
  ZResult<void> liveliness_get(std::string_view key, std::chrono::milliseconds timeout, ReplyHandler on_reply,
                               DoneHandler on_done);
  void local_reply(uint64_t rid, Reply&& r);
  void local_final(uint64_t rid);
  // True on a thread that runs this session's handlers (a blocking wait there could deadlock).
  bool on_session_thread() const;
  // The links' executor runs its handlers on one thread: the session's own runtime, whose links
  // have a loop of their own (two workers or more) or its one worker.
  bool links_one_thread() const { return io != nullptr; }

  TransportParams params(bool initiator = true) const;

  Config cfg;
  ZenohId zid;
  WhatAmI whatami;
  std::shared_ptr<IoState> io;
  asio::any_io_executor ex;        // links and their sockets
  asio::any_io_executor timer_ex;  // the transports' timers
  asio::strand<asio::any_io_executor> strand;  // every timer operation of the core runs here
  // The threads its established TCP links read on (a peer's or a client's with a runtime of its
  // own only).
  std::shared_ptr<ReceiveThreads> receive;
  // What its links hold queued, together.
  std::shared_ptr<QueueBudget> queued;

  std::atomic<bool> released{false};  // the session's close() let its runtime go

  mutable std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  // faces.cpp
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::string> listen_texts;
  std::vector<Connector> connectors;
  std::shared_ptr<Scouting> scouting;
  std::map<uint64_t, std::shared_ptr<Transport>> pending;
  std::map<uint64_t, std::string> pending_source;   // accepted ones: the address they come from
  std::map<std::string, size_t> pending_per_source;
  std::map<uint64_t, Face> faces;
  // What the faces' declarations hold together (the sums of their held_count and held_bytes).
  size_t remote_held_count = 0;
  size_t remote_held_bytes = 0;
  // entities.cpp: what this session declared, by kind
  std::array<std::map<uint64_t, LocalEntity>, 4> local;
  // liveliness.cpp: by key, how many tokens of exactly that key are known here (ours and every
  // face's), so that a token coming or going costs a lookup, not a walk over all tokens.
  std::map<std::string, size_t, std::less<>> token_keys;
  uint64_t next_id = 1;
  // queries.cpp and liveliness.cpp
  std::map<uint64_t, PendingQuery> queries;   // by request id
  std::map<uint64_t, PendingQuery> liv_gets;  // by interest id
  // Query deadlines: one timer, armed for the earliest, so that starting and
  // finishing queries touches no timer in the common case.
  Deadlines deadlines;
  Clock::time_point sweep_armed = Clock::time_point::max();
  asio::steady_timer sweep_timer{strand};
  uint64_t next_rid = 1;
  uint64_t next_interest = 2;
  // pubsub.cpp: by published key, whether each face wants it, as of that face's subscription version.
  struct FaceMatch {
    uint64_t version = 0;
    bool want = false;
  };
  std::map<std::string, std::map<uint64_t, FaceMatch>, std::less<>> put_matches;
  // By key, our subscribers that match it; emptied whenever our subscribers change.
  using Handlers = std::vector<std::shared_ptr<SampleHandler>>;
  std::map<std::string, std::shared_ptr<const Handlers>, std::less<>> local_matches;
  std::shared_ptr<const Handlers> local_subscribers_locked(const std::string& key);

  std::map<uint64_t, LocalEntity>& of(EntityKind k) { return local[index(k)]; }
  const std::map<uint64_t, LocalEntity>& of(EntityKind k) const { return local[index(k)]; }

  // matching.cpp: publishers' matching listeners, told when any subscriber (ours, or one a face
  // declared to us) starts or stops meeting their key.
  struct MatchingEntry {
    std::string key;
    bool last = false;
    std::shared_ptr<MatchingHandler> on_change;
  };
  std::map<uint64_t, MatchingEntry> matching;
  bool matching_locked(const std::string& key) const;
  ZResult<uint64_t> add_matching_listener(const std::string& key, MatchingHandler handler);
  void remove_matching_listener(uint64_t id);
  // Re-evaluates every listener after subscribers changed; handlers run after the lock.
  void update_matching();

 private:
  // faces.cpp
  void connect(size_t idx);
  void schedule_retry(size_t idx);
  // scouting (faces.cpp): the node's own Hello locators, and a node that answered our Scout.
  ZResult<void> start_scouting();
  std::vector<std::string> hello_locators() const;
  void on_hello(const HelloMsg& h);
  void accept(std::shared_ptr<Link> link);
  void drop_pending_locked(uint64_t id);
  std::optional<std::string> resolve(const Face& f, const WireExpr& w) const;
  void handle_declare(const std::shared_ptr<Transport>& t, DeclareMsg& m);
  std::string refusal_locked(const Face& f, const Declaration& d) const;
  // Counts a face's declaration of `kind` (a declaration id) that held `before` (none: a new one)
  // and holds `after` (none: undeclared) in the face's and the session's tallies.
  void hold_locked(Face& f, uint8_t kind, const std::string* before, const std::string* after);
  void start_timer(const std::shared_ptr<asio::steady_timer>& timer, std::chrono::milliseconds after,
                   std::function<void()> fire);
  std::vector<std::shared_ptr<Transport>> all_faces_locked() const;
  // Each transport's messages in their order, leaving together in as few batches as they fit.
  static void send_all(Outgoing& out);
  // pubsub.cpp
  void handle_push(std::string key, PushMsg& m);
  // queries.cpp
  void handle_request(const std::shared_ptr<Transport>& t, RequestMsg& m);
  void handle_response(const std::shared_ptr<Transport>& t, std::optional<std::string> key, ResponseMsg& m);
  void handle_response_final(const std::shared_ptr<Transport>& t, const ResponseFinalMsg& m);
  friend struct FinalOnDrop;
  void finish_query(std::map<uint64_t, PendingQuery>& table, uint64_t id, bool timed_out);
  Deadlines::iterator add_deadline_locked(std::chrono::milliseconds after, bool liveliness, uint64_t id);
  void sweep();
  void drop_deadline_locked(PendingQuery& q) {
    if (q.has_deadline) deadlines.erase(q.deadline);
    q.has_deadline = false;
  }
  // Queries waiting on a face that went away; those it ended, to be ended after the lock.
  void drop_face_from_queries_locked(uint64_t face, std::vector<PendingQuery>& ended);
  // Whether a reply goes to the handler now, by the query's consolidation; Latest keeps it instead.
  static bool admit_reply_locked(PendingQuery& q, Reply& r);
  // Delivers what a query held back, the "Timeout" error when it timed out, then its done handler.
  static void end_query(PendingQuery& q, bool timed_out);
  // liveliness.cpp
  // Tells the liveliness subscribers that `key` gained its first token (Put) or lost its last
  // one (Delete); callers decide that under the lock with add_token_locked / remove_token_locked.
  void notify_liveliness(const std::string& key, SampleKind kind);
  // Counts a token of `key` (ours or a face's) in or out of `token_keys`; the count of the key's
  // tokens after it.
  size_t add_token_locked(const std::string& key);
  size_t remove_token_locked(const std::string& key);
  // A token a face declared in answer to one of our liveliness queries: its reply handler, once
  // per token (face, declaration id).
  std::shared_ptr<ReplyHandler> liveliness_reply_locked(uint64_t interest, uint64_t face, uint64_t id);
  // A face's final for one of our liveliness queries: the done handler when it was the last.
  std::shared_ptr<DoneHandler> liveliness_final_locked(uint64_t interest, uint64_t face);
  void deliver_liveliness_reply(const std::shared_ptr<ReplyHandler>& cb, const std::string& key, const ZenohId& from);
  // interests.cpp
  void send_initial(const std::shared_ptr<Transport>& t);
  void answer_interest(const std::shared_ptr<Transport>& t, const InterestMsg& m);
  // Declarations that bring the face's aggregated interests up to date.
  void refresh_aggregates_locked(Face& f, Outgoing& out, std::optional<uint64_t> reply_to = std::nullopt);
  void refresh_all_aggregates_locked(Outgoing& out) {
    for (auto& [_, f] : faces) refresh_aggregates_locked(f, out);
  }
  // Whether anything declared to face `except` (ours, and as a router the other faces') meets `key`.
  bool any_match_locked(EntityKind kind, const std::string& key, uint64_t except) const;
  // routing.cpp: a router passes declarations, pushes, requests and replies between its faces.
  bool routing() const { return cfg.mode == Mode::Router; }
  // Whether a router passes what a node of kind `from` declares or sends on to a node of kind
  // `to`: not between two peers (they link to each other directly, and would get everything
  // twice) nor between two routers (a ring of them would pass declarations round for ever).
  static bool passes(WhatAmI from, WhatAmI to) { return from != to || from == WhatAmI::Client; }
  // Calls f(id, key, complete) for every entity of a kind this node declares to face `except`.
  template <class F>
  void for_each_declared_locked(EntityKind kind, uint64_t except, F&& f) const {
    for (auto& [id, e] : of(kind)) f(id, e.key, e.complete);
    if (!routing()) return;
    const auto target = faces.find(except);
    for (auto& [fid, face] : faces) {
      if (fid == except) continue;
      if (target != faces.end() && !passes(face.t->remote_whatami(), target->second.t->remote_whatami())) continue;
      const auto& ids = face.routed[index(kind)];
      for (auto& [rid, key] : face.of(kind))
        if (auto it = ids.find(rid); it != ids.end()) f(it->second, key, face.complete.count(rid) != 0);
    }
  }
  bool wants_locked(const Face& f, EntityKind kind, const std::string& key) const;
  // An entity's declaration or undeclaration to every face but `except` that wants to know of it.
  void announce_locked(EntityKind kind, uint64_t id, const std::string& key, bool complete, uint64_t except,
                       Outgoing& out);
  void withdraw_locked(EntityKind kind, uint64_t id, const std::string& key, uint64_t except, Outgoing& out);
  // A face's entity, as a router: passed on, or withdrawn from the others.
  void route_declared_locked(Face& f, EntityKind kind, uint64_t remote_id, Outgoing& out);
  void route_undeclared_locked(Face& f, EntityKind kind, uint64_t remote_id, const std::string& key, Outgoing& out);
  // A push or request from a face, passed on to the other faces whose declarations meet its key.
  void route_push(uint64_t from, const std::string& key, const PushMsg& m);
  void route_request(const std::shared_ptr<Transport>& from, const std::string& key, const RequestMsg& m,
                     std::shared_ptr<FinalOnDrop> final);
};

// Sends a face's ResponseFinal once the last holder lets it go: the queryables that got the request
// here, and a router's copies of it on other faces.
struct FinalOnDrop {
  std::weak_ptr<SessionCore> core;
  std::weak_ptr<Transport> face;
  uint64_t rid = 0;
  ~FinalOnDrop();
};

// The declaration of one of our entities.
DeclareMsg declaration_of(EntityKind kind, uint64_t id, const LocalEntity& e, std::optional<uint64_t> interest);

struct QueryState {
  std::weak_ptr<SessionCore> core;
  std::weak_ptr<Transport> face;  // empty for a local query
  bool local = false;
  uint64_t rid = 0;
  std::string key;
  std::string parameters;
  Bytes payload;
  bool has_payload = false;
  std::optional<Bytes> attachment;
  Consolidation consolidation = Consolidation::Auto;
  std::shared_ptr<FinalOnDrop> final;  // a face's request
  std::optional<uint64_t> timeout_ms;  // the requester's timeout, when it sent one
  ~QueryState();
};

}  // namespace tovi_client::zenoh::detail
