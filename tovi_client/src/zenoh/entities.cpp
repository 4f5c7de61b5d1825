// Declaring and undeclaring our own entities: the declaration goes to every face that wants it,
// and the faces' aggregated interests are brought up to date.
#include <set>

#include "session_core.hpp"
#include "tovi_client/zenoh/keyexpr.hpp"

namespace tovi_client::zenoh::detail {

DeclareMsg declaration_of(EntityKind kind, uint64_t id, const LocalEntity& e, std::optional<uint64_t> interest) {
  return DeclareMsg{interest, {kDeclareId[index(kind)], id, WireExpr{0, e.key}, kind == EntityKind::Queryable && e.complete}};
}

ZResult<uint64_t> SessionCore::declare(EntityKind kind, const std::string& key, std::shared_ptr<SampleHandler> scb,
                                       std::shared_ptr<QueryHandler> qcb, bool complete, bool history) {
  std::set<std::string> hist;  // one Put per key, however many tokens it has
  uint64_t id;
  bool first_token = false;
  Outgoing agg;
  {
    std::lock_guard lk(mu);
    if (closed) return tovi_core::make_err(err("session closed"));
    id = next_id++;
    LocalEntity e{key, complete, scb, std::move(qcb)};
    if (kind == EntityKind::LivelinessSubscriber) {
      if (history) {
        for (auto& [_, k] : of(EntityKind::Token))
          if (keyexpr_intersects(key, k.key)) hist.insert(k.key);
        for (auto& [_, f] : faces)
          for (auto& [__, k] : f.of(EntityKind::Token))
            if (keyexpr_intersects(key, k)) hist.insert(k);
      }
    } else {
      announce_locked(kind, id, key, complete, 0, agg);
    }
    of(kind)[id] = std::move(e);
    if (kind == EntityKind::Subscriber) local_matches.clear();
    if (kind == EntityKind::Token) first_token = add_token_locked(key) == 1;
    if (kind != EntityKind::LivelinessSubscriber) refresh_all_aggregates_locked(agg);
  }
  send_all(agg);
  if (kind == EntityKind::Subscriber) update_matching();
  if (first_token) notify_liveliness(key, SampleKind::Put);
  for (auto& k : hist) {
    Sample s;
    s.key = k;
    (*scb)(s);
  }
  return id;
}

void SessionCore::undeclare(EntityKind kind, uint64_t id) {
  std::optional<std::string> token_key;
  Outgoing agg;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    auto& table = of(kind);
    if (auto it = table.find(id); it != table.end()) {
      if (kind != EntityKind::LivelinessSubscriber) withdraw_locked(kind, id, it->second.key, 0, agg);
      const std::string key = it->second.key;
      table.erase(it);
      if (kind == EntityKind::Subscriber) local_matches.clear();
      if (kind == EntityKind::Token && remove_token_locked(key) == 0) token_key = key;
    }
    refresh_all_aggregates_locked(agg);
  }
  send_all(agg);
  if (kind == EntityKind::Subscriber) update_matching();
  if (token_key) notify_liveliness(*token_key, SampleKind::Delete);
}

}  // namespace tovi_client::zenoh::detail
