// Queries: a get goes to every face that declared a matching queryable (every router face) and
// to our own matching queryables; it ends once each of them sent its final, or at its deadline.
// A face's request goes to our matching queryables, and the last copy of the Query answers
// the final.
#include <fmt/format.h>

#include "limits.hpp"
#include "session_core.hpp"
#include "tovi_client/zenoh/keyexpr.hpp"
#include "tovi_core/log.hpp"

namespace tovi_client::zenoh {
namespace detail {

namespace {
constexpr const char* kTarget = "tovi_client::zenoh";
}

QueryState::~QueryState() {
  if (local)
    if (auto c = core.lock()) c->local_final(rid);
}

FinalOnDrop::~FinalOnDrop() {
  auto t = face.lock();
  if (!t) return;
  t->send(NetworkMessage{ResponseFinalMsg{rid}});
  if (auto c = core.lock()) {
    std::lock_guard lk(c->mu);
    if (auto it = c->faces.find(t->id()); it != c->faces.end() && it->second.pending_requests > 0)
      --it->second.pending_requests;
  }
}

// A face's request goes to our matching queryables (and, as a router, on to other faces); past
// the face's bound on unfinished requests it is answered at once with its final alone.
void SessionCore::handle_request(const std::shared_ptr<Transport>& t, RequestMsg& m) {
  std::optional<std::string> key;
  std::vector<std::shared_ptr<QueryHandler>> cbs;
  bool refused = false, warn = false;
  {
    std::lock_guard lk(mu);
    auto it = faces.find(t->id());
    if (it == faces.end()) return;
    Face& f = it->second;
    if (f.pending_requests >= kMaxPendingRequestsPerFace) {
      refused = true;
      warn = !std::exchange(f.warned_requests, true);
    } else {
      ++f.pending_requests;
      if (f.pending_requests < kMaxPendingRequestsPerFace / 2) f.warned_requests = false;
      key = resolve(f, m.key);
    }
    if (key)
      for (auto& [_, q] : of(EntityKind::Queryable))
        if ((m.target != 2 || q.complete) && keyexpr_intersects(q.key, *key)) cbs.push_back(q.on_query);
  }
  if (refused) {
    if (warn)
      TOVI_LOG_WARN(kTarget, "refusing requests from {}: more than {} of its requests are not finished", t->describe(),
                    kMaxPendingRequestsPerFace);
    t->send(NetworkMessage{ResponseFinalMsg{m.id}});
    return;
  }
  auto final = std::make_shared<FinalOnDrop>();
  final->core = weak_from_this();
  final->face = t;
  final->rid = m.id;
  if (key && routing()) route_request(t, *key, m, final);
  auto st = std::make_shared<QueryState>();
  st->core = weak_from_this();
  st->face = t;
  st->rid = m.id;
  st->final = std::move(final);
  st->consolidation = static_cast<Consolidation>(m.query.consolidation.value_or(0) & 3);
  if (key) st->key = *key;
  st->parameters = std::move(m.query.parameters);
  st->has_payload = m.query.body_encoding.has_value();
  st->payload = std::move(m.query.body);
  st->attachment = std::move(m.query.attachment);
  st->timeout_ms = m.timeout_ms;
  const Query q(st);
  st.reset();
  for (auto& cb : cbs) (*cb)(q);
}  // the last copy of q sends ResponseFinal

void SessionCore::handle_response(const std::shared_ptr<Transport>& t, std::optional<std::string> key,
                                  ResponseMsg& m) {
  {
    std::lock_guard lk(mu);
    auto it = queries.find(m.rid);
    if (it == queries.end() || !it->second.faces.count(t->id())) return;
  }
  Reply r;
  r.replier = m.responder ? m.responder : std::optional<ZenohId>(t->remote_zid());
  if (auto* rep = std::get_if<ReplyMsg>(&m.body)) {
    if (!key) return;
    r.result = sample_from(std::move(*key), std::move(rep->body));
  } else {
    auto& e = std::get<ErrMsg>(m.body);
    ReplyError re;
    re.payload = std::move(e.payload);
    if (e.encoding) re.encoding = *e.encoding;
    r.result = std::move(re);
  }
  std::shared_ptr<ReplyHandler> cb;
  {
    std::lock_guard lk(mu);
    auto it = queries.find(m.rid);
    if (it == queries.end() || !it->second.faces.count(t->id()) || !admit_reply_locked(it->second, r)) return;
    cb = it->second.on_reply;
  }
  if (cb && *cb) (*cb)(r);
}

namespace {
// Timestamps in order, a missing one before any other.
bool older(const std::optional<Timestamp>& a, const std::optional<Timestamp>& b) {
  if (!b) return false;
  if (!a) return true;
  if (a->time != b->time) return a->time < b->time;
  return std::lexicographical_compare(a->id.bytes.rbegin() + (16 - a->id.size), a->id.bytes.rend(),
                                      b->id.bytes.rbegin() + (16 - b->id.size), b->id.bytes.rend());
}
}  // namespace

bool SessionCore::admit_reply_locked(PendingQuery& q, Reply& r) {
  if (!r.ok() || q.consolidation == Consolidation::None) return true;
  const Sample& s = r.sample();
  if (q.consolidation == Consolidation::Monotonic) {
    auto it = q.newest.find(s.key);
    if (it == q.newest.end()) {
      q.newest.emplace(s.key, s.timestamp);
      return true;
    }
    if (!older(it->second, s.timestamp)) return false;
    it->second = s.timestamp;
    return true;
  }
  auto it = q.held.find(s.key);
  if (it == q.held.end()) q.held.emplace(s.key, std::move(r));
  else if (!older(s.timestamp, it->second.sample().timestamp)) it->second = std::move(r);
  return false;
}

void SessionCore::end_query(PendingQuery& q, bool timed_out) {
  if (q.on_reply && *q.on_reply) {
    for (auto& [_, r] : q.held) (*q.on_reply)(r);
    if (timed_out && !q.liveliness && !q.forwarded) {
      Reply r;
      ReplyError e;
      e.payload = to_bytes("Timeout");
      r.result = std::move(e);
      (*q.on_reply)(r);
    }
  }
  if (q.on_done && *q.on_done) (*q.on_done)();
}

void SessionCore::handle_response_final(const std::shared_ptr<Transport>& t, const ResponseFinalMsg& m) {
  PendingQuery q;
  {
    std::lock_guard lk(mu);
    auto it = queries.find(m.rid);
    if (it == queries.end()) return;
    it->second.faces.erase(t->id());
    if (!it->second.faces.empty() || it->second.local != 0) return;
    drop_deadline_locked(it->second);
    q = std::move(it->second);
    queries.erase(it);
  }
  end_query(q, false);
}

void SessionCore::drop_face_from_queries_locked(uint64_t face, std::vector<PendingQuery>& ended) {
  for (auto* table : {&queries, &liv_gets}) {
    for (auto q = table->begin(); q != table->end();) {
      q->second.faces.erase(face);
      if (q->second.faces.empty() && q->second.local == 0) {
        drop_deadline_locked(q->second);
        ended.push_back(std::move(q->second));
        q = table->erase(q);
      } else {
        ++q;
      }
    }
  }
}

namespace {
// Whether the selector's parameters (name=value pairs split by ';' or '&') hold a time range.
bool has_time_range(std::string_view params) {
  while (!params.empty()) {
    const size_t end = params.find_first_of(";&");
    const std::string_view p = params.substr(0, end);
    if (p.substr(0, p.find('=')) == "_time") return true;
    if (end == std::string_view::npos) break;
    params.remove_prefix(end + 1);
  }
  return false;
}
}  // namespace

ZResult<void> SessionCore::get(std::string_view selector, const GetOptions& opts, ReplyHandler on_reply,
                               DoneHandler on_done) {
  const auto qm = selector.find('?');
  auto key = canonical(selector.substr(0, qm));
  if (!key) return tovi_core::make_err(key.error());
  const std::string params = qm == std::string_view::npos ? std::string() : std::string(selector.substr(qm + 1));
  Consolidation consolidation = opts.consolidation;
  if (consolidation == Consolidation::Auto)
    consolidation = has_time_range(params) ? Consolidation::None : Consolidation::Latest;
  std::vector<std::shared_ptr<Transport>> targets;
  std::vector<std::shared_ptr<QueryHandler>> local_cbs;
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
    pq.consolidation = consolidation;
    for (auto& [id, f] : faces) {
      bool want = f.t->remote_whatami() == WhatAmI::Router;
      const auto& qbls = f.of(EntityKind::Queryable);
      for (auto it = qbls.begin(); !want && it != qbls.end(); ++it) want = keyexpr_intersects(it->second, *key);
      if (want) {
        targets.push_back(f.t);
        pq.faces.insert(id);
      }
    }
    for (auto& [_, q] : of(EntityKind::Queryable))
      if ((opts.target != QueryTarget::AllComplete || q.complete) && keyexpr_intersects(q.key, *key))
        local_cbs.push_back(q.on_query);
    pq.local = local_cbs.empty() ? 0 : 1;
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
    req.query.consolidation = static_cast<uint64_t>(consolidation);
    if (opts.payload) {
      req.query.body_encoding = opts.encoding;
      req.query.body = *opts.payload;
    }
    req.query.attachment = opts.attachment;
    const NetworkMessage msg{std::move(req)};
    for (auto& t : targets) t->send(msg);
  }
  if (!local_cbs.empty()) {
    auto st = std::make_shared<QueryState>();
    st->core = weak;
    st->local = true;
    st->rid = rid;
    st->key = *key;
    st->parameters = params;
    st->consolidation = consolidation;
    st->has_payload = opts.payload.has_value();
    if (opts.payload) st->payload = *opts.payload;
    st->attachment = opts.attachment;
    st->timeout_ms = static_cast<uint64_t>(opts.timeout.count());
    const Query q(st);
    st.reset();
    for (auto& cb : local_cbs) (*cb)(q);
  } else if (targets.empty()) {
    finish_query(queries, rid, false);
  }
  return {};
}

// ---------------------------------------------------------------- deadlines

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
  end_query(q, timed_out);
}

// ------------------------------------------------------------ local replies

void SessionCore::local_reply(uint64_t rid, Reply&& r) {
  std::shared_ptr<ReplyHandler> cb;
  {
    std::lock_guard lk(mu);
    auto it = queries.find(rid);
    if (it == queries.end() || it->second.local == 0 || !admit_reply_locked(it->second, r)) return;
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

}  // namespace detail

// --------------------------------------------------------------------- Query

using detail::closed_error;

const std::string& Query::key() const { return st_->key; }
const std::string& Query::parameters() const { return st_->parameters; }
std::string Query::selector() const {
  return st_->parameters.empty() ? st_->key : st_->key + "?" + st_->parameters;
}
const Bytes& Query::payload() const { return st_->payload; }
std::optional<uint64_t> Query::timeout_ms() const { return st_->timeout_ms; }
bool Query::has_payload() const { return st_->has_payload; }
const std::optional<Bytes>& Query::attachment() const { return st_->attachment; }
Consolidation Query::consolidation() const { return st_->consolidation; }

namespace {
// One answer to the querier: in process for a local query, as a Response otherwise.
template <class MakeLocal, class MakeBody>
ZResult<void> answer(const detail::QueryState& st, std::string key, MakeLocal make_local, MakeBody make_body) {
  if (st.local) {
    auto core = st.core.lock();
    if (!core) return tovi_core::make_err(closed_error());
    Reply r;
    r.result = make_local();
    r.replier = core->zid;
    core->local_reply(st.rid, std::move(r));
    return {};
  }
  auto t = st.face.lock();
  auto core = st.core.lock();
  if (!t || !core) return tovi_core::make_err(Error{"the querier is gone"});
  ResponseMsg m;
  m.rid = st.rid;
  m.key = WireExpr{0, std::move(key)};
  m.responder = core->zid;
  m.body = make_body();
  t->send(NetworkMessage{std::move(m)});
  return {};
}
}  // namespace

ZResult<void> Query::reply(std::string_view key_text, ByteView payload, const PutOptions& opts) const {
  auto key = detail::canonical(key_text);
  if (!key) return tovi_core::make_err(key.error());
  if (!keyexpr_intersects(*key, st_->key))
    return tovi_core::make_err(Error{fmt::format("reply key '{}' does not match the query '{}'", *key, st_->key)});
  PutMsg p;
  p.payload.assign(payload.begin(), payload.end());
  p.encoding = opts.encoding;
  p.attachment = opts.attachment;
  return answer(
      *st_, *key, [&] { return detail::sample_from(*key, std::move(p)); },
      [&] { return ReplyMsg{std::nullopt, std::move(p)}; });
}

ZResult<void> Query::reply_err(ByteView payload, const Encoding& encoding) const {
  return answer(
      *st_, st_->key,
      [&] {
        ReplyError e;
        e.payload.assign(payload.begin(), payload.end());
        e.encoding = encoding;
        return e;
      },
      [&] {
        ErrMsg e;
        if (encoding.id != 0 || encoding.schema) e.encoding = encoding;
        e.payload.assign(payload.begin(), payload.end());
        return e;
      });
}

}  // namespace tovi_client::zenoh
