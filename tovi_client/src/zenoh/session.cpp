// Session: routing between local entities and the transports of one node.
#include "tovi_client/zenoh/session.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pthread.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "tovi_client/zenoh/executor.hpp"
#include "tovi_client/zenoh/keyexpr.hpp"
#include "transport.hpp"

namespace tovi_client::zenoh {
namespace detail {

namespace {
thread_local const void* t_session_thread = nullptr;

constexpr int kSub = 1, kQbl = 2, kToken = 3, kLivSub = 4;
constexpr uint64_t kGlobalInterest = 1;
constexpr size_t kMaxPendingTransports = 64;

Error err(std::string m) { return Error{std::move(m)}; }

ZResult<std::string> canonical(std::string_view key) {
  auto c = canonize_keyexpr(key);
  if (!c) return tovi_core::make_err(err(fmt::format("invalid key expression '{}'", key)));
  return *c;
}

Sample sample_from(std::string key, PushBody&& body) {
  Sample s;
  s.key = std::move(key);
  if (auto* p = std::get_if<PutMsg>(&body)) {
    s.kind = SampleKind::Put;
    s.payload = std::move(p->payload);
    if (p->encoding) s.encoding = *p->encoding;
    s.timestamp = p->timestamp;
    s.attachment = std::move(p->attachment);
  } else {
    auto& d = std::get<DelMsg>(body);
    s.kind = SampleKind::Delete;
    s.timestamp = d.timestamp;
    s.attachment = std::move(d.attachment);
  }
  return s;
}

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
}  // namespace

struct IoState {
  explicit IoState(int threads) : ioc(threads) {}  // with one thread, Asio wakes no other
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
};

// An aggregated interest of a remote node: it wants one declaration, on the
// interest's own key, telling whether any of our entities matches.
struct AggregateInterest {
  uint8_t options = 0;
  std::string key;
  bool active[3] = {false, false, false};  // subscribers, queryables, tokens
};

struct Face {
  std::shared_ptr<Transport> t;
  std::map<uint64_t, std::string> subs, qbls, tokens;
  std::map<uint64_t, AggregateInterest> aggregates;
  std::map<uint64_t, std::string> keyexprs;
  bool ready = false;
  int connector = -1;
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
  std::set<std::string> seen;  // liveliness: token keys already reported
};

struct Connector {
  Endpoint ep;
  uint64_t transport_id = 0;
  bool attempted = false;
  std::shared_ptr<asio::steady_timer> timer;
};

struct LocalSub {
  std::string key;
  std::shared_ptr<SampleHandler> cb;
};
struct LocalQbl {
  std::string key;
  bool complete = false;
  std::shared_ptr<QueryHandler> cb;
};

class SessionCore : public TransportEvents, public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(const Config& c, asio::any_io_executor e, std::shared_ptr<IoState> io_state)
      : cfg(c), zid(c.zid ? *c.zid : ZenohId::random()), io(std::move(io_state)), ex(std::move(e)),
        strand(asio::make_strand(ex)) {
    whatami = c.mode == Mode::Client ? WhatAmI::Client : c.mode == Mode::Router ? WhatAmI::Router : WhatAmI::Peer;
  }

  ZResult<void> start();
  void shutdown();

  // TransportEvents
  bool on_established(const std::shared_ptr<Transport>& t) override;
  void on_network(const std::shared_ptr<Transport>& t, NetworkMessage&& msg) override;
  void on_closed(const std::shared_ptr<Transport>& t, const std::string& why) override;

  // API
  ZResult<void> put(std::string_view key, PushBody body, bool reliable);
  ZResult<uint64_t> declare(int kind, const std::string& key, std::shared_ptr<SampleHandler> scb,
                            std::shared_ptr<QueryHandler> qcb, bool complete, bool history);
  void undeclare(int kind, uint64_t id);
  ZResult<void> get(std::string_view selector, const GetOptions& opts, ReplyHandler on_reply, DoneHandler on_done);
  ZResult<void> liveliness_get(std::string_view key, std::chrono::milliseconds timeout, ReplyHandler on_reply,
                               DoneHandler on_done);
  void local_reply(uint64_t rid, Reply&& r);
  void local_final(uint64_t rid);

  TransportParams params(bool initiator = true) const {
    TransportParams p;
    p.zid = zid;
    p.whatami = whatami;
    p.lease_ms = static_cast<uint64_t>(cfg.lease.count());
    p.keep_alive = cfg.keep_alive;
    p.batch_size = cfg.batch_size;
    p.max_message_size = cfg.max_message_size;
    p.max_queued_bytes = cfg.max_queued_bytes;
    p.open_timeout = initiator ? cfg.open_timeout : cfg.accept_timeout;
    return p;
  }

  Config cfg;
  ZenohId zid;
  WhatAmI whatami;
  std::shared_ptr<IoState> io;
  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strand;  // every timer operation runs here

  mutable std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::string> listen_texts;
  std::vector<Connector> connectors;
  std::map<uint64_t, std::shared_ptr<Transport>> pending;
  std::map<uint64_t, Face> faces;
  std::map<uint64_t, LocalSub> subs;
  std::map<uint64_t, LocalQbl> qbls;
  std::map<uint64_t, std::string> tokens;
  std::map<uint64_t, LocalSub> livsubs;
  std::map<uint64_t, PendingQuery> queries;   // by request id
  std::map<uint64_t, PendingQuery> liv_gets;  // by interest id
  // Query deadlines: one timer, armed for the earliest, so that starting and
  // finishing queries touches no timer in the common case.
  Deadlines deadlines;
  Clock::time_point sweep_armed = Clock::time_point::max();
  asio::steady_timer sweep_timer{strand};
  uint64_t next_id = 1;
  uint64_t next_rid = 1;
  uint64_t next_interest = 2;

 private:
  void connect(size_t idx);
  void schedule_retry(size_t idx);
  void accept(std::shared_ptr<Link> link);
  std::optional<std::string> resolve(const Face& f, const WireExpr& w) const;
  void send_initial(const std::shared_ptr<Transport>& t);
  void answer_interest(const std::shared_ptr<Transport>& t, const InterestMsg& m);
  // Declarations that bring the face's aggregated interests up to date.
  void refresh_aggregates_locked(Face& f, std::vector<std::pair<std::shared_ptr<Transport>, NetworkMessage>>& out,
                                 std::optional<uint64_t> reply_to = std::nullopt);
  bool any_match_locked(int kind, const std::string& key) const;
  void send_all(std::vector<std::pair<std::shared_ptr<Transport>, NetworkMessage>>& out) {
    for (auto& [t, m] : out) t->send(m);
  }
  void handle_declare(const std::shared_ptr<Transport>& t, DeclareMsg& m);
  void handle_request(const std::shared_ptr<Transport>& t, RequestMsg& m);
  void notify_liveliness(const std::string& key, SampleKind kind);
  std::vector<std::shared_ptr<Transport>> all_faces_locked() const {
    std::vector<std::shared_ptr<Transport>> v;
    for (auto& [_, f] : faces) v.push_back(f.t);
    return v;
  }
  void start_timer(const std::shared_ptr<asio::steady_timer>& timer, std::chrono::milliseconds after,
                   std::function<void()> fire);
  void finish_query(std::map<uint64_t, PendingQuery>& table, uint64_t id, bool timed_out);
  Deadlines::iterator add_deadline_locked(std::chrono::milliseconds after, bool liveliness, uint64_t id);
  void sweep();
  void drop_deadline_locked(PendingQuery& q) {
    if (q.has_deadline) deadlines.erase(q.deadline);
    q.has_deadline = false;
  }
};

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
  ~QueryState() {
    if (local) {
      if (auto c = core.lock()) c->local_final(rid);
    } else if (auto t = face.lock()) {
      t->send(NetworkMessage{ResponseFinalMsg{rid}});
    }
  }
};

// ------------------------------------------------------------------ startup

ZResult<void> SessionCore::start() {
  std::vector<Endpoint> listen_eps, connect_eps;
  for (auto& s : cfg.effective_listen()) {
    auto ep = Endpoint::parse(s);
    if (!ep) return tovi_core::make_err(err(ep.error()));
    listen_eps.push_back(*ep);
  }
  for (auto& s : cfg.connect) {
    auto ep = Endpoint::parse(s);
    if (!ep) return tovi_core::make_err(err(ep.error()));
    connect_eps.push_back(*ep);
  }
  if (cfg.mode == Mode::Client && !listen_eps.empty())
    return tovi_core::make_err(err("a client does not listen; use peer mode to accept connections"));
  if (cfg.mode == Mode::Client && connect_eps.empty())
    return tovi_core::make_err(err("a client needs at least one connect endpoint"));
  std::weak_ptr<SessionCore> weak = shared_from_this();
  for (auto& ep : listen_eps) {
    auto l = listen_link(ex, ep, [weak](std::shared_ptr<Link> link) {
      if (auto c = weak.lock()) c->accept(std::move(link));
      else link->close();
    });
    if (!l) return tovi_core::make_err(err(l.error()));
    std::lock_guard lk(mu);
    listeners.push_back(*l);
    Endpoint bound = (*l)->local();
    bound.proto = ep.proto;
    listen_texts.push_back(bound.to_string());
  }
  {
    std::lock_guard lk(mu);
    for (auto& ep : connect_eps) connectors.push_back(Connector{ep, 0, false, nullptr});
  }
  for (size_t i = 0; i < connect_eps.size(); ++i) connect(i);
  if (connect_eps.empty()) return {};
  // Wait for every connect endpoint's first attempt (bounded by init_timeout).
  std::unique_lock lk(mu);
  const bool all = cv.wait_for(lk, cfg.init_timeout, [&] {
    for (auto& c : connectors)
      if (!c.attempted) return false;
    return true;
  });
  if (cfg.mode == Mode::Client) {
    if (faces.empty()) {
      lk.unlock();
      return tovi_core::make_err(err(all ? fmt::format("unable to connect to any of {}", fmt::join(cfg.connect, ", "))
                                         : fmt::format("session initialization timed out after {}ms",
                                                       cfg.init_timeout.count())));
    }
  }
  return {};
}

void SessionCore::connect(size_t idx) {
  Endpoint ep;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    ep = connectors[idx].ep;
  }
  std::weak_ptr<SessionCore> weak = shared_from_this();
  connect_link(ex, ep, cfg.open_timeout, [weak, idx](std::shared_ptr<Link> link, std::string) {
    auto c = weak.lock();
    if (!c) {
      if (link) link->close();
      return;
    }
    if (!link) {
      {
        std::lock_guard lk(c->mu);
        c->connectors[idx].attempted = true;
      }
      c->cv.notify_all();
      c->schedule_retry(idx);
      return;
    }
    auto t = std::make_shared<Transport>(c->ex, link, c->params(), c, true);
    {
      std::lock_guard lk(c->mu);
      if (c->closed) {
        link->close();
        return;
      }
      c->pending[t->id()] = t;
      c->connectors[idx].transport_id = t->id();
    }
    t->start();
  });
}

void SessionCore::start_timer(const std::shared_ptr<asio::steady_timer>& timer, std::chrono::milliseconds after,
                              std::function<void()> fire) {
  asio::post(strand, [timer, after, fire = std::move(fire)]() mutable {
    timer->expires_after(after);
    timer->async_wait([fire = std::move(fire)](std::error_code ec) {
      if (!ec) fire();
    });
  });
}

void SessionCore::schedule_retry(size_t idx) {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    auto& c = connectors[idx];
    c.transport_id = 0;
    if (!c.timer) c.timer = std::make_shared<asio::steady_timer>(strand);
    timer = c.timer;
  }
  std::weak_ptr<SessionCore> weak = shared_from_this();
  start_timer(timer, cfg.connect_retry, [weak, idx] {
    if (auto c = weak.lock()) c->connect(idx);
  });
}

void SessionCore::accept(std::shared_ptr<Link> link) {
  auto t = std::make_shared<Transport>(ex, link, params(false), weak_from_this(), false);
  {
    std::lock_guard lk(mu);
    if (closed || pending.size() >= kMaxPendingTransports) {
      link->close();
      return;
    }
    pending[t->id()] = t;
  }
  t->start();
}

// --------------------------------------------------------------- transports

bool SessionCore::on_established(const std::shared_ptr<Transport>& t) {
  {
    std::lock_guard lk(mu);
    pending.erase(t->id());
    if (closed) return false;
    for (auto& [_, f] : faces)
      if (f.t->remote_zid() == t->remote_zid()) return false;  // one transport per peer
    Face f;
    f.t = t;
    for (size_t i = 0; i < connectors.size(); ++i)
      if (connectors[i].transport_id == t->id()) {
        f.connector = static_cast<int>(i);
        // A peer opens without waiting for the other node's declarations.
        if (cfg.mode != Mode::Client) connectors[i].attempted = true;
      }
    faces[t->id()] = std::move(f);
  }
  cv.notify_all();
  send_initial(t);
  return true;
}

void SessionCore::send_initial(const std::shared_ptr<Transport>& t) {
  // Ask for the peer's subscribers, queryables and tokens, now and later.
  InterestMsg in;
  in.id = kGlobalInterest;
  in.mode = interest_mode::kCurrentFuture;
  in.options = interest_opt::kSubscribers | interest_opt::kQueryables | interest_opt::kTokens;
  std::vector<NetworkMessage> out;
  out.emplace_back(in);
  {
    std::lock_guard lk(mu);
    for (auto& [id, s] : subs) out.emplace_back(DeclareMsg{std::nullopt, {did::kSubscriber, id, WireExpr{0, s.key}}});
    for (auto& [id, q] : qbls)
      out.emplace_back(DeclareMsg{std::nullopt, {did::kQueryable, id, WireExpr{0, q.key}, q.complete}});
    for (auto& [id, k] : tokens) out.emplace_back(DeclareMsg{std::nullopt, {did::kToken, id, WireExpr{0, k}}});
  }
  for (auto& m : out) t->send(m);
}

void SessionCore::on_closed(const std::shared_ptr<Transport>& t, const std::string&) {
  std::vector<std::string> lost_tokens;
  std::vector<std::shared_ptr<DoneHandler>> done;
  int connector = -1;
  {
    std::lock_guard lk(mu);
    for (size_t i = 0; i < connectors.size(); ++i)
      if (connectors[i].transport_id == t->id()) connector = static_cast<int>(i);
    if (connector >= 0 && !connectors[connector].attempted) connectors[connector].attempted = true;
    pending.erase(t->id());
    auto it = faces.find(t->id());
    if (it != faces.end()) {
      for (auto& [_, k] : it->second.tokens) lost_tokens.push_back(k);
      faces.erase(it);
    }
    for (auto* table : {&queries, &liv_gets}) {
      for (auto q = table->begin(); q != table->end();) {
        q->second.faces.erase(t->id());
        if (q->second.faces.empty() && q->second.local == 0) {
          done.push_back(q->second.on_done);
          drop_deadline_locked(q->second);
          q = table->erase(q);
        } else {
          ++q;
        }
      }
    }
  }
  cv.notify_all();
  for (auto& k : lost_tokens) notify_liveliness(k, SampleKind::Delete);
  for (auto& cb : done)
    if (cb && *cb) (*cb)();
  if (connector >= 0) schedule_retry(static_cast<size_t>(connector));
}

std::optional<std::string> SessionCore::resolve(const Face& f, const WireExpr& w) const {
  if (w.scope == 0) return canonize_keyexpr(w.suffix);
  if (!w.sender_mapping) return std::nullopt;  // we declare no expressions of our own
  auto it = f.keyexprs.find(w.scope);
  if (it == f.keyexprs.end()) return std::nullopt;
  return canonize_keyexpr(it->second + w.suffix);
}

void SessionCore::on_network(const std::shared_ptr<Transport>& t, NetworkMessage&& msg) {
  auto resolve_on = [&](const WireExpr& w) -> std::optional<std::string> {
    if (w.scope == 0) return canonize_keyexpr(w.suffix);
    std::lock_guard lk(mu);
    auto it = faces.find(t->id());
    if (it == faces.end()) return std::nullopt;
    return resolve(it->second, w);
  };
  if (auto* push = std::get_if<PushMsg>(&msg)) {
    auto key = resolve_on(push->key);
    if (!key) return;
    std::vector<std::shared_ptr<SampleHandler>> cbs;
    {
      std::lock_guard lk(mu);
      for (auto& [_, s] : subs)
        if (keyexpr_intersects(s.key, *key)) cbs.push_back(s.cb);
    }
    if (cbs.empty()) return;
    const Sample s = sample_from(std::move(*key), std::move(push->body));
    for (auto& cb : cbs) (*cb)(s);
  } else if (auto* req = std::get_if<RequestMsg>(&msg)) {
    handle_request(t, *req);
  } else if (auto* resp = std::get_if<ResponseMsg>(&msg)) {
    auto key = resolve_on(resp->key);
    std::shared_ptr<ReplyHandler> cb;
    {
      std::lock_guard lk(mu);
      auto it = queries.find(resp->rid);
      if (it == queries.end() || !it->second.faces.count(t->id())) return;
      cb = it->second.on_reply;
    }
    Reply r;
    r.replier = resp->responder ? resp->responder : std::optional<ZenohId>(t->remote_zid());
    if (auto* rep = std::get_if<ReplyMsg>(&resp->body)) {
      if (!key) return;
      r.result = sample_from(std::move(*key), std::move(rep->body));
    } else {
      auto& e = std::get<ErrMsg>(resp->body);
      ReplyError re;
      re.payload = std::move(e.payload);
      if (e.encoding) re.encoding = *e.encoding;
      r.result = std::move(re);
    }
    if (cb && *cb) (*cb)(r);
  } else if (auto* fin = std::get_if<ResponseFinalMsg>(&msg)) {
    std::shared_ptr<DoneHandler> done;
    {
      std::lock_guard lk(mu);
      auto it = queries.find(fin->rid);
      if (it == queries.end()) return;
      it->second.faces.erase(t->id());
      if (!it->second.faces.empty() || it->second.local != 0) return;
      done = it->second.on_done;
      drop_deadline_locked(it->second);
      queries.erase(it);
    }
    if (done && *done) (*done)();
  } else if (auto* decl = std::get_if<DeclareMsg>(&msg)) {
    handle_declare(t, *decl);
  } else if (auto* in = std::get_if<InterestMsg>(&msg)) {
    answer_interest(t, *in);
  }
}

void SessionCore::handle_request(const std::shared_ptr<Transport>& t, RequestMsg& m) {
  std::optional<std::string> key;
  std::vector<std::shared_ptr<QueryHandler>> cbs;
  {
    std::lock_guard lk(mu);
    auto it = faces.find(t->id());
    if (it != faces.end()) key = resolve(it->second, m.key);
    if (key)
      for (auto& [_, q] : qbls)
        if ((m.target != 2 || q.complete) && keyexpr_intersects(q.key, *key)) cbs.push_back(q.cb);
  }
  auto st = std::make_shared<QueryState>();
  st->core = weak_from_this();
  st->face = t;
  st->rid = m.id;
  if (key) st->key = *key;
  st->parameters = std::move(m.query.parameters);
  st->has_payload = m.query.body_encoding.has_value();
  st->payload = std::move(m.query.body);
  st->attachment = std::move(m.query.attachment);
  const Query q(st);
  st.reset();
  for (auto& cb : cbs) (*cb)(q);
}  // the last copy of q sends ResponseFinal

void SessionCore::handle_declare(const std::shared_ptr<Transport>& t, DeclareMsg& m) {
  auto& d = m.decl;
  std::optional<std::string> appeared, gone;
  std::shared_ptr<ReplyHandler> liv_reply;
  std::shared_ptr<DoneHandler> liv_done;
  std::optional<std::string> key;
  {
    std::lock_guard lk(mu);
    auto fit = faces.find(t->id());
    if (fit == faces.end()) return;
    Face& f = fit->second;
    if (d.key && d.kind != did::kKeyExpr) key = resolve(f, *d.key);
    const bool liv_get = m.interest_id && liv_gets.count(*m.interest_id);
    switch (d.kind) {
      case did::kKeyExpr:
        if (d.key) {
          if (d.key->scope == 0) {
            f.keyexprs[d.id] = d.key->suffix;
          } else if (auto base = f.keyexprs.find(d.key->scope); base != f.keyexprs.end()) {
            f.keyexprs[d.id] = base->second + d.key->suffix;
          }
        }
        break;
      case did::kUKeyExpr: f.keyexprs.erase(d.id); break;
      case did::kSubscriber:
        if (key) f.subs[d.id] = *key;
        break;
      case did::kUSubscriber: f.subs.erase(d.id); break;
      case did::kQueryable:
        if (key) f.qbls[d.id] = *key;
        break;
      case did::kUQueryable: f.qbls.erase(d.id); break;
      case did::kToken:
        if (!key) break;
        if (liv_get) {
          auto& q = liv_gets[*m.interest_id];
          if (q.seen.insert(*key).second) liv_reply = q.on_reply;
        } else if (!f.tokens.count(d.id)) {
          f.tokens[d.id] = *key;
          appeared = *key;
        }
        break;
      case did::kUToken:
        if (auto it = f.tokens.find(d.id); it != f.tokens.end()) {
          gone = it->second;
          f.tokens.erase(it);
        }
        break;
      case did::kFinal:
        // Some nodes answer the initial interest under id 0 (their own
        // declaration push); either way the node's declarations are in.
        if (m.interest_id && (*m.interest_id == kGlobalInterest || *m.interest_id == 0)) {
          f.ready = true;
          if (f.connector >= 0) connectors[f.connector].attempted = true;
        } else if (liv_get) {
          auto& q = liv_gets[*m.interest_id];
          q.faces.erase(t->id());
          if (q.faces.empty() && q.local == 0) {
            liv_done = q.on_done;
            drop_deadline_locked(q);
            liv_gets.erase(*m.interest_id);
          }
        }
        break;
      default: break;
    }
  }
  if (d.kind == did::kFinal) cv.notify_all();
  if (liv_reply && key && *liv_reply) {
    Reply r;
    Sample s;
    s.key = *key;
    r.result = std::move(s);
    r.replier = t->remote_zid();
    (*liv_reply)(r);
  }
  if (liv_done && *liv_done) (*liv_done)();
  if (appeared) notify_liveliness(*appeared, SampleKind::Put);
  if (gone) notify_liveliness(*gone, SampleKind::Delete);
}

bool SessionCore::any_match_locked(int kind, const std::string& key) const {
  if (kind == 0) {
    for (auto& [_, x] : subs)
      if (keyexpr_intersects(key, x.key)) return true;
  } else if (kind == 1) {
    for (auto& [_, x] : qbls)
      if (keyexpr_intersects(key, x.key)) return true;
  } else {
    for (auto& [_, k] : tokens)
      if (keyexpr_intersects(key, k)) return true;
  }
  return false;
}

void SessionCore::refresh_aggregates_locked(Face& f,
                                            std::vector<std::pair<std::shared_ptr<Transport>, NetworkMessage>>& out,
                                            std::optional<uint64_t> reply_to) {
  static constexpr uint8_t kOpt[3] = {interest_opt::kSubscribers, interest_opt::kQueryables, interest_opt::kTokens};
  static constexpr uint8_t kDecl[3] = {did::kSubscriber, did::kQueryable, did::kToken};
  static constexpr uint8_t kUndecl[3] = {did::kUSubscriber, did::kUQueryable, did::kUToken};
  for (auto& [iid, a] : f.aggregates) {
    if (reply_to && *reply_to != iid) continue;
    for (int k = 0; k < 3; ++k) {
      if (!(a.options & kOpt[k])) continue;
      const bool now = any_match_locked(k, a.key);
      if (now == a.active[k]) continue;
      a.active[k] = now;
      const uint64_t decl_id = 0x80000000u | (iid & 0x7fffffffu);
      Declaration d{now ? kDecl[k] : kUndecl[k], decl_id, WireExpr{0, a.key}};
      out.emplace_back(f.t, DeclareMsg{now ? reply_to : std::nullopt, d});
    }
  }
}

void SessionCore::answer_interest(const std::shared_ptr<Transport>& t, const InterestMsg& m) {
  std::vector<std::pair<std::shared_ptr<Transport>, NetworkMessage>> out;
  {
    std::lock_guard lk(mu);
    auto it = faces.find(t->id());
    if (it == faces.end()) return;
    Face& f = it->second;
    if (m.mode == interest_mode::kFinal) {
      f.aggregates.erase(m.id);
      return;
    }
    std::optional<std::string> restrict;
    if (m.key) {
      restrict = resolve(f, *m.key);
      if (!restrict) {
        if (m.mode != interest_mode::kFuture) out.emplace_back(t, DeclareMsg{m.id, {did::kFinal}});
        goto send;
      }
    }
    const bool current = m.mode != interest_mode::kFuture;
    if ((m.options & interest_opt::kAggregate) && restrict) {
      AggregateInterest a;
      a.options = m.options;
      a.key = *restrict;
      f.aggregates[m.id] = a;
      refresh_aggregates_locked(f, out, current ? std::optional<uint64_t>(m.id) : std::nullopt);
      if (m.mode == interest_mode::kCurrent) f.aggregates.erase(m.id);
    } else if (current) {
      auto match = [&](const std::string& k) { return !restrict || keyexpr_intersects(*restrict, k); };
      if (m.options & interest_opt::kSubscribers)
        for (auto& [id, x] : subs)
          if (match(x.key)) out.emplace_back(t, DeclareMsg{m.id, {did::kSubscriber, id, WireExpr{0, x.key}}});
      if (m.options & interest_opt::kQueryables)
        for (auto& [id, q] : qbls)
          if (match(q.key))
            out.emplace_back(t, DeclareMsg{m.id, {did::kQueryable, id, WireExpr{0, q.key}, q.complete}});
      if (m.options & interest_opt::kTokens)
        for (auto& [id, k] : tokens)
          if (match(k)) out.emplace_back(t, DeclareMsg{m.id, {did::kToken, id, WireExpr{0, k}}});
    }
    if (current) out.emplace_back(t, DeclareMsg{m.id, {did::kFinal}});
  }
send:
  send_all(out);
}

void SessionCore::notify_liveliness(const std::string& key, SampleKind kind) {
  std::vector<std::shared_ptr<SampleHandler>> cbs;
  {
    std::lock_guard lk(mu);
    for (auto& [_, s] : livsubs)
      if (keyexpr_intersects(s.key, key)) cbs.push_back(s.cb);
  }
  if (cbs.empty()) return;
  Sample s;
  s.key = key;
  s.kind = kind;
  for (auto& cb : cbs) (*cb)(s);
}

// ---------------------------------------------------------------------- API

ZResult<void> SessionCore::put(std::string_view key_text, PushBody body, bool reliable) {
  auto key = canonical(key_text);
  if (!key) return tovi_core::make_err(key.error());
  std::vector<std::shared_ptr<Transport>> targets;
  std::vector<std::shared_ptr<SampleHandler>> cbs;
  {
    std::lock_guard lk(mu);
    if (closed) return tovi_core::make_err(err("session closed"));
    for (auto& [_, f] : faces) {
      bool want = f.t->remote_whatami() == WhatAmI::Router;
      for (auto it = f.subs.begin(); !want && it != f.subs.end(); ++it) want = keyexpr_intersects(it->second, *key);
      if (want) targets.push_back(f.t);
    }
    for (auto& [_, s] : subs)
      if (keyexpr_intersects(s.key, *key)) cbs.push_back(s.cb);
  }
  if (!targets.empty()) {
    const NetworkMessage msg{PushMsg{WireExpr{0, *key}, body}};
    for (auto& t : targets) t->send(msg, reliable);
  }
  if (!cbs.empty()) {
    const Sample s = sample_from(*key, std::move(body));
    for (auto& cb : cbs) (*cb)(s);
  }
  return {};
}

ZResult<uint64_t> SessionCore::declare(int kind, const std::string& key, std::shared_ptr<SampleHandler> scb,
                                       std::shared_ptr<QueryHandler> qcb, bool complete, bool history) {
  std::vector<std::shared_ptr<Transport>> targets;
  std::vector<std::string> hist;
  uint64_t id;
  std::optional<NetworkMessage> msg;
  std::vector<std::pair<std::shared_ptr<Transport>, NetworkMessage>> agg;
  {
    std::lock_guard lk(mu);
    if (closed) return tovi_core::make_err(err("session closed"));
    id = next_id++;
    switch (kind) {
      case kSub:
        subs[id] = LocalSub{key, std::move(scb)};
        msg = NetworkMessage{DeclareMsg{std::nullopt, {did::kSubscriber, id, WireExpr{0, key}}}};
        break;
      case kQbl:
        qbls[id] = LocalQbl{key, complete, std::move(qcb)};
        msg = NetworkMessage{DeclareMsg{std::nullopt, {did::kQueryable, id, WireExpr{0, key}, complete}}};
        break;
      case kToken:
        tokens[id] = key;
        msg = NetworkMessage{DeclareMsg{std::nullopt, {did::kToken, id, WireExpr{0, key}}}};
        break;
      case kLivSub:
        if (history) {
          for (auto& [_, k] : tokens)
            if (keyexpr_intersects(key, k)) hist.push_back(k);
          for (auto& [_, f] : faces)
            for (auto& [__, k] : f.tokens)
              if (keyexpr_intersects(key, k)) hist.push_back(k);
        }
        livsubs[id] = LocalSub{key, scb};
        break;
    }
    if (msg) targets = all_faces_locked();
    if (kind != kLivSub)
      for (auto& [_, f] : faces) refresh_aggregates_locked(f, agg);
  }
  for (auto& t : targets) t->send(*msg);
  send_all(agg);
  if (kind == kToken) notify_liveliness(key, SampleKind::Put);
  for (auto& k : hist) {
    Sample s;
    s.key = k;
    (*scb)(s);
  }
  return id;
}

void SessionCore::undeclare(int kind, uint64_t id) {
  std::vector<std::shared_ptr<Transport>> targets;
  std::optional<NetworkMessage> msg;
  std::optional<std::string> token_key;
  std::vector<std::pair<std::shared_ptr<Transport>, NetworkMessage>> agg;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    switch (kind) {
      case kSub:
        if (auto it = subs.find(id); it != subs.end()) {
          msg = NetworkMessage{DeclareMsg{std::nullopt, {did::kUSubscriber, id, WireExpr{0, it->second.key}}}};
          subs.erase(it);
        }
        break;
      case kQbl:
        if (auto it = qbls.find(id); it != qbls.end()) {
          msg = NetworkMessage{DeclareMsg{std::nullopt, {did::kUQueryable, id, WireExpr{0, it->second.key}}}};
          qbls.erase(it);
        }
        break;
      case kToken:
        if (auto it = tokens.find(id); it != tokens.end()) {
          msg = NetworkMessage{DeclareMsg{std::nullopt, {did::kUToken, id, WireExpr{0, it->second}}}};
          token_key = it->second;
          tokens.erase(it);
        }
        break;
      case kLivSub: livsubs.erase(id); break;
    }
    if (msg) targets = all_faces_locked();
    for (auto& [_, f] : faces) refresh_aggregates_locked(f, agg);
  }
  for (auto& t : targets) t->send(*msg);
  send_all(agg);
  if (token_key) notify_liveliness(*token_key, SampleKind::Delete);
}

ZResult<void> SessionCore::get(std::string_view selector, const GetOptions& opts, ReplyHandler on_reply,
                               DoneHandler on_done) {
  const auto qm = selector.find('?');
  auto key = canonical(selector.substr(0, qm));
  if (!key) return tovi_core::make_err(key.error());
  const std::string params = qm == std::string_view::npos ? std::string() : std::string(selector.substr(qm + 1));
  std::vector<std::shared_ptr<Transport>> targets;
  std::vector<std::shared_ptr<QueryHandler>> local;
  uint64_t rid;
  {
    std::lock_guard lk(mu);
    if (closed) return tovi_core::make_err(err("session closed"));
    rid = next_rid++ & 0xffffffffu;
    const auto dl = add_deadline_locked(opts.timeout, false, rid);
    PendingQuery pq;
    pq.on_reply = std::make_shared<ReplyHandler>(std::move(on_reply));
    pq.on_done = std::make_shared<DoneHandler>(std::move(on_done));
    pq.deadline = dl;
    for (auto& [id, f] : faces) {
      bool want = f.t->remote_whatami() == WhatAmI::Router;
      for (auto it = f.qbls.begin(); !want && it != f.qbls.end(); ++it) want = keyexpr_intersects(it->second, *key);
      if (want) {
        targets.push_back(f.t);
        pq.faces.insert(id);
      }
    }
    for (auto& [_, q] : qbls)
      if ((opts.target != QueryTarget::AllComplete || q.complete) && keyexpr_intersects(q.key, *key))
        local.push_back(q.cb);
    pq.local = local.empty() ? 0 : 1;
    queries[rid] = std::move(pq);
  }
  std::weak_ptr<SessionCore> weak = weak_from_this();
  if (!targets.empty()) {
    RequestMsg req;
    req.id = rid;
    req.key = WireExpr{0, *key};
    req.target = static_cast<uint64_t>(opts.target);
    req.timeout_ms = static_cast<uint64_t>(opts.timeout.count());
    req.query.parameters = params;
    if (opts.payload) {
      req.query.body_encoding = opts.encoding;
      req.query.body = *opts.payload;
    }
    req.query.attachment = opts.attachment;
    const NetworkMessage msg{std::move(req)};
    for (auto& t : targets) t->send(msg);
  }
  if (!local.empty()) {
    auto st = std::make_shared<QueryState>();
    st->core = weak;
    st->local = true;
    st->rid = rid;
    st->key = *key;
    st->parameters = params;
    st->has_payload = opts.payload.has_value();
    if (opts.payload) st->payload = *opts.payload;
    st->attachment = opts.attachment;
    const Query q(st);
    st.reset();
    for (auto& cb : local) (*cb)(q);
  } else if (targets.empty()) {
    finish_query(queries, rid, false);
  }
  return {};
}

Deadlines::iterator SessionCore::add_deadline_locked(std::chrono::milliseconds after, bool liveliness, uint64_t id) {
  const auto tp = Clock::now() + after;
  auto it = deadlines.emplace(tp, DeadlineKey{liveliness, id});
  if (tp < sweep_armed) {
    sweep_armed = tp;
    asio::post(strand, [weak = weak_from_this(), tp] {
      auto c = weak.lock();
      if (!c) return;
      c->sweep_timer.expires_at(tp);
      c->sweep_timer.async_wait([weak](std::error_code ec) {
        if (ec) return;
        if (auto c2 = weak.lock()) c2->sweep();
      });
    });
  }
  return it;
}

// Runs on the strand when the earliest deadline passes.
void SessionCore::sweep() {
  std::vector<DeadlineKey> expired;
  Clock::time_point next;
  {
    std::lock_guard lk(mu);
    const auto now = Clock::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      const DeadlineKey k = deadlines.begin()->second;
      auto& table = k.liveliness ? liv_gets : queries;
      if (auto q = table.find(k.id); q != table.end()) q->second.has_deadline = false;
      expired.push_back(k);
      deadlines.erase(deadlines.begin());
    }
    next = deadlines.empty() ? Clock::time_point::max() : deadlines.begin()->first;
    sweep_armed = next;
  }
  for (auto& k : expired) finish_query(k.liveliness ? liv_gets : queries, k.id, true);
  if (next != Clock::time_point::max()) {
    sweep_timer.expires_at(next);
    sweep_timer.async_wait([weak = weak_from_this()](std::error_code ec) {
      if (ec) return;
      if (auto c = weak.lock()) c->sweep();
    });
  }
}

void SessionCore::finish_query(std::map<uint64_t, PendingQuery>& table, uint64_t id, bool timed_out) {
  PendingQuery q;
  {
    std::lock_guard lk(mu);
    auto it = table.find(id);
    if (it == table.end()) return;
    q = std::move(it->second);
    table.erase(it);
    drop_deadline_locked(q);
  }
  if (timed_out && !q.liveliness && q.on_reply && *q.on_reply) {
    Reply r;
    ReplyError e;
    e.payload = to_bytes("Timeout");
    r.result = std::move(e);
    (*q.on_reply)(r);
  }
  if (q.on_done && *q.on_done) (*q.on_done)();
}

void SessionCore::local_reply(uint64_t rid, Reply&& r) {
  std::shared_ptr<ReplyHandler> cb;
  {
    std::lock_guard lk(mu);
    auto it = queries.find(rid);
    if (it == queries.end() || it->second.local == 0) return;
    cb = it->second.on_reply;
  }
  if (cb && *cb) (*cb)(r);
}

void SessionCore::local_final(uint64_t rid) {
  {
    std::lock_guard lk(mu);
    auto it = queries.find(rid);
    if (it == queries.end() || it->second.local == 0) return;
    it->second.local = 0;
    if (!it->second.faces.empty()) return;
  }
  finish_query(queries, rid, false);
}

ZResult<void> SessionCore::liveliness_get(std::string_view key_text, std::chrono::milliseconds timeout,
                                          ReplyHandler on_reply, DoneHandler on_done) {
  auto key = canonical(key_text);
  if (!key) return tovi_core::make_err(key.error());
  std::vector<std::shared_ptr<Transport>> targets;
  std::vector<std::string> local;
  uint64_t iid;
  auto reply_cb = std::make_shared<ReplyHandler>(std::move(on_reply));
  {
    std::lock_guard lk(mu);
    if (closed) return tovi_core::make_err(err("session closed"));
    iid = next_interest++ & 0xffffffffu;
    const auto dl = add_deadline_locked(timeout, true, iid);
    PendingQuery pq;
    pq.liveliness = true;
    pq.on_reply = reply_cb;
    pq.on_done = std::make_shared<DoneHandler>(std::move(on_done));
    pq.deadline = dl;
    for (auto& [id, f] : faces) {
      targets.push_back(f.t);
      pq.faces.insert(id);
    }
    // Tokens known already (ours, and those the connected nodes declared) are
    // reported at once; the nodes' answers add any this session missed.
    for (auto& [_, k] : tokens)
      if (keyexpr_intersects(*key, k) && pq.seen.insert(k).second) local.push_back(k);
    for (auto& [_, f] : faces)
      for (auto& [__, k] : f.tokens)
        if (keyexpr_intersects(*key, k) && pq.seen.insert(k).second) local.push_back(k);
    pq.local = 1;  // released below, once these are reported
    liv_gets[iid] = std::move(pq);
  }
  InterestMsg in;
  in.id = iid;
  in.mode = interest_mode::kCurrent;
  in.options = interest_opt::kTokens;
  in.key = WireExpr{0, *key};
  const NetworkMessage msg{in};
  for (auto& t : targets) t->send(msg);
  for (auto& k : local) {
    Reply r;
    Sample s;
    s.key = k;
    r.result = std::move(s);
    r.replier = zid;
    if (*reply_cb) (*reply_cb)(r);
  }
  bool finished = false;
  {
    std::lock_guard lk(mu);
    auto it = liv_gets.find(iid);
    if (it != liv_gets.end()) {
      it->second.local = 0;
      finished = it->second.faces.empty();
    }
  }
  if (finished) finish_query(liv_gets, iid, false);
  return {};
}

// ------------------------------------------------------------------ closing

void SessionCore::shutdown() {
  std::vector<std::shared_ptr<Listener>> ls;
  std::vector<std::shared_ptr<Transport>> ts;
  std::vector<std::shared_ptr<asio::steady_timer>> retry_timers;
  std::vector<std::shared_ptr<DoneHandler>> done;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    ls.swap(listeners);
    for (auto& [_, f] : faces) ts.push_back(f.t);
    for (auto& [_, t] : pending) ts.push_back(t);
    for (auto& c : connectors)
      if (c.timer) retry_timers.push_back(c.timer);
    for (auto* table : {&queries, &liv_gets}) {
      for (auto& [_, q] : *table) {
        done.push_back(q.on_done);
      }
      table->clear();
    }
    deadlines.clear();
    subs.clear();
    qbls.clear();
    tokens.clear();
    livsubs.clear();
  }
  cv.notify_all();
  for (auto& l : ls) l->close();
  for (auto& t : ts) t->close(close_reason::kGeneric);
  asio::post(strand, [self = shared_from_this(), retry_timers] {
    for (auto& t : retry_timers) t->cancel();
    self->sweep_timer.cancel();
  });
  for (auto& d : done)
    if (d && *d) (*d)();
  {
    std::lock_guard lk(mu);
    faces.clear();
    pending.clear();
  }
}

}  // namespace detail

// ====================================================================== API

using detail::SessionCore;

namespace {
ZResult<Session> open_with(const Config& cfg, asio::any_io_executor ex, std::shared_ptr<detail::IoState> io) {
  auto core = std::make_shared<SessionCore>(cfg, ex, io);
  auto r = core->start();
  if (!r) {
    Session s(core);
    s.close();
    return tovi_core::make_err(r.error());
  }
  return Session(core);
}
}  // namespace

ZResult<Session> Session::open(const Config& cfg) {
  auto io = std::make_shared<detail::IoState>(static_cast<int>(std::max(1u, cfg.threads)));
  io->guard.emplace(io->ioc.get_executor());
  const unsigned n = std::max(1u, cfg.threads);
  for (unsigned i = 0; i < n; ++i) {
    io->threads.emplace_back([io, raw = io.get()] {
      pthread_setname_np(pthread_self(), "tovi-zenoh");
      detail::t_session_thread = raw;
      for (;;) {
        try {
          raw->ioc.run();
          break;
        } catch (const std::exception&) {
          // A handler threw: keep the I/O thread alive for the others.
        }
      }
    });
  }
  return open_with(cfg, io->ioc.get_executor(), io);
}

ZResult<Session> open_session(const Config& cfg, asio::any_io_executor executor) {
  return open_with(cfg, std::move(executor), nullptr);
}

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    close();
    core_ = std::move(o.core_);
  }
  return *this;
}

Session::~Session() { close(); }

void Session::close() {
  if (!core_) return;
  auto core = std::move(core_);
  core->shutdown();
  auto io = core->io;
  core.reset();
  if (!io) return;
  io->guard.reset();
  const bool on_own_thread = detail::t_session_thread == io.get();
  if (on_own_thread) {
    // Called from a callback: the threads finish by themselves once their
    // work is done; they keep the I/O state alive.
    for (auto& t : io->threads) t.detach();
    return;
  }
  // Let the Close messages go out, then stop whatever is left.
  const auto deadline = detail::Clock::now() + std::chrono::milliseconds(1500);
  while (!io->ioc.stopped() && detail::Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  io->ioc.stop();
  for (auto& t : io->threads) t.join();
}

bool Session::is_open() const {
  if (!core_) return false;
  std::lock_guard lk(core_->mu);
  return !core_->closed;
}

ZenohId Session::zid() const { return core_ ? core_->zid : ZenohId{}; }
Mode Session::mode() const { return core_ ? core_->cfg.mode : Mode::Peer; }

std::vector<std::string> Session::listen_endpoints() const {
  if (!core_) return {};
  std::lock_guard lk(core_->mu);
  return core_->listen_texts;
}

std::vector<ZenohId> Session::connected_peers() const {
  std::vector<ZenohId> v;
  if (!core_) return v;
  std::lock_guard lk(core_->mu);
  for (auto& [_, f] : core_->faces) v.push_back(f.t->remote_zid());
  return v;
}

namespace {
Error closed_error() { return Error{"session closed"}; }
}  // namespace

ZResult<void> Session::put(std::string_view key, ByteView payload, const PutOptions& opts) const {
  if (!core_) return tovi_core::make_err(closed_error());
  PutMsg p;
  p.payload.assign(payload.begin(), payload.end());
  p.encoding = opts.encoding;
  p.attachment = opts.attachment;
  return core_->put(key, std::move(p), opts.reliable);
}

ZResult<void> Session::del(std::string_view key) const {
  if (!core_) return tovi_core::make_err(closed_error());
  return core_->put(key, DelMsg{}, true);
}

ZResult<Publisher> Session::declare_publisher(std::string_view key) const {
  if (!core_) return tovi_core::make_err(closed_error());
  auto c = detail::canonical(key);
  if (!c) return tovi_core::make_err(c.error());
  return Publisher(core_, *c);
}

ZResult<void> Publisher::put(ByteView payload, const PutOptions& opts) const {
  if (!core_) return tovi_core::make_err(closed_error());
  PutMsg p;
  p.payload.assign(payload.begin(), payload.end());
  p.encoding = opts.encoding;
  p.attachment = opts.attachment;
  return core_->put(key_, std::move(p), opts.reliable);
}

ZResult<void> Publisher::del() const {
  if (!core_) return tovi_core::make_err(closed_error());
  return core_->put(key_, DelMsg{}, true);
}

ZResult<Subscriber> Session::declare_subscriber(std::string_view key, SampleHandler handler) const {
  if (!core_) return tovi_core::make_err(closed_error());
  auto c = detail::canonical(key);
  if (!c) return tovi_core::make_err(c.error());
  auto id = core_->declare(detail::kSub, *c, std::make_shared<SampleHandler>(std::move(handler)), nullptr, false, false);
  if (!id) return tovi_core::make_err(id.error());
  return Subscriber(core_, detail::kSub, *id, *c);
}

ZResult<Queryable> Session::declare_queryable(std::string_view key, QueryHandler handler, bool complete) const {
  if (!core_) return tovi_core::make_err(closed_error());
  auto c = detail::canonical(key);
  if (!c) return tovi_core::make_err(c.error());
  auto id = core_->declare(detail::kQbl, *c, nullptr, std::make_shared<QueryHandler>(std::move(handler)), complete,
                           false);
  if (!id) return tovi_core::make_err(id.error());
  return Queryable(core_, detail::kQbl, *id, *c);
}

ZResult<LivelinessToken> Session::declare_liveliness_token(std::string_view key) const {
  if (!core_) return tovi_core::make_err(closed_error());
  auto c = detail::canonical(key);
  if (!c) return tovi_core::make_err(c.error());
  auto id = core_->declare(detail::kToken, *c, nullptr, nullptr, false, false);
  if (!id) return tovi_core::make_err(id.error());
  return LivelinessToken(core_, detail::kToken, *id, *c);
}

ZResult<Subscriber> Session::declare_liveliness_subscriber(std::string_view key, SampleHandler handler,
                                                           bool history) const {
  if (!core_) return tovi_core::make_err(closed_error());
  auto c = detail::canonical(key);
  if (!c) return tovi_core::make_err(c.error());
  auto id = core_->declare(detail::kLivSub, *c, std::make_shared<SampleHandler>(std::move(handler)), nullptr, false,
                           history);
  if (!id) return tovi_core::make_err(id.error());
  return Subscriber(core_, detail::kLivSub, *id, *c);
}

ZResult<void> Session::get(std::string_view selector, const GetOptions& opts, ReplyHandler on_reply,
                           DoneHandler on_done) const {
  if (!core_) return tovi_core::make_err(closed_error());
  return core_->get(selector, opts, std::move(on_reply), std::move(on_done));
}

ZResult<void> Session::liveliness_get(std::string_view key, std::chrono::milliseconds timeout, ReplyHandler on_reply,
                                      DoneHandler on_done) const {
  if (!core_) return tovi_core::make_err(closed_error());
  return core_->liveliness_get(key, timeout, std::move(on_reply), std::move(on_done));
}

namespace {
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Reply> replies;
  bool done = false;
};

template <class Start>
ZResult<std::vector<Reply>> collect(const std::shared_ptr<SessionCore>& core, Start&& start) {
  if (core && core->io && detail::t_session_thread == core->io.get())
    return tovi_core::make_err(Error{"blocking query from a session callback would deadlock"});
  auto c = std::make_shared<Collector>();
  auto r = start(
      [c](const Reply& rep) {
        std::lock_guard lk(c->mu);
        c->replies.push_back(rep);
      },
      [c] {
        std::lock_guard lk(c->mu);
        c->done = true;
        c->cv.notify_all();
      });
  if (!r) return tovi_core::make_err(r.error());
  std::unique_lock lk(c->mu);
  c->cv.wait(lk, [&] { return c->done; });
  return std::move(c->replies);
}
}  // namespace

ZResult<std::vector<Reply>> Session::get_collect(std::string_view selector, const GetOptions& opts) const {
  return collect(core_, [&](ReplyHandler r, DoneHandler d) { return get(selector, opts, std::move(r), std::move(d)); });
}

ZResult<std::vector<Reply>> Session::liveliness_get_collect(std::string_view key,
                                                            std::chrono::milliseconds timeout) const {
  return collect(core_,
                 [&](ReplyHandler r, DoneHandler d) { return liveliness_get(key, timeout, std::move(r), std::move(d)); });
}

// -------------------------------------------------------------------- Entity

Entity& Entity::operator=(Entity&& o) noexcept {
  if (this != &o) {
    undeclare();
    core_ = std::move(o.core_);
    kind_ = o.kind_;
    id_ = o.id_;
    key_ = std::move(o.key_);
  }
  return *this;
}

void Entity::undeclare() {
  if (!core_) return;
  auto core = std::move(core_);
  core->undeclare(kind_, id_);
}

// --------------------------------------------------------------------- Query

const std::string& Query::key() const { return st_->key; }
const std::string& Query::parameters() const { return st_->parameters; }
std::string Query::selector() const {
  return st_->parameters.empty() ? st_->key : st_->key + "?" + st_->parameters;
}
const Bytes& Query::payload() const { return st_->payload; }
bool Query::has_payload() const { return st_->has_payload; }
const std::optional<Bytes>& Query::attachment() const { return st_->attachment; }

ZResult<void> Query::reply(std::string_view key_text, ByteView payload, const PutOptions& opts) const {
  auto key = detail::canonical(key_text);
  if (!key) return tovi_core::make_err(key.error());
  if (!keyexpr_intersects(*key, st_->key))
    return tovi_core::make_err(Error{fmt::format("reply key '{}' does not match the query '{}'", *key, st_->key)});
  PutMsg p;
  p.payload.assign(payload.begin(), payload.end());
  p.encoding = opts.encoding;
  p.attachment = opts.attachment;
  if (st_->local) {
    auto core = st_->core.lock();
    if (!core) return tovi_core::make_err(closed_error());
    Reply r;
    r.result = detail::sample_from(*key, std::move(p));
    r.replier = core->zid;
    core->local_reply(st_->rid, std::move(r));
    return {};
  }
  auto t = st_->face.lock();
  auto core = st_->core.lock();
  if (!t || !core) return tovi_core::make_err(Error{"the querier is gone"});
  ResponseMsg m;
  m.rid = st_->rid;
  m.key = WireExpr{0, *key};
  m.responder = core->zid;
  m.body = ReplyMsg{std::nullopt, std::move(p)};
  t->send(NetworkMessage{std::move(m)});
  return {};
}

ZResult<void> Query::reply_err(ByteView payload, const Encoding& encoding) const {
  if (st_->local) {
    auto core = st_->core.lock();
    if (!core) return tovi_core::make_err(closed_error());
    Reply r;
    ReplyError e;
    e.payload.assign(payload.begin(), payload.end());
    e.encoding = encoding;
    r.result = std::move(e);
    r.replier = core->zid;
    core->local_reply(st_->rid, std::move(r));
    return {};
  }
  auto t = st_->face.lock();
  auto core = st_->core.lock();
  if (!t || !core) return tovi_core::make_err(Error{"the querier is gone"});
  ResponseMsg m;
  m.rid = st_->rid;
  m.key = WireExpr{0, st_->key};
  m.responder = core->zid;
  ErrMsg e;
  if (encoding.id != 0 || encoding.schema) e.encoding = encoding;
  e.payload.assign(payload.begin(), payload.end());
  m.body = std::move(e);
  t->send(NetworkMessage{std::move(m)});
  return {};
}

}  // namespace tovi_client::zenoh
