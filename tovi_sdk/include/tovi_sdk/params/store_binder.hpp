#pragma once
// Moves a set of parameter stores to another SDK user for the user switch: every store's new
// table is read first (so a bad file changes nothing), then all stores are rebound.
//
//   params::StoreBinder binder;  binder.add(store);
//   users::UserOps ops(&binder); ops.switch_user(id);

#include <memory>
#include <mutex>
#include <vector>

#include "tovi_sdk/params/param_store.hpp"
#include "tovi_sdk/users/user_ops.hpp"

namespace tovi_sdk::params {

class StoreBinder : public users::DeviceBinder {
 public:
  void add(std::shared_ptr<SdkParamStore> store);
  void remove(const std::shared_ptr<SdkParamStore>& store);

  SdkResult<std::shared_ptr<void>> device_snapshot(const std::string& user_id) override;
  void switch_devices_to_user(const std::string& user_id, std::shared_ptr<void> snapshot) override;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<SdkParamStore>> stores_;
};

}  // namespace tovi_sdk::params
