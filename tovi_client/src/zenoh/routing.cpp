// Routing between faces, for a session in router mode: the entities a face declares are declared
// on to the other faces under ids of this node, and pushes, requests and their replies pass from
// one face to the others whose declarations meet their key. One hop: a router passes nothing on
// to a face that did not declare a matching entity, and nothing between two peers or two routers
// (see `passes`).
#include <algorithm>

#include "session_core.hpp"
#include "tovi_client/zenoh/keyexpr.hpp"

namespace tovi_client::zenoh::detail {

namespace {
// A router's copy of a request outlives the querier's own timeout by this much, so that the querier
// times out first (and tells its caller so) rather than seeing a final from the router at about the
// same moment.
constexpr std::chrono::milliseconds kForwardedGrace{1000};
// The timeout of a request that names none, as Zenoh's default.
constexpr std::chrono::milliseconds kDefaultRequestTimeout{10000};
}  // namespace

void SessionCore::route_declared_locked(Face& f, EntityKind kind, uint64_t remote_id, Outgoing& out) {
  if (!routing()) return;
  auto& ids = f.routed[index(kind)];
  if (ids.count(remote_id)) return;
  const uint64_t id = next_id++;
  ids[remote_id] = id;
  announce_locked(kind, id, f.of(kind).at(remote_id), f.complete.count(remote_id) != 0, f.t->id(), out);
  refresh_all_aggregates_locked(out);
}

void SessionCore::route_undeclared_locked(Face& f, EntityKind kind, uint64_t remote_id, const std::string& key,
                                          Outgoing& out) {
  auto& ids = f.routed[index(kind)];
  auto it = ids.find(remote_id);
  if (it == ids.end()) return;
  const uint64_t id = it->second;
  ids.erase(it);
  withdraw_locked(kind, id, key, f.t->id(), out);
  refresh_all_aggregates_locked(out);
}

void SessionCore::route_push(uint64_t from, const std::string& key, const PushMsg& m) {
  std::vector<std::shared_ptr<Transport>> targets;
  {
    std::lock_guard lk(mu);
    const auto src = faces.find(from);
    if (src == faces.end()) return;
    for (auto& [id, f] : faces) {
      if (id == from || !passes(src->second.t->remote_whatami(), f.t->remote_whatami())) continue;
      for (auto& [_, k] : f.of(EntityKind::Subscriber))
        if (keyexpr_intersects(k, key)) {
          targets.push_back(f.t);
          break;
        }
    }
  }
  if (targets.empty()) return;
  const NetworkMessage msg{PushMsg{WireExpr{0, key}, m.body, m.qos}};
  const bool express = m.qos && (*m.qos & qos::kExpress);
  for (auto& t : targets) t->send(msg, true, express);
}

// The request goes on under a request id of this node; the replies come back to the face that asked
// under its own id, and its final once every face asked here (and every queryable here) is done.
void SessionCore::route_request(const std::shared_ptr<Transport>& from, const std::string& key, const RequestMsg& m,
                                std::shared_ptr<FinalOnDrop> final) {
  std::vector<std::shared_ptr<Transport>> targets;
  uint64_t rid = 0;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    PendingQuery pq;
    for (auto& [id, f] : faces) {
      if (id == from->id() || !passes(from->remote_whatami(), f.t->remote_whatami())) continue;
      for (auto& [qid, k] : f.of(EntityKind::Queryable))
        if ((m.target != 2 || f.complete.count(qid)) && keyexpr_intersects(k, key)) {
          targets.push_back(f.t);
          pq.faces.insert(id);
          break;
        }
    }
    if (targets.empty()) return;
    rid = next_rid++ & 0xffffffffu;
    const auto timeout = m.timeout_ms ? std::chrono::milliseconds(std::min<uint64_t>(*m.timeout_ms, 24ull * 3600 * 1000))
                                      : kDefaultRequestTimeout;
    pq.deadline = add_deadline_locked(timeout + kForwardedGrace, false, rid);
    pq.forwarded = true;
    std::weak_ptr<Transport> back = from;
    const uint64_t back_rid = m.id;
    pq.on_reply = std::make_shared<ReplyHandler>([back, back_rid](const Reply& r) {
      auto t = back.lock();
      if (!t) return;
      ResponseMsg resp;
      resp.rid = back_rid;
      resp.responder = r.replier;
      if (r.ok()) {
        const Sample& s = r.sample();
        resp.key = WireExpr{0, s.key};
        if (s.kind == SampleKind::Put) {
          PutMsg p;
          p.timestamp = s.timestamp;
          if (s.encoding.id != 0 || s.encoding.schema) p.encoding = s.encoding;
          p.attachment = s.attachment;
          p.payload = s.payload;
          resp.body = ReplyMsg{std::nullopt, std::move(p)};
        } else {
          resp.body = ReplyMsg{std::nullopt, DelMsg{s.timestamp, s.attachment}};
        }
      } else {
        ErrMsg e;
        if (r.error().encoding.id != 0 || r.error().encoding.schema) e.encoding = r.error().encoding;
        e.payload = r.error().payload;
        resp.body = std::move(e);
      }
      t->send(NetworkMessage{std::move(resp)});
    });
    // Holds the asking face's final until this copy of the request ends.
    pq.on_done = std::make_shared<DoneHandler>([final = std::move(final)] {});
    queries[rid] = std::move(pq);
  }
  RequestMsg req = m;
  req.id = rid;
  req.key = WireExpr{0, key};
  const NetworkMessage msg{std::move(req)};
  for (auto& t : targets) t->send(msg);
}

}  // namespace tovi_client::zenoh::detail
