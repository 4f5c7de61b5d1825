#pragma once
// Where the SDK keeps per-user data: everything below <home>/.tovi/sdk.
//
//   <data>                         sdk_data_dir(); base directory of the default user ("")
//   <data>/users                   users_dir(): registry.toml, registry.lock, <user_id>/
//   <base>/params/<serial>.toml    user_param_file_path(user, serial)
//   <base>/models/{left,right}_hand.urdf
//   <base>/tactile/<serial>/{model,calibration-data}
//
// Every function taking a user id or serial checks it first (check_storage_user_id,
// check_storage_device_serial) so that no outside text can steer a path.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tovi_sdk/error.hpp"

namespace tovi_sdk::users {

namespace fs = std::filesystem;

enum class HandSide : std::uint8_t { Left, Right };
std::string_view hand_side_name(HandSide side);  // "left" / "right"

std::optional<fs::path> home_dir();
fs::path sdk_data_dir();
fs::path users_dir();
fs::path user_dir(std::string_view user_id);  // no check of the id
fs::path registry_path();
fs::path registry_lock_path();
fs::path registry_tmp_path();

/// The base directory of a user: sdk_data_dir() for "", else users/<id>. Checks the id.
SdkResult<fs::path> user_base_dir(std::string_view user_id);
SdkResult<fs::path> user_models_dir(std::string_view user_id);
SdkResult<fs::path> user_hand_model_path(std::string_view user_id, HandSide side);
SdkResult<fs::path> tactile_data_dir(std::string_view user_id, std::string_view serial);
SdkResult<fs::path> user_tactile_calibration_dir(std::string_view user_id, std::string_view serial);

struct TactileModelPaths {
  fs::path model_dir;
  fs::path safetensors;  // model/contact.safetensors
  fs::path npz;          // model/contact.npz
};
SdkResult<TactileModelPaths> user_tactile_model_paths(std::string_view user_id, std::string_view serial);
SdkResult<fs::path> user_param_file_path(std::string_view user_id, std::string_view serial);

bool is_valid_storage_name(std::string_view text);
bool is_valid_device_serial(std::string_view serial);
/// Internal "invalid SDK user id for storage: {:?}".
SdkResult<void> check_storage_user_id(std::string_view user_id);
/// The same rule and text, as InvalidData (ids found in bundles).
SdkResult<void> check_user_data_entry(std::string_view user_id);
/// Internal "invalid device serial number '{}'; expected a non-empty safe device serial name".
SdkResult<void> check_storage_device_serial(std::string_view serial);

/// Creates every missing directory above `path`.
SdkResult<void> ensure_parent_dir(const fs::path& path);

/// Writes the user's hand model through a fsynced temporary file and a rename.
SdkResult<void> write_user_hand_model_urdf(std::string_view user_id, HandSide side, std::span<const std::byte> bytes);

bool is_standard_user_hand_model_path(std::string_view user_id, const fs::path& path);
bool is_user_hand_model_file(std::string_view user_id, const fs::path& path);

/// Current UTC time, "2026-01-02T03:04:05.123+00:00" (fraction only when non-zero).
std::string now_rfc3339();
/// Formats a time given as nanoseconds since the Unix epoch.
std::string format_rfc3339(std::int64_t unix_nanos);

/// Trimmed copy; absent or blank gives absent.
std::optional<std::string> normalize_optional_text(const std::optional<std::string>& text);

/// 32 lower-case hex digits of a fresh random UUID.
std::string random_token();

}  // namespace tovi_sdk::users
