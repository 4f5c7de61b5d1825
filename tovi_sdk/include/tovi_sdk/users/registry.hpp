#pragma once
// The user registry "registry.toml" and its cross-process lock "registry.lock".
//
//   auto lock = lock_user_registry();        // writers: lock, load, change, save, unlock
//   auto reg  = load_user_registry();        // readers: no lock (renames are atomic)
//   save_user_registry(*reg);
//
// The lock file is created exclusively and, while held, also carries an flock of its holder,
// so a waiter only ever breaks a lock whose holder is gone (and whose file is more than 30 s
// off the current time in either direction); breaking is itself done under that flock, so two
// waiters never both break and both write.

#include <filesystem>
#include <string>

#include "tovi_core/platform/files.hpp"
#include "tovi_sdk/records/registry.hpp"
#include "tovi_sdk/error.hpp"

namespace tovi_sdk::users {

using records::registry::UserInfo;
using records::registry::UserRegistryFile;

UserInfo default_user();

SdkResult<UserRegistryFile> load_user_registry();
/// Writes the registry, unless its text would be larger than the reader takes (then nothing is
/// written, and every later read still sees the registry as it was).
SdkResult<void> save_user_registry(const UserRegistryFile& reg);
/// The same size test alone, for a writer that checks before it changes anything else.
SdkResult<void> check_user_registry_size(const UserRegistryFile& reg);
/// The repaired current user id ("" for the default user); reads without the lock.
SdkResult<std::string> current_user_id();

class UserRegistryLock {
 public:
  UserRegistryLock(UserRegistryLock&&) noexcept = default;
  UserRegistryLock& operator=(UserRegistryLock&&) noexcept;
  UserRegistryLock(const UserRegistryLock&) = delete;
  UserRegistryLock& operator=(const UserRegistryLock&) = delete;
  ~UserRegistryLock();
  const std::filesystem::path& path() const { return path_; }

 private:
  friend SdkResult<UserRegistryLock> lock_user_registry();
  UserRegistryLock(std::filesystem::path p, tovi_core::platform::UniqueFd fd) : path_(std::move(p)), fd_(std::move(fd)) {}
  void release();
  std::filesystem::path path_;
  tovi_core::platform::UniqueFd fd_;
};

SdkResult<UserRegistryLock> lock_user_registry();

}  // namespace tovi_sdk::users
