// Publications and subscriptions: a put goes to every face that declared a matching
// subscriber (every router face) and to our own matching subscribers; a face's push goes to
// our matching subscribers.
#include <fmt/format.h>

#include <algorithm>

#include "session_core.hpp"
#include "limits.hpp"
#include "tovi_client/zenoh/keyexpr.hpp"
#include "tovi_core/platform/thread_exit.hpp"

namespace tovi_client::zenoh::detail {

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

std::shared_ptr<const SessionCore::Handlers> SessionCore::local_subscribers_locked(const std::string& key) {
  if (auto it = local_matches.find(key); it != local_matches.end()) return it->second;
  auto cbs = std::make_shared<Handlers>();
  for (auto& [_, s] : of(EntityKind::Subscriber))
    if (keyexpr_intersects(s.key, key)) cbs->push_back(s.on_sample);
  if (local_matches.size() >= kMaxCachedPutKeys) local_matches.clear();
  local_matches.emplace(key, cbs);
  return cbs;
}

void SessionCore::handle_push(std::string key, PushMsg& m) {
  std::shared_ptr<const Handlers> cbs;
  {
    std::lock_guard lk(mu);
    cbs = local_subscribers_locked(key);
  }
  if (cbs->empty()) return;
  const Sample s = sample_from(std::move(key), std::move(m.body));
  for (auto& cb : *cbs) (*cb)(s);
}

std::shared_ptr<const SubscriptionSnapshot> Face::subscriptions_locked() {
  if (!sub_snapshot || sub_snapshot->version != sub_version) {
    auto snap = std::make_shared<SubscriptionSnapshot>();
    snap->version = sub_version;
    snap->keys.reserve(sub_keys.size());
    for (auto& [_, k] : sub_keys) snap->keys.push_back(k);
    sub_snapshot = std::move(snap);
  }
  return sub_snapshot;
}

// A put goes to the faces whose subscriptions match its key. What each face wants is kept by key
// and face version, so a put matches only against faces whose subscriptions changed since, and
// does so outside the lock.
ZResult<void> SessionCore::put(std::string_view key_text, PushBody body, bool reliable, bool express) {
  auto key = canonical(key_text);
  if (!key) return tovi_core::make_err(key.error());
  return put_canonical(*key, std::move(body), reliable, express);
}

ZResult<void> SessionCore::put_canonical(const std::string& key, PushBody body, bool reliable, bool express) {
  struct Candidate {
    uint64_t face;
    std::shared_ptr<Transport> t;
    std::shared_ptr<const SubscriptionSnapshot> subs;  // null: the cached answer holds
    bool want = false;
  };
  // The list's room stays with the thread from one put to the next; a put from inside a handler
  // called below starts with a list of its own.
  thread_local std::vector<Candidate>* t_spare = nullptr;
  std::vector<Candidate>& spare = tovi_core::platform::thread_owned(t_spare);
  std::vector<Candidate> candidates;
  candidates.swap(spare);
  struct GiveBack {
    std::vector<Candidate>& from;
    std::vector<Candidate>& spare;
    ~GiveBack() {
      from.clear();  // the transports are not held past the put
      if (spare.capacity() < from.capacity()) spare.swap(from);
    }
  } give_back{candidates, spare};
  std::shared_ptr<const Handlers> cbs;
  {
    std::lock_guard lk(mu);
    if (closed) return tovi_core::make_err(err("session closed"));
    const auto cached = put_matches.find(key);
    for (auto& [id, f] : faces) {
      if (f.t->remote_whatami() == WhatAmI::Router) {
        candidates.push_back({id, f.t, nullptr, true});
        continue;
      }
      if (cached != put_matches.end()) {
        auto m = cached->second.find(id);
        if (m != cached->second.end() && m->second.version == f.sub_version) {
          if (m->second.want) candidates.push_back({id, f.t, nullptr, true});
          continue;
        }
      }
      candidates.push_back({id, f.t, f.subscriptions_locked(), false});
    }
    cbs = local_subscribers_locked(key);
  }
  bool learned = false;
  for (auto& c : candidates) {
    if (!c.subs) continue;
    learned = true;
    for (auto& k : c.subs->keys)
      if (keyexpr_intersects(*k, key)) {
        c.want = true;
        break;
      }
  }
  if (learned) {
    std::lock_guard lk(mu);
    if (put_matches.size() >= kMaxCachedPutKeys && !put_matches.count(key)) put_matches.clear();
    auto& entry = put_matches[key];
    for (auto& c : candidates)
      if (c.subs) entry[c.face] = FaceMatch{c.subs->version, c.want};
    // Faces that went away.
    for (auto it = entry.begin(); it != entry.end();) it = faces.count(it->first) ? std::next(it) : entry.erase(it);
  }
  if (std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.want; })) {
    // The body goes into the message and back out for our own subscribers: no copy of the payload.
    NetworkMessage msg{PushMsg{WireExpr{0, key}, std::move(body),
                               express ? std::optional<uint64_t>(qos::kDefault | qos::kExpress) : std::nullopt}};
    for (auto& c : candidates)
      if (c.want) c.t->send(msg, reliable, express);
    body = std::move(std::get<PushMsg>(msg).body);
  }
  if (!cbs->empty()) {
    const Sample s = sample_from(key, std::move(body));
    for (auto& cb : *cbs) (*cb)(s);
  }
  return {};
}

}  // namespace tovi_client::zenoh::detail
