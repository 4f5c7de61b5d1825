// Publications and subscriptions: a put goes to every face that declared a matching
// subscriber (every router face) and to our own matching subscribers; a face's push goes to
// our matching subscribers.
#include <fmt/format.h>

#include "session_core.hpp"
#include "tovi_client/zenoh/keyexpr.hpp"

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

void SessionCore::handle_push(std::string key, PushMsg& m) {
  std::vector<std::shared_ptr<SampleHandler>> cbs;
  {
    std::lock_guard lk(mu);
    for (auto& [_, s] : of(EntityKind::Subscriber))
      if (keyexpr_intersects(s.key, key)) cbs.push_back(s.on_sample);
  }
  if (cbs.empty()) return;
  const Sample s = sample_from(std::move(key), std::move(m.body));
  for (auto& cb : cbs) (*cb)(s);
}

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
      const auto& subs = f.of(EntityKind::Subscriber);
      for (auto it = subs.begin(); !want && it != subs.end(); ++it) want = keyexpr_intersects(it->second, *key);
      if (want) targets.push_back(f.t);
    }
    for (auto& [_, s] : of(EntityKind::Subscriber))
      if (keyexpr_intersects(s.key, *key)) cbs.push_back(s.on_sample);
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

}  // namespace tovi_client::zenoh::detail
