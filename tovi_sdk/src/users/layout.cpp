/*
 * Maps SDK user ids and device serials to paths under .tovi/sdk, and holds the name rules that
 * keep each id or serial a single path component. The per-user path functions build on
 * user_base_dir, which checks the id first, so a bad id comes back as an error instead of a path.
 * An empty id is the default user, whose files lie directly in the SDK directory and not below
 * users. The path functions create nothing; ensure_parent_dir and write_user_hand_model_urdf do.
 * Helpers for timestamps and optional text complete it.
 */
#include "tovi_sdk/users/layout.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/home.hpp"
#include "tovi_core/platform/random.hpp"
#include "tovi_core/platform/system.hpp"
#include "tovi_core/text.hpp"

namespace tovi_sdk::users {

namespace detail {

// Replaces out with the file's content. err is set only on failure, and out may then already have
// been cleared.
bool read_file(const fs::path& path, std::string& out, int& err) {
  auto guard = tovi_core::platform::open_file(path, tovi_core::platform::kRead);
  if (!guard) {
    // An error without a system code would read as 0, which means no error, so EIO is reported
    // instead.
    err = guard.error().code != 0 ? guard.error().code : EIO;
    return false;
  }
  const int fd = guard->get();
  out.clear();
  if (auto r = tovi_core::platform::read_to_end(fd, out); !r) {
    err = r.error().code;
    return false;
  }
  return true;
}

}  // namespace detail

using detail::os_text;

std::string_view hand_side_name(HandSide side) { return side == HandSide::Left ? "left" : "right"; }

std::optional<fs::path> home_dir() { return tovi_core::platform::home_dir(); }

fs::path sdk_data_dir() {
  // Without a home directory, the data goes below the current working directory.
  if (auto h = home_dir()) return *h / ".tovi" / "sdk";
  return fs::path(".") / ".tovi" / "sdk";
}
fs::path users_dir() { return sdk_data_dir() / "users"; }
// Joins the id unchecked, so callers check it first: an absolute path here would replace the users
// directory altogether, and ".." would climb out of it.
fs::path user_dir(std::string_view user_id) { return users_dir() / tovi_core::platform::utf8_path(user_id); }
fs::path registry_path() { return users_dir() / "registry.toml"; }
fs::path registry_lock_path() { return users_dir() / "registry.lock"; }
fs::path registry_tmp_path() { return users_dir() / "registry.toml.tmp"; }

// The empty name passes because it stands for the default user. The allowed characters contain no
// path separator, and "." and ".." are refused, so a name that passes cannot lead out of its
// parent directory.
bool is_valid_storage_name(std::string_view t) {
  if (t.empty()) return true;
  if (t == "." || t == "..") return false;
  if (t.size() > 80) return false;
  for (unsigned char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  // User directories lie beside these three files in the users directory, so a user with one of
  // these names would collide with it.
  return t != "registry.toml" && t != "registry.lock" && t != "registry.toml.tmp";
}

// Differs from the user id rule in that an empty serial is refused, since it names a directory or
// file of its own. The registry's file names are not reserved, because serials are used below
// tactile and params.
bool is_valid_device_serial(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || s.size() > 64) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

static std::string bad_id_text(std::string_view id) {
  return "invalid SDK user id for storage: " + tovi_core::text::debug_str(id);
}

SdkResult<void> check_storage_user_id(std::string_view id) {
  if (is_valid_storage_name(id)) return {};
  return tovi_core::make_err(SdkError::internal(bad_id_text(id)));
}

// Applies the same rule as check_storage_user_id, but reports invalid data instead of an internal
// error.
SdkResult<void> check_user_data_entry(std::string_view id) {
  if (is_valid_storage_name(id)) return {};
  return tovi_core::make_err(SdkError::invalid_data(bad_id_text(id)));
}

SdkResult<void> check_storage_device_serial(std::string_view s) {
  if (is_valid_device_serial(s)) return {};
  return tovi_core::make_err(SdkError::internal(
      fmt::format("invalid device serial number '{}'; expected a non-empty safe device serial name", s)));
}

SdkResult<fs::path> user_base_dir(std::string_view id) {
  if (auto r = check_storage_user_id(id); !r) return tovi_core::make_err(std::move(r.error()));
  return id.empty() ? sdk_data_dir() : user_dir(id);
}

SdkResult<fs::path> user_models_dir(std::string_view id) {
  auto b = user_base_dir(id);
  if (!b) return tovi_core::make_err(std::move(b.error()));
  return *b / "models";
}

SdkResult<fs::path> user_hand_model_path(std::string_view id, HandSide side) {
  auto m = user_models_dir(id);
  if (!m) return m;
  return *m / (side == HandSide::Left ? "left_hand.urdf" : "right_hand.urdf");
}

// The id is checked before the serial, so when both are bad the error is about the id.
SdkResult<fs::path> tactile_data_dir(std::string_view id, std::string_view serial) {
  auto b = user_base_dir(id);
  if (!b) return b;
  if (auto r = check_storage_device_serial(serial); !r) return tovi_core::make_err(std::move(r.error()));
  return *b / "tactile" / tovi_core::platform::utf8_path(serial);
}

SdkResult<fs::path> user_tactile_calibration_dir(std::string_view id, std::string_view serial) {
  auto t = tactile_data_dir(id, serial);
  if (!t) return t;
  return *t / "calibration-data";
}

SdkResult<TactileModelPaths> user_tactile_model_paths(std::string_view id, std::string_view serial) {
  auto t = tactile_data_dir(id, serial);
  if (!t) return tovi_core::make_err(std::move(t.error()));
  fs::path m = *t / "model";
  return TactileModelPaths{m, m / "contact.safetensors", m / "contact.npz"};
}

SdkResult<fs::path> user_param_file_path(std::string_view id, std::string_view serial) {
  auto b = user_base_dir(id);
  if (!b) return b;
  if (auto r = check_storage_device_serial(serial); !r) return tovi_core::make_err(std::move(r.error()));
  // The suffix is appended to the string, so serial "A.1" gives "A.1.toml". Replacing the
  // extension would drop the ".1" and let different serials share a file.
  return *b / "params" / (std::string(serial) + ".toml");
}

// A bare file name has no parent and needs nothing. A directory that already exists is not an
// error.
SdkResult<void> ensure_parent_dir(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    return tovi_core::make_err(
        SdkError::internal(fmt::format("failed to create directory {}: {}", parent.string(), os_text(ec))));
  }
  return {};
}

std::string random_token() { return tovi_core::platform::Uuid::new_v4().simple(); }

SdkResult<void> write_user_hand_model_urdf(std::string_view id, HandSide side, std::span<const std::byte> bytes) {
  auto target = user_hand_model_path(id, side);
  if (!target) return tovi_core::make_err(std::move(target.error()));
  if (auto r = ensure_parent_dir(*target); !r) return r;
  if (auto r = tovi_core::platform::write_file_atomic(*target, bytes, {.mode = 0644}); !r) {
    const auto& e = r.error();
    // The failed step picks the message: from the rename on, the content had been written and only
    // publishing it failed.
    if (e.step == tovi_core::platform::AtomicWriteStep::Rename || e.step == tovi_core::platform::AtomicWriteStep::SyncDir) {
      return tovi_core::make_err(SdkError::internal(fmt::format("failed to publish hand model {} -> {}: {}", e.temp.string(),
                                                                target->string(), e.to_string())));
    }
    return tovi_core::make_err(
        SdkError::internal(fmt::format("failed to write temporary hand model {}: {}", e.temp.string(), e.to_string())));
  }
  return {};
}

// The comparison is by spelling only, so the same directory reached through a symlink or a
// relative path does not match. name is filled in before the UTF-8 test, so it may be used only
// when the result is true.
static bool parent_is_models_dir(std::string_view id, const fs::path& path, std::string& name) {
  auto m = user_models_dir(id);
  if (!m) return false;
  if (path.parent_path() != *m) return false;
  name = path.filename().string();
  return tovi_core::text::from_utf8(name).ok();
}

bool is_standard_user_hand_model_path(std::string_view id, const fs::path& path) {
  std::string name;
  if (!parent_is_models_dir(id, path, name)) return false;
  return name == "left_hand.urdf" || name == "right_hand.urdf";
}

// Accepts extra hand models beside the two standard ones: "left_hand_v2.urdf" passes, while
// "left_hand.urdf" is excluded and "hand.urdf" has no "_hand".
bool is_user_hand_model_file(std::string_view id, const fs::path& path) {
  std::string name;
  if (!parent_is_models_dir(id, path, name)) return false;
  if (name == "left_hand.urdf" || name == "right_hand.urdf") return false;
  // The length test must come before compare, because size() - 5 would wrap for a shorter name and
  // compare would throw.
  return name.find("_hand") != std::string::npos && name.size() >= 5 &&
         name.compare(name.size() - 5, 5, ".urdf") == 0;
}

std::string format_rfc3339(std::int64_t unix_nanos) {
  std::int64_t secs = unix_nanos / 1'000'000'000;
  std::int64_t nanos = unix_nanos % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ns,
  // secs is 0 and nanos -1; borrowing a second gives -1 and 999999999, printed as
  // 1969-12-31T23:59:59.999999999+00:00.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  (void)tovi_core::platform::utc_time(t, tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives ".500" and 1000
  // gives ".000001". Whole seconds get no fraction.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return format_rfc3339(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// Absent, empty and blank text all come out as nullopt, so callers have one form of "not given" to
// test for.
std::optional<std::string> normalize_optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = tovi_core::text::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace tovi_sdk::users
