// Interests: ours in every face (its subscribers, queryables and tokens, now and later), and a
// face's interests in our entities, answered with our declarations or, aggregated, with one
// declaration on the interest's key while anything of ours matches it.
#include "session_core.hpp"
#include "tovi_client/zenoh/keyexpr.hpp"

namespace tovi_client::zenoh::detail {

void SessionCore::send_initial(const std::shared_ptr<Transport>& t) {
  InterestMsg in;
  in.id = kGlobalInterest;
  in.mode = interest_mode::kCurrentFuture;
  in.options = interest_opt::kSubscribers | interest_opt::kQueryables | interest_opt::kTokens;
  std::vector<NetworkMessage> out;
  out.emplace_back(in);
  {
    std::lock_guard lk(mu);
    for (EntityKind k : kDeclaredKind)
      for (auto& [id, e] : of(k)) out.emplace_back(declaration_of(k, id, e, std::nullopt));
  }
  for (auto& m : out) t->send(m);
}

bool SessionCore::any_match_locked(EntityKind kind, const std::string& key) const {
  for (auto& [_, e] : of(kind))
    if (keyexpr_intersects(key, e.key)) return true;
  return false;
}

void SessionCore::refresh_aggregates_locked(Face& f, Outgoing& out, std::optional<uint64_t> reply_to) {
  for (auto& [iid, a] : f.aggregates) {
    if (reply_to && *reply_to != iid) continue;
    for (size_t k = 0; k < kDeclaredKinds; ++k) {
      if (!(a.options & kInterestOption[k])) continue;
      const bool now = any_match_locked(kDeclaredKind[k], a.key);
      if (now == a.active[k]) continue;
      a.active[k] = now;
      const uint64_t decl_id = 0x80000000u | (iid & 0x7fffffffu);
      Declaration d{now ? kDeclareId[k] : kUndeclareId[k], decl_id, WireExpr{0, a.key}};
      out.emplace_back(f.t, DeclareMsg{now ? reply_to : std::nullopt, d});
    }
  }
}

void SessionCore::answer_interest(const std::shared_ptr<Transport>& t, const InterestMsg& m) {
  Outgoing out;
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
      for (size_t k = 0; k < kDeclaredKinds; ++k) {
        if (!(m.options & kInterestOption[k])) continue;
        for (auto& [id, e] : of(kDeclaredKind[k]))
          if (!restrict || keyexpr_intersects(*restrict, e.key))
            out.emplace_back(t, declaration_of(kDeclaredKind[k], id, e, m.id));
      }
    }
    if (current) out.emplace_back(t, DeclareMsg{m.id, {did::kFinal}});
  }
send:
  send_all(out);
}

}  // namespace tovi_client::zenoh::detail
