#pragma once
// The SDK user operations. Switching and deleting move every connected device's parameter
// store to the new current user through a DeviceBinder that the device manager supplies. The
// process's one set, with the manager as its binder, is SdkManager::global().user_ops(); the C
// interface and the bundle export and import use it.
//
//   auto& ops = SdkManager::global().user_ops();  // UserOps ops; alone binds no device
//   auto u = ops.create_user("Alice", std::nullopt, std::nullopt);
//   ops.switch_user(u->user_id);

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_sdk/users/registry.hpp"

namespace tovi_sdk::users {

/// The most bytes a user's display name, description or external id may hold (as stored, after
/// trimming): far beyond what a person types, and small enough that a registry of many users
/// stays well below the size its reader takes.
inline constexpr std::size_t kMaxUserTextBytes = 4096;

/// Why a user text is refused ("display_name is 6291456 bytes, more than the 4096 a user text
/// may hold", "display_name holds a NUL byte (at byte 3), which a user text may not hold": the
/// C interface could not hand it out), or nothing. `field` names it as the C interface does.
std::optional<std::string> user_text_refusal(std::string_view field, std::string_view text);

/// A bundle's owner as an import takes it: the id by the storage rule (InvalidData), and, for
/// any owner but the default user (the empty id), a display name that is not blank (Internal
/// "bundle owner display_name must not be empty") and that user_text_refusal takes once trimmed
/// (InvalidData, its text: within kMaxUserTextBytes, no NUL byte). Preview and import check a
/// bundle with it, so that a preview refuses every owner an import would, and an export refuses
/// a stored user that it would.
SdkResult<void> check_bundle_owner(std::string_view owner_id, std::string_view display_name);

/// Leave unchanged, clear, or set an optional field.
struct UserChange {
  enum class Kind { Unchanged, Clear, Set } kind = Kind::Unchanged;
  std::string text;
  static UserChange unchanged() { return {}; }
  static UserChange clear() { return {Kind::Clear, {}}; }
  static UserChange set(std::string t) { return {Kind::Set, std::move(t)}; }
};

/// What the device manager does for the user switch: prepare every registered device's table
/// for a user (reading all files first, so that nothing changes when one fails), then rebind.
class DeviceBinder {
 public:
  virtual ~DeviceBinder() = default;
  /// Reads the user's parameter file for every registered device; any error aborts.
  virtual SdkResult<std::shared_ptr<void>> device_snapshot(const std::string& user_id) = 0;
  /// Rebinds every device of the snapshot to the user.
  virtual void switch_devices_to_user(const std::string& user_id, std::shared_ptr<void> snapshot) = 0;
};

class UserOps {
 public:
  explicit UserOps(DeviceBinder* binder = nullptr) : binder_(binder) {}

  SdkResult<std::vector<UserInfo>> list_users() const;
  SdkResult<UserInfo> current_user() const;
  SdkResult<UserInfo> find_sdk_user(std::string_view user_id) const;
  SdkResult<UserInfo> create_user(std::string_view display_name, const std::optional<std::string>& description,
                                  const std::optional<std::string>& external_id);
  SdkResult<UserInfo> update_user(std::string_view user_id, const std::optional<std::string>& display_name,
                                  const UserChange& description, const UserChange& external_id);
  SdkResult<void> delete_user(std::string_view user_id);
  SdkResult<UserInfo> switch_user(std::string_view user_id);
  /// For the bundle import, which already holds the user operation lock. An owner whose name
  /// another user has gets the name with " (<last 8 of the id>)" (or " (<…>-2)", "-3", …), the
  /// name cut at a character boundary so that the whole stays within kMaxUserTextBytes.
  SdkResult<UserInfo> find_or_create_bundle_owner(std::string_view owner_id, std::string_view display_name,
                                                  const std::optional<std::string>& description);

  /// The SDK user operation lock (switch, delete, bundle export and import).
  std::mutex& user_op_lock() { return op_lock_; }
  /// The held lock, or "SDK user operation lock is poisoned" after a holder failed while holding it.
  SdkResult<std::unique_lock<std::mutex>> lock_operations();
  /// Marks the lock poisoned (a holder failed mid-operation).
  void poison_operations() noexcept { poisoned_.store(true); }

 private:
  DeviceBinder* binder_;
  std::mutex op_lock_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace tovi_sdk::users
