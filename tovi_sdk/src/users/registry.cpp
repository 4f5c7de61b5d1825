#include "tovi_sdk/users/registry.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "tovi_core/platform/regular_file.hpp"
#include "tovi_sdk/users/layout.hpp"

namespace tovi_sdk::users {

using detail::os_text;
using tovi_core::make_err;

UserInfo default_user() {
  UserInfo u;
  u.user_id = "";
  u.display_name = "Default";
  u.is_default = true;
  u.created_at = now_rfc3339();
  u.updated_at = u.created_at;
  return u;
}

SdkResult<UserRegistryFile> load_user_registry() {
  fs::path path = registry_path();
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    UserRegistryFile reg;
    reg.users.push_back(default_user());
    return reg;
  }
  std::string text;
  if (auto r = tovi_core::platform::read_regular_file(path, text, detail::kMaxStoreFileBytes); !r) {
    return make_err(
        SdkError::internal(fmt::format("failed to read SDK user registry {}: {}", path.string(), r.error().to_string())));
  }
  auto parsed = records::registry::read_registry_toml(text);
  if (!parsed) {
    return make_err(SdkError::internal(
        fmt::format("failed to parse SDK user registry {}: {}", path.string(), parsed.error().message)));
  }
  UserRegistryFile reg = std::move(parsed.value());
  bool has_default = false;
  for (const auto& u : reg.users) has_default |= u.is_default;
  if (!has_default) reg.users.insert(reg.users.begin(), default_user());
  bool current_found = false;
  for (const auto& u : reg.users) current_found |= u.user_id == reg.current_user_id;
  if (!current_found) reg.current_user_id.clear();
  return reg;
}

SdkResult<std::string> current_user_id() {
  auto reg = load_user_registry();
  if (!reg) return make_err(std::move(reg.error()));
  return std::move(reg->current_user_id);
}

namespace {

SdkResult<std::string> registry_text(const UserRegistryFile& reg) {
  auto text = records::registry::write_registry_toml(reg);
  if (!text) return make_err(SdkError::internal(fmt::format("failed to serialize user registry: {}", text.error().message)));
  // A registry the reader would refuse would lock every user operation out, in this process and
  // every later one, until the file is removed by hand.
  if (text->size() > detail::kMaxStoreFileBytes) {
    return make_err(SdkError::internal(
        fmt::format("SDK user registry would be {} bytes, more than the {} bytes it may hold; nothing was written",
                    text->size(), detail::kMaxStoreFileBytes)));
  }
  return std::move(text.value());
}

}  // namespace

SdkResult<void> check_user_registry_size(const UserRegistryFile& reg) {
  auto text = registry_text(reg);
  if (!text) return make_err(std::move(text.error()));
  return {};
}

SdkResult<void> save_user_registry(const UserRegistryFile& reg) {
  auto text = registry_text(reg);
  if (!text) return make_err(std::move(text.error()));
  fs::path dir = users_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return make_err(SdkError::internal(fmt::format("failed to create SDK users directory {}: {}", dir.string(), os_text(ec))));
  }
  // Written in full and flushed to stable storage before the rename, so a crash or a full disk
  // never leaves a truncated registry in place. The registry lock covers the fixed temp name.
  fs::path path = registry_path();
  tovi_core::platform::AtomicWriteOptions opts{.mode = 0644, .temp_name = registry_tmp_path().filename().string(),
                                               .reuse_temp = true};
  if (auto r = tovi_core::platform::write_file_atomic(path, *text, opts); !r) {
    const auto& e = r.error();
    if (e.step == tovi_core::platform::AtomicWriteStep::Rename || e.step == tovi_core::platform::AtomicWriteStep::SyncDir) {
      return make_err(SdkError::internal(fmt::format("failed to replace SDK user registry {}: {}", path.string(), e.to_string())));
    }
    return make_err(SdkError::internal(
        fmt::format("failed to write SDK user registry temp file {}: {}", e.temp.string(), e.to_string())));
  }
  return {};
}

// ---- lock ----------------------------------------------------------------------------------

UserRegistryLock& UserRegistryLock::operator=(UserRegistryLock&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    fd_ = std::move(o.fd_);
  }
  return *this;
}

UserRegistryLock::~UserRegistryLock() { release(); }

void UserRegistryLock::release() {
  if (!fd_) return;
  // Unlink while still holding the flock: a waiter that opened this file before the unlink
  // gets the flock only after we close, sees the path no longer names its file, and retries.
  (void)tovi_core::platform::remove_file(path_);
  fd_.reset();
}

namespace {

constexpr int kAttempts = 200;
constexpr auto kRetrySleep = std::chrono::milliseconds(10);
constexpr auto kStaleAfter = std::chrono::seconds(30);

enum class BreakOutcome { Fresh, Broken, Gone };

// Decides whether the existing lock file is stale and removes it if so. Stale means: no live
// holder has it flocked, and its modification time lies more than 30 s in the past.
SdkResult<BreakOutcome> try_break(const fs::path& lock_path) {
  namespace platform = tovi_core::platform;
  auto guard = platform::open_file(lock_path, platform::kRead | platform::kNoFollow);
  if (!guard) return BreakOutcome::Gone;
  const int fd = guard->get();
  const auto st = platform::file_info(fd);
  if (!st) return BreakOutcome::Fresh;
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(st->mtime_ns)));
  auto now = std::chrono::system_clock::now();
  // A time in the future (a clock set back, a file from another machine) is never stale.
  if (mtime > now || now - mtime <= kStaleAfter) return BreakOutcome::Fresh;
  if (!platform::lock_fd(fd, platform::LockKind::Exclusive, std::chrono::milliseconds(0))) {
    return BreakOutcome::Fresh;  // a live holder
  }
  // We hold the flock of this very file; make sure the path still names it.
  const auto cur = platform::path_info(lock_path);
  if (!cur || !cur->same_file(*st)) return BreakOutcome::Gone;
  if (auto r = platform::remove_file(lock_path); !r && !r.error().not_found()) {
    return make_err(SdkError::internal(
        fmt::format("failed to remove stale SDK user registry lock {}: {}", lock_path.string(), r.error().to_string())));
  }
  return BreakOutcome::Broken;
}

}  // namespace

SdkResult<UserRegistryLock> lock_user_registry() {
  fs::path dir = users_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return make_err(SdkError::internal(fmt::format("failed to create SDK users directory {}: {}", dir.string(), os_text(ec))));
  }
  fs::path lock_path = registry_lock_path();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    namespace platform = tovi_core::platform;
    auto owned = platform::open_file(
        lock_path, platform::kReadWrite | platform::kCreate | platform::kExclusive | platform::kNoFollow, 0644);
    if (owned) {
      // Nobody else can hold the flock of a file we just created; taking it marks us alive.
      (void)platform::lock_fd(owned->get(), platform::LockKind::Exclusive, std::chrono::milliseconds(0));
      return UserRegistryLock(lock_path, std::move(owned).value());
    }
    if (!owned.error().already_exists()) {
      return make_err(SdkError::internal(fmt::format("failed to acquire SDK user registry lock {}: {}",
                                                     lock_path.string(), owned.error().to_string())));
    }
    auto b = try_break(lock_path);
    if (!b) return make_err(std::move(b.error()));
    if (*b == BreakOutcome::Broken || *b == BreakOutcome::Gone) continue;
    std::this_thread::sleep_for(kRetrySleep);
  }
  return make_err(SdkError::internal(fmt::format("timed out acquiring SDK user registry lock {}", lock_path.string())));
}

}  // namespace tovi_sdk::users
