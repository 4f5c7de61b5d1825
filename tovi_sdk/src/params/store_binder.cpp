/*
 * Moves the registered stores to another user in two phases, loading every parameter table first
 * so that a failed load leaves no store rebound.
 */
#include "tovi_sdk/params/store_binder.hpp"

#include <algorithm>

namespace tovi_sdk::params {

namespace {
struct Snapshot {
  std::vector<std::pair<std::shared_ptr<SdkParamStore>, toml::table>> tables;
};
}  // namespace

void StoreBinder::add(std::shared_ptr<SdkParamStore> store) {
  std::lock_guard l(mu_);
  stores_.push_back(std::move(store));
}

void StoreBinder::remove(const std::shared_ptr<SdkParamStore>& store) {
  std::lock_guard l(mu_);
  std::erase(stores_, store);
}

SdkResult<std::shared_ptr<void>> StoreBinder::device_snapshot(const std::string& user_id) {
  std::vector<std::shared_ptr<SdkParamStore>> stores;
  {
    // Copying the list keeps the stores alive and lets the file loads below run without the lock.
    std::lock_guard l(mu_);
    stores = stores_;
  }
  auto snap = std::make_shared<Snapshot>();
  for (auto& s : stores) {
    auto t = load_param_file(s->device_sn(), user_id);
    if (!t) return tovi_core::make_err(std::move(t.error()));
    snap->tables.emplace_back(s, std::move(t.value()));
  }
  return std::shared_ptr<void>(std::move(snap));
}

// Expects the pointer device_snapshot returned, or null for a no-op; tables are moved out, so use
// a snapshot once.
void StoreBinder::switch_devices_to_user(const std::string& user_id, std::shared_ptr<void> snapshot) {
  auto* snap = static_cast<Snapshot*>(snapshot.get());
  if (!snap) return;
  for (auto& [store, table] : snap->tables) store->rebind_user(user_id, std::move(table));
}

}  // namespace tovi_sdk::params
