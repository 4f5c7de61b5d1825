// Liveliness: tokens (ours and the faces'), liveliness subscribers told when a key gains its first
// token or loses its last one, and liveliness queries answered from the tokens known here and by
// the faces, one reply per token.
#include "session_core.hpp"
#include "tovi_client/zenoh/keyexpr.hpp"

namespace tovi_client::zenoh::detail {

void SessionCore::notify_liveliness(const std::string& key, SampleKind kind) {
  std::vector<std::shared_ptr<SampleHandler>> cbs;
  {
    std::lock_guard lk(mu);
    for (auto& [_, s] : of(EntityKind::LivelinessSubscriber))
      if (keyexpr_intersects(s.key, key)) cbs.push_back(s.on_sample);
  }
  if (cbs.empty()) return;
  Sample s;
  s.key = key;
  s.kind = kind;
  for (auto& cb : cbs) (*cb)(s);
}

size_t SessionCore::add_token_locked(const std::string& key) { return ++token_keys[key]; }

size_t SessionCore::remove_token_locked(const std::string& key) {
  auto it = token_keys.find(key);
  if (it == token_keys.end()) return 0;
  if (--it->second > 0) return it->second;
  token_keys.erase(it);
  return 0;
}

std::shared_ptr<ReplyHandler> SessionCore::liveliness_reply_locked(uint64_t interest, uint64_t face, uint64_t id) {
  auto& q = liv_gets[interest];
  if (q.seen.insert({face, id}).second) return q.on_reply;
  return nullptr;
}

std::shared_ptr<DoneHandler> SessionCore::liveliness_final_locked(uint64_t interest, uint64_t face) {
  auto& q = liv_gets[interest];
  q.faces.erase(face);
  if (!q.faces.empty() || q.local != 0) return nullptr;
  auto done = q.on_done;
  drop_deadline_locked(q);
  liv_gets.erase(interest);
  return done;
}

void SessionCore::deliver_liveliness_reply(const std::shared_ptr<ReplyHandler>& cb, const std::string& key,
                                           const ZenohId& from) {
  if (!cb || !*cb) return;
  Reply r;
  Sample s;
  s.key = key;
  r.result = std::move(s);
  r.replier = from;
  (*cb)(r);
}

ZResult<void> SessionCore::liveliness_get(std::string_view key_text, std::chrono::milliseconds timeout,
                                          ReplyHandler on_reply, DoneHandler on_done) {
  auto key = canonical(key_text);
  if (!key) return tovi_core::make_err(key.error());
  std::vector<std::shared_ptr<Transport>> targets;
  std::vector<std::string> known;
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
    // reported at once, one reply per token; the nodes' answers add any this session missed.
    for (auto& [id, k] : of(EntityKind::Token))
      if (keyexpr_intersects(*key, k.key) && pq.seen.insert({0, id}).second) known.push_back(k.key);
    for (auto& [fid, f] : faces)
      for (auto& [id, k] : f.of(EntityKind::Token))
        if (keyexpr_intersects(*key, k) && pq.seen.insert({fid, id}).second) known.push_back(k);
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
  for (auto& k : known) deliver_liveliness_reply(reply_cb, k, zid);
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

}  // namespace tovi_client::zenoh::detail
