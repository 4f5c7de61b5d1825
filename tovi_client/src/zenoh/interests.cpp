// Interests: ours in every face (its subscribers, queryables and tokens, now and later), and a
// face's interests in our entities, answered with our declarations or, aggregated, with one
// declaration on the interest's key while anything of ours matches it. A client hears of our
// declarations only as its interests ask (those that exist, those to come, or both); other nodes
// hear of every one as it is made.
#include "limits.hpp"
#include "session_core.hpp"
#include "tovi_client/zenoh/keyexpr.hpp"
#include "tovi_core/log.hpp"

namespace tovi_client::zenoh::detail {

namespace {
constexpr const char* kTarget = "tovi_client::zenoh";
}

// Queues our interest ahead of the declarations and sends only after `mu` is released. A client
// gets the interest alone, since it hears of entities through answer_interest.
void SessionCore::send_initial(const std::shared_ptr<Transport>& t) {
  InterestMsg in;
  in.id = kGlobalInterest;
  in.mode = interest_mode::kCurrentFuture;
  in.options = interest_opt::kSubscribers | interest_opt::kQueryables | interest_opt::kTokens;
  std::vector<NetworkMessage> out;
  out.emplace_back(in);
  if (t->remote_whatami() != WhatAmI::Client) {
    std::lock_guard lk(mu);
    for (EntityKind k : kDeclaredKind)
      for_each_declared_locked(k, t->id(), [&](uint64_t id, const std::string& key, bool complete) {
        out.emplace_back(declaration_of(k, id, LocalEntity{key, complete, {}, {}}, std::nullopt));
      });
  }
  for (auto& m : out) t->send(m);
}

// Entities of the face `except` do not count, so a node's own subscriber does not make its
// aggregate active. The walk has no early end; after the first hit only the key comparison is
// skipped.
bool SessionCore::any_match_locked(EntityKind kind, const std::string& key, uint64_t except) const {
  bool any = false;
  for_each_declared_locked(kind, except, [&](uint64_t, const std::string& k, bool) {
    any = any || keyexpr_intersects(key, k);
  });
  return any;
}

// Looks at `futures` only: aggregates are kept up by refresh_aggregates_locked, and an interest in
// kCurrent mode leaves nothing here to match. An interest without a key matches every key of its
// kinds.
bool SessionCore::wants_locked(const Face& f, EntityKind kind, const std::string& key) const {
  if (!f.client()) return true;
  for (auto& [_, in] : f.futures)
    if ((in.options & kInterestOption[index(kind)]) && (!in.key || keyexpr_intersects(*in.key, key))) return true;
  return false;
}

// `except` is the face the entity came from (none for our own), which is not told of it again.
void SessionCore::announce_locked(EntityKind kind, uint64_t id, const std::string& key, bool complete,
                                  uint64_t except, Outgoing& out) {
  // Not found for an entity of our own, and then the `passes` check between the two node kinds
  // does not apply.
  const auto src = faces.find(except);
  for (auto& [fid, f] : faces)
    if (fid != except && wants_locked(f, kind, key) &&
        (src == faces.end() || passes(src->second.t->remote_whatami(), f.t->remote_whatami())))
      out.emplace_back(f.t, declaration_of(kind, id, LocalEntity{key, complete, {}, {}}, std::nullopt));
}

// Uses the same filter as announce_locked, evaluated at the time of the withdrawal, so the two
// conditions must change together.
void SessionCore::withdraw_locked(EntityKind kind, uint64_t id, const std::string& key, uint64_t except,
                                  Outgoing& out) {
  const auto src = faces.find(except);
  for (auto& [fid, f] : faces)
    if (fid != except && wants_locked(f, kind, key) &&
        (src == faces.end() || passes(src->second.t->remote_whatami(), f.t->remote_whatami())))
      out.emplace_back(f.t, DeclareMsg{std::nullopt, {kUndeclareId[index(kind)], id, WireExpr{0, key}}});
}

// Sends only changes: with two matching subscribers, the first one declared sends a declaration,
// the second nothing, and only the loss of both sends the undeclaration. `reply_to` limits the
// work to one aggregate and marks its declaration as the answer to that interest.
void SessionCore::refresh_aggregates_locked(Face& f, Outgoing& out, std::optional<uint64_t> reply_to) {
  for (auto& [iid, a] : f.aggregates) {
    if (reply_to && *reply_to != iid) continue;
    for (size_t k = 0; k < kDeclaredKinds; ++k) {
      if (!(a.options & kInterestOption[k])) continue;
      const bool now = any_match_locked(kDeclaredKind[k], a.key, f.t->id());
      if (now == a.active[k]) continue;
      a.active[k] = now;
      // Derived from the interest's id, so the undeclaration names the same id as the declaration
      // without storing it: interest 5 gives 0x80000005.
      const uint64_t decl_id = 0x80000000u | (iid & 0x7fffffffu);
      Declaration d{now ? kDeclareId[k] : kUndeclareId[k], decl_id, WireExpr{0, a.key}};
      out.emplace_back(f.t, DeclareMsg{now ? reply_to : std::nullopt, d});
    }
  }
}

void SessionCore::answer_interest(const std::shared_ptr<Transport>& t, const InterestMsg& m) {
  Outgoing out;
  bool refused = false;
  {
    std::lock_guard lk(mu);
    auto it = faces.find(t->id());
    if (it == faces.end()) return;
    Face& f = it->second;
    // Ends the interest whichever map holds it; an unknown id is a no-op, and nothing is sent
    // back.
    if (m.mode == interest_mode::kFinal) {
      f.aggregates.erase(m.id);
      f.futures.erase(m.id);
      return;
    }
    // The bound covers both maps together. A kCurrent interest is not kept and so is exempt, and
    // an id already open replaces its entry without growing them.
    if (m.mode != interest_mode::kCurrent && !f.futures.count(m.id) && !f.aggregates.count(m.id) &&
        f.futures.size() + f.aggregates.size() >= kMaxFaceInterests) {
      refused = true;
      goto send;
    }
    std::optional<std::string> restrict;
    if (m.key) {
      restrict = resolve(f, *m.key);
      if (!restrict) {
        // A key that does not resolve still gets its final when current entities were asked for,
        // so the node is not left waiting; the interest is not stored.
        if (m.mode != interest_mode::kFuture) out.emplace_back(t, DeclareMsg{m.id, {did::kFinal}});
        goto send;
      }
    }
    const bool current = m.mode != interest_mode::kFuture;
    // An aggregate interest without a key has no key to declare on, so it is handled as a plain
    // one.
    if ((m.options & interest_opt::kAggregate) && restrict) {
      AggregateInterest a;
      a.options = m.options;
      a.key = *restrict;
      // A fresh entry starts with no kind active, so reusing an id declares existing matches
      // again.
      f.aggregates[m.id] = a;
      // For kFuture there is no reply id: all aggregates of the face are refreshed, and a match
      // that already exists is declared as an ordinary declaration.
      refresh_aggregates_locked(f, out, current ? std::optional<uint64_t>(m.id) : std::nullopt);
      // Stored only so that the refresh could work on it; no undeclaration follows later.
      if (m.mode == interest_mode::kCurrent) f.aggregates.erase(m.id);
    } else {
      if (current) {
        for (size_t k = 0; k < kDeclaredKinds; ++k) {
          if (!(m.options & kInterestOption[k])) continue;
          for_each_declared_locked(kDeclaredKind[k], t->id(), [&](uint64_t id, const std::string& key, bool complete) {
            if (!restrict || keyexpr_intersects(*restrict, key))
              out.emplace_back(t, declaration_of(kDeclaredKind[k], id, LocalEntity{key, complete, {}, {}}, m.id));
          });
        }
      }
      // Stored under the same lock as the walk above, so no entity declared under `mu` can fall
      // between the two.
      if (m.mode != interest_mode::kCurrent) f.futures[m.id] = FutureInterest{m.options, restrict};
    }
    // Must come after the declarations it closes, also when there were none.
    if (current) out.emplace_back(t, DeclareMsg{m.id, {did::kFinal}});
  }
// Reached with `mu` released, by the jumps as well, so logging, closing and sending run outside
// the lock.
send:
  if (refused) {
    TOVI_LOG_WARN(kTarget, "closing the link to {}: more than {} open interests", t->describe(), kMaxFaceInterests);
    t->close(close_reason::kInvalid);
    return;
  }
  send_all(out);
}

}  // namespace tovi_client::zenoh::detail
