// Queries: a get goes to every face that declared a matching queryable (every router face) and
// to our own matching queryables; it ends once each of them sent its final, or at its deadline.
// A face's request goes to our matching queryables, and the last copy of the Query answers
// the final.
#include <fmt/format.h>

#include "session_core.hpp"
#include "tovi_client/zenoh/keyexpr.hpp"

namespace tovi_client::zenoh {
namespace detail {

QueryState::~QueryState() {
  if (local) {
    if (auto c = core.lock()) c->local_final(rid);
  } else if (auto t = face.lock()) {
    t->send(NetworkMessage{ResponseFinalMsg{rid}});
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
      for (auto& [_, q] : of(EntityKind::Queryable))
        if ((m.target != 2 || q.complete) && keyexpr_intersects(q.key, *key)) cbs.push_back(q.on_query);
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
  st->timeout_ms = m.timeout_ms;
  const Query q(st);
  st.reset();
  for (auto& cb : cbs) (*cb)(q);
}  // the last copy of q sends ResponseFinal

void SessionCore::handle_response(const std::shared_ptr<Transport>& t, std::optional<std::string> key,
                                  ResponseMsg& m) {
  std::shared_ptr<ReplyHandler> cb;
  {
    std::lock_guard lk(mu);
    auto it = queries.find(m.rid);
    if (it == queries.end() || !it->second.faces.count(t->id())) return;
    cb = it->second.on_reply;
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
  if (cb && *cb) (*cb)(r);
}

void SessionCore::handle_response_final(const std::shared_ptr<Transport>& t, const ResponseFinalMsg& m) {
  std::shared_ptr<DoneHandler> done;
  {
    std::lock_guard lk(mu);
    auto it = queries.find(m.rid);
    if (it == queries.end()) return;
    it->second.faces.erase(t->id());
    if (!it->second.faces.empty() || it->second.local != 0) return;
    done = it->second.on_done;
    drop_deadline_locked(it->second);
    queries.erase(it);
  }
  if (done && *done) (*done)();
}

void SessionCore::drop_face_from_queries_locked(uint64_t face, std::vector<std::shared_ptr<DoneHandler>>& done) {
  for (auto* table : {&queries, &liv_gets}) {
    for (auto q = table->begin(); q != table->end();) {
      q->second.faces.erase(face);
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

ZResult<void> SessionCore::get(std::string_view selector, const GetOptions& opts, ReplyHandler on_reply,
                               DoneHandler on_done) {
  const auto qm = selector.find('?');
  auto key = canonical(selector.substr(0, qm));
  if (!key) return tovi_core::make_err(key.error());
  const std::string params = qm == std::string_view::npos ? std::string() : std::string(selector.substr(qm + 1));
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
  if (timed_out && !q.liveliness && q.on_reply && *q.on_reply) {
    Reply r;
    ReplyError e;
    e.payload = to_bytes("Timeout");
    r.result = std::move(e);
    (*q.on_reply)(r);
  }
  if (q.on_done && *q.on_done) (*q.on_done)();
}

// ------------------------------------------------------------ local replies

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
