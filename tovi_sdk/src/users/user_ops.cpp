/*
 * Creates, changes, deletes and switches SDK users by loading the registry file, editing that copy
 * in memory and saving it whole. Methods that save hold lock_user_registry() from the load to the
 * save, so that no other holder's change is lost in between. delete_user and switch_user first
 * take op_lock_, and tell the binder, if there is one, to move the devices only after the save.
 * list_users, current_user and find_sdk_user only read and take no lock.
 */
#include "tovi_core/platform/files.hpp"
#include "tovi_sdk/users/user_ops.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/users/layout.hpp"

namespace tovi_sdk::users {

using detail::os_text;
using tovi_core::make_err;

namespace {

// The pointer leads into reg.users, so it must not be used after an entry has been added or
// erased.
const UserInfo* find_in(const UserRegistryFile& reg, std::string_view id) {
  for (const auto& u : reg.users)
    if (u.user_id == id) return &u;
  return nullptr;
}

// except_id leaves one user out of the search, so an update may keep the name that user already
// has. The match is exact, so "Ann" and "ann" are different names.
bool name_taken(const UserRegistryFile& reg, std::string_view name, const std::string* except_id = nullptr) {
  for (const auto& u : reg.users)
    if (u.display_name == name && (!except_id || u.user_id != *except_id)) return true;
  return false;
}

bool external_taken(const UserRegistryFile& reg, std::string_view ext, const std::string* except_id = nullptr) {
  for (const auto& u : reg.users)
    if (u.external_id && *u.external_id == ext && (!except_id || u.user_id != *except_id)) return true;
  return false;
}

// A too-long text is refused before anything is read or written.
SdkResult<void> check_text(std::string_view field, std::string_view text) {
  if (auto why = user_text_refusal(field, text)) return make_err(SdkError::invalid_data(std::move(*why)));
  return {};
}

SdkResult<void> check_optional_text(std::string_view field, const std::optional<std::string>& text) {
  return text ? check_text(field, *text) : SdkResult<void>{};
}

// `name` with `tail`, the name cut at a character boundary so that the whole keeps the bound.
// Candidates that differ in their tails stay different, whatever their cuts.
std::string renamed(std::string_view name, std::string_view tail) {
  // The min keeps the subtraction from wrapping: a tail as long as the bound or longer leaves no
  // room for the name. The 11-byte tail " (89abcdef)" leaves the name kMaxUserTextBytes - 11
  // bytes.
  const std::size_t room = kMaxUserTextBytes - std::min(tail.size(), kMaxUserTextBytes);
  return std::string(tovi_core::text::truncate_utf8(name, room)) + std::string(tail);
}

SdkError not_found(std::string_view id) { return SdkError::internal(fmt::format("SDK user '{}' not found", id)); }

SdkResult<void> create_user_dir(std::string_view id) {
  // The id is checked before it becomes a path.
  if (auto r = check_storage_user_id(id); !r) return r;
  fs::path dir = user_dir(id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return make_err(SdkError::internal(fmt::format("failed to create SDK user directory {}: {}", dir.string(), os_text(ec))));
  }
  return {};
}

}  // namespace

// Returns the reason for refusing the text, or nullopt when it is acceptable. The length is tested
// first, so the NUL search runs only over text within the bound.
std::optional<std::string> user_text_refusal(std::string_view field, std::string_view text) {
  if (text.size() > kMaxUserTextBytes) {
    return fmt::format("{} is {} bytes, more than the {} a user text may hold", field, text.size(), kMaxUserTextBytes);
  }
  // The C interface hands every user text out NUL-terminated.
  if (const auto at = text.find('\0'); at != std::string_view::npos) {
    return fmt::format("{} holds a NUL byte (at byte {}), which a user text may not hold", field, at);
  }
  return std::nullopt;
}

// Checks an owner without reading or changing the registry. For the default owner the display name
// is not looked at, so it may even be empty.
SdkResult<void> check_bundle_owner(std::string_view owner_id, std::string_view display_name) {
  if (auto r = check_user_data_entry(owner_id); !r) return r;
  if (owner_id.empty()) return {};  // the default user keeps its own name
  std::string_view name = tovi_core::text::trim(display_name);
  if (name.empty()) return make_err(SdkError::internal("bundle owner display_name must not be empty"));
  return check_text("display_name", name);
}

// The returned lock is already held, and the caller must keep it for the whole operation. The flag
// is read under the mutex, and on the poisoned path lk releases the mutex on return.
SdkResult<std::unique_lock<std::mutex>> UserOps::lock_operations() {
  std::unique_lock lk(op_lock_);
  if (poisoned_.load()) return make_err(SdkError::internal("SDK user operation lock is poisoned"));
  return lk;
}

SdkResult<std::vector<UserInfo>> UserOps::list_users() const {
  auto reg = load_user_registry();
  if (!reg) return make_err(std::move(reg.error()));
  return std::move(reg->users);
}

// Loading clears a current id that matches no entry, and the empty id then normally finds the
// default user. The fallback covers a registry whose default entry has a different id.
SdkResult<UserInfo> UserOps::current_user() const {
  auto reg = load_user_registry();
  if (!reg) return make_err(std::move(reg.error()));
  if (const auto* u = find_in(*reg, reg->current_user_id)) return *u;
  return default_user();
}

SdkResult<UserInfo> UserOps::find_sdk_user(std::string_view id) const {
  auto reg = load_user_registry();
  if (!reg) return make_err(std::move(reg.error()));
  if (const auto* u = find_in(*reg, id)) return *u;
  return make_err(not_found(id));
}

// Texts are trimmed and checked before the registry lock is taken. The lock is then held to the
// end, so a name or external id found free here is still free when the registry is saved.
SdkResult<UserInfo> UserOps::create_user(std::string_view display_name, const std::optional<std::string>& description,
                                         const std::optional<std::string>& external_id) {
  std::string name(tovi_core::text::trim(display_name));
  if (name.empty()) return make_err(SdkError::internal("user display_name must not be empty"));
  auto ext = normalize_optional_text(external_id);
  auto desc = normalize_optional_text(description);
  if (auto r = check_text("display_name", name); !r) return make_err(std::move(r.error()));
  if (auto r = check_optional_text("description", desc); !r) return make_err(std::move(r.error()));
  if (auto r = check_optional_text("external_id", ext); !r) return make_err(std::move(r.error()));
  auto lock = lock_user_registry();
  if (!lock) return make_err(std::move(lock.error()));
  auto reg = load_user_registry();
  if (!reg) return make_err(std::move(reg.error()));
  if (name_taken(*reg, name)) return make_err(SdkError::internal(fmt::format("SDK user display_name '{}' already exists", name)));
  if (ext && external_taken(*reg, *ext)) {
    return make_err(SdkError::internal(fmt::format("external_id '{}' is already bound to an SDK user", *ext)));
  }
  std::string id;
  // A token that matches an existing id is drawn again, since ids also name the users'
  // directories.
  do {
    id = "u_" + random_token();
  } while (find_in(*reg, id));
  UserInfo u;
  u.user_id = id;
  u.display_name = name;
  u.description = std::move(desc);
  u.is_default = false;
  u.created_at = now_rfc3339();
  u.updated_at = u.created_at;
  u.external_id = ext;
  // Only the copy in memory changes here; u is kept for the return value.
  reg->users.push_back(u);
  // A registry too large to be read again is refused before the user's directory is made.
  if (auto r = check_user_registry_size(*reg); !r) return make_err(std::move(r.error()));
  // The directory comes before the registry entry. If the save fails, an unlisted directory is
  // left behind, whereas the other order could list a user whose directory was never made.
  if (auto r = create_user_dir(id); !r) return make_err(std::move(r.error()));
  if (auto r = save_user_registry(*reg); !r) return make_err(std::move(r.error()));
  return u;
}

// Each field can be left alone, set or cleared independently. Everything is checked before the
// entry is touched, and a failed save leaves the changes only in the discarded copy.
SdkResult<UserInfo> UserOps::update_user(std::string_view user_id, const std::optional<std::string>& display_name,
                                         const UserChange& description, const UserChange& external_id) {
  if (user_id.empty()) return make_err(SdkError::internal("default SDK user cannot be modified"));
  UserChange ext = external_id;
  if (ext.kind == UserChange::Kind::Set) {
    auto n = normalize_optional_text(ext.text);
    // Setting a blank external id means clearing it, so two users can never clash over an empty
    // one.
    ext = n ? UserChange::set(*n) : UserChange::clear();
  }
  std::optional<std::string> desc;
  // A blank description becomes nullopt, so the assignment further down clears the field.
  if (description.kind == UserChange::Kind::Set) desc = normalize_optional_text(description.text);
  if (display_name) {
    if (auto r = check_text("display_name", tovi_core::text::trim(*display_name)); !r) {
      return make_err(std::move(r.error()));
    }
  }
  if (auto r = check_optional_text("description", desc); !r) return make_err(std::move(r.error()));
  if (ext.kind == UserChange::Kind::Set) {
    if (auto r = check_text("external_id", ext.text); !r) return make_err(std::move(r.error()));
  }
  auto lock = lock_user_registry();
  if (!lock) return make_err(std::move(lock.error()));
  auto reg = load_user_registry();
  if (!reg) return make_err(std::move(reg.error()));
  std::string id(user_id);
  std::optional<std::string> new_name;
  if (display_name) {
    new_name = std::string(tovi_core::text::trim(*display_name));
    if (new_name->empty()) return make_err(SdkError::internal("user display_name must not be empty"));
    // The user's own entry is left out, so passing its present name again is not a clash.
    if (name_taken(*reg, *new_name, &id)) {
      return make_err(SdkError::internal(fmt::format("SDK user display_name '{}' already exists", *new_name)));
    }
  }
  if (ext.kind == UserChange::Kind::Set && external_taken(*reg, ext.text, &id)) {
    return make_err(SdkError::internal(fmt::format("external_id '{}' is already bound to an SDK user", ext.text)));
  }
  // The pointer stays valid until the save because nothing is added to or removed from users in
  // between.
  UserInfo* u = nullptr;
  for (auto& x : reg->users)
    if (x.user_id == id) u = &x;
  if (!u) return make_err(not_found(id));
  if (new_name) u->display_name = *new_name;
  if (ext.kind == UserChange::Kind::Set) u->external_id = ext.text;
  if (ext.kind == UserChange::Kind::Clear) u->external_id.reset();
  if (description.kind == UserChange::Kind::Set) u->description = std::move(desc);
  if (description.kind == UserChange::Kind::Clear) u->description.reset();
  u->updated_at = now_rfc3339();
  UserInfo out = *u;
  if (auto r = save_user_registry(*reg); !r) return make_err(std::move(r.error()));
  return out;
}

// Order matters: the device snapshot is taken first, then the directory is removed, then the
// registry is saved, then the devices are switched. A failure at one step stops the later ones.
SdkResult<void> UserOps::delete_user(std::string_view user_id) {
  auto op = lock_operations();
  if (!op) return make_err(std::move(op.error()));
  std::string id(user_id);
  auto cur = current_user();
  if (!cur) return make_err(std::move(cur.error()));
  std::shared_ptr<void> snapshot;
  bool rebind = cur->user_id == id;
  if (rebind && binder_) {
    // The devices will fall back to the default user, so the snapshot is asked for with the empty
    // id. If it cannot be had, nothing has been deleted yet.
    auto s = binder_->device_snapshot("");
    if (!s) return make_err(std::move(s.error()));
    snapshot = std::move(s.value());
  }
  if (id.empty()) return make_err(SdkError::internal("default SDK user cannot be deleted"));
  {
    auto lock = lock_user_registry();
    if (!lock) return make_err(std::move(lock.error()));
    auto reg = load_user_registry();
    if (!reg) return make_err(std::move(reg.error()));
    if (!find_in(*reg, id)) return make_err(not_found(id));
    // An id read from the file is never used as a path unless it passes the storage rule: an
    // entry ".." or "a/../../x" must not make us remove anything outside the users directory.
    if (auto r = check_storage_user_id(id); !r) return r;
    fs::path dir = user_dir(id);
    std::error_code ec;
    // Looks at the entry itself without following a symlink, so a link whose target is gone still
    // counts as present and is removed.
    auto st = fs::symlink_status(dir, ec);
    if (!ec && fs::exists(st)) {
      // The user stays in the registry until the directory is gone, so a failed removal can be
      // retried with the same id. If the save fails afterwards, a retry finds no directory and
      // goes straight on to the registry.
      if (auto removed = tovi_core::platform::remove_tree(dir); !removed) {
        return make_err(SdkError::internal(
            fmt::format("failed to remove SDK user directory {}; user registry was left unchanged, retry delete_user: {}",
                        dir.string(), removed.error().to_string())));
      }
    }
    std::erase_if(reg->users, [&](const UserInfo& u) { return u.user_id == id; });
    // An id that no longer has an entry must not stay current; the empty id selects the default
    // user.
    if (reg->current_user_id == id) reg->current_user_id.clear();
    if (auto r = save_user_registry(*reg); !r) return r;
  }
  // Runs after the block has released the registry lock, so the binder does not hold up other
  // users of the registry. The operation lock is still held, which keeps another switch or delete
  // on this object from overlapping.
  if (rebind && binder_) binder_->switch_devices_to_user("", std::move(snapshot));
  return {};
}

SdkResult<UserInfo> UserOps::switch_user(std::string_view user_id) {
  auto op = lock_operations();
  if (!op) return make_err(std::move(op.error()));
  std::string id(user_id);
  // Turns an unknown id away before the binder is asked for a snapshot. This look is taken without
  // the registry lock, so the user is looked up again below.
  auto found = find_sdk_user(id);
  if (!found) return found;
  std::shared_ptr<void> snapshot;
  if (binder_) {
    auto s = binder_->device_snapshot(id);
    if (!s) return make_err(std::move(s.error()));
    snapshot = std::move(s.value());
  }
  UserInfo out;
  {
    auto lock = lock_user_registry();
    if (!lock) return make_err(std::move(lock.error()));
    auto reg = load_user_registry();
    if (!reg) return make_err(std::move(reg.error()));
    // The user may have been deleted since the first look, for example by another process, so only
    // this lookup under the lock decides.
    const auto* u = find_in(*reg, id);
    if (!u) return make_err(not_found(id));
    out = *u;
    reg->current_user_id = id;
    if (auto r = save_user_registry(*reg); !r) return make_err(std::move(r.error()));
  }
  // Reached only once the new current user is saved, so a failed save leaves the devices with the
  // user they had.
  if (binder_) binder_->switch_devices_to_user(id, std::move(snapshot));
  return out;
}

// Gives back the user a bundle belongs to, adding it under the bundle's own id if it is not
// registered. A name clash is settled by renaming the new user, not by an error as in create_user.
SdkResult<UserInfo> UserOps::find_or_create_bundle_owner(std::string_view owner_id, std::string_view display_name,
                                                         const std::optional<std::string>& description) {
  if (auto r = check_bundle_owner(owner_id, display_name); !r) return make_err(std::move(r.error()));
  // The default owner needs no entry of its own, so this returns without locking or reading the
  // registry.
  if (owner_id.empty()) return default_user();
  std::string name(tovi_core::text::trim(display_name));
  if (auto r = check_optional_text("description", normalize_optional_text(description)); !r) {
    return make_err(std::move(r.error()));
  }
  auto lock = lock_user_registry();
  if (!lock) return make_err(std::move(lock.error()));
  auto reg = load_user_registry();
  if (!reg) return make_err(std::move(reg.error()));
  std::string id(owner_id);
  // A user that exists keeps its own name and description; the ones passed in are ignored. The
  // save still matters, as it stores what loading may have put right, such as a default entry that
  // was absent.
  if (const auto* u = find_in(*reg, id)) {
    UserInfo out = *u;
    if (auto r = save_user_registry(*reg); !r) return make_err(std::move(r.error()));
    return out;
  }
  std::string chosen = name;
  if (name_taken(*reg, chosen)) {
    // Takes the last 8 characters of the id: "u_0123456789abcdef" gives "89abcdef", so "Ann"
    // becomes "Ann (89abcdef)", then "Ann (89abcdef-2)". The owner check allows only ASCII in ids,
    // so the cut cannot split a character.
    std::string suffix = id.size() <= 8 ? id : id.substr(id.size() - 8);
    // Bounds the search so that a free name is still certain. With 3 users the limit is 4 and n
    // runs from 2 to 5, which with the first renamed one makes 5 different candidates against 3
    // names in use.
    std::size_t limit = reg->users.size() + 1;
    chosen = renamed(name, fmt::format(" ({})", suffix));
    for (std::size_t n = 2; name_taken(*reg, chosen) && n <= limit + 1; ++n) {
      chosen = renamed(name, fmt::format(" ({}-{})", suffix, n));
    }
  }
  UserInfo u;
  u.user_id = id;
  u.display_name = chosen;
  u.description = normalize_optional_text(description);
  u.is_default = false;
  u.created_at = now_rfc3339();
  u.updated_at = u.created_at;
  reg->users.push_back(u);
  // As in create_user, the size is checked before the directory is made, and the directory is made
  // before the save.
  if (auto r = check_user_registry_size(*reg); !r) return make_err(std::move(r.error()));
  if (auto r = create_user_dir(id); !r) return make_err(std::move(r.error()));
  if (auto r = save_user_registry(*reg); !r) return make_err(std::move(r.error()));
  return u;
}

}  // namespace tovi_sdk::users
