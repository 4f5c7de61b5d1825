// Publishers' matching status: whether any subscriber meets a key, ours or one a linked node
// declared to us (our interest in every face asks for all of them, so peers, routers and the
// routers' other faces are all seen), and the listeners told when that changes.
#include "session_core.hpp"
#include "tovi_client/zenoh/keyexpr.hpp"

namespace tovi_client::zenoh {

MatchingListener& MatchingListener::operator=(MatchingListener&& o) noexcept {
  if (this != &o) {
    undeclare();
    core_ = std::move(o.core_);
    id_ = o.id_;
  }
  return *this;
}

void MatchingListener::undeclare() {
  if (!core_) return;
  auto core = std::move(core_);
  core->remove_matching_listener(id_);
}

ZResult<bool> Publisher::matching_status() const {
  if (!core_) return tovi_core::make_err(detail::closed_error());
  std::lock_guard lk(core_->mu);
  if (core_->closed) return tovi_core::make_err(detail::closed_error());
  return core_->matching_locked(key_);
}

ZResult<MatchingListener> Publisher::declare_matching_listener(MatchingHandler handler) const {
  if (!core_) return tovi_core::make_err(detail::closed_error());
  auto id = core_->add_matching_listener(key_, std::move(handler));
  if (!id) return tovi_core::make_err(id.error());
  return MatchingListener(core_, *id);
}

namespace detail {

bool SessionCore::matching_locked(const std::string& key) const {
  for (auto& [_, s] : of(EntityKind::Subscriber))
    if (keyexpr_intersects(s.key, key)) return true;
  for (auto& [_, f] : faces)
    for (auto& [__, k] : f.of(EntityKind::Subscriber))
      if (keyexpr_intersects(k, key)) return true;
  return false;
}

ZResult<uint64_t> SessionCore::add_matching_listener(const std::string& key, MatchingHandler handler) {
  std::lock_guard lk(mu);
  if (closed) return tovi_core::make_err(closed_error());
  const uint64_t id = next_id++;
  matching[id] = MatchingEntry{key, matching_locked(key), std::make_shared<MatchingHandler>(std::move(handler))};
  return id;
}

void SessionCore::remove_matching_listener(uint64_t id) {
  std::shared_ptr<MatchingHandler> gone;
  {
    std::lock_guard lk(mu);
    auto it = matching.find(id);
    if (it == matching.end()) return;
    gone = std::move(it->second.on_change);
    matching.erase(it);
  }
}

void SessionCore::update_matching() {
  std::vector<std::pair<std::shared_ptr<MatchingHandler>, bool>> calls;
  {
    std::lock_guard lk(mu);
    if (matching.empty()) return;
    for (auto& [_, m] : matching) {
      const bool now = matching_locked(m.key);
      if (now == m.last) continue;
      m.last = now;
      calls.emplace_back(m.on_change, now);
    }
  }
  for (auto& [cb, now] : calls) (*cb)(now);
}

}  // namespace detail
}  // namespace tovi_client::zenoh
