#pragma once
// The per-device SDK parameter store: TOML values under dotted keys in two layers, the
// persisted one mirrored in <user base>/params/<serial>.toml and a memory-only one.
//
//   auto store = SdkParamStore::load("GL123", kDeviceKindGlove);    // current SDK user
//   store->set("imu_mount.meta", ParamValue::text("{}"));
//   store->save();                                                   // writes when dirty
//
// Locks: persisted layer -> bound user -> memory layer; the attached state last, alone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "tovi_sdk/error.hpp"
#include "tovi_sdk/users/layout.hpp"
#include "tovi_core/platform/shared_mutex.hpp"

namespace tovi_sdk::params {

using DeviceKind = std::uint8_t;
inline constexpr DeviceKind kDeviceKindGlove = 1;

/// One TOML value (text, integer, float, boolean, date-time, array or table), copyable.
class ParamValue {
 public:
  explicit ParamValue(const toml::node& n) { holder_.push_back(n); }
  static ParamValue text(std::string s) { return ParamValue(toml::value<std::string>(std::move(s))); }
  static ParamValue f64(double v) { return ParamValue(toml::value<double>(v)); }
  static ParamValue i64(std::int64_t v) { return ParamValue(toml::value<std::int64_t>(v)); }
  static ParamValue boolean(bool v) { return ParamValue(toml::value<bool>(v)); }
  static ParamValue f64_list(const std::vector<double>& v);

  const toml::node& node() const { return *holder_.get(0); }
  friend bool operator==(const ParamValue& a, const ParamValue& b) { return a.holder_ == b.holder_; }

 private:
  toml::array holder_;
};

struct ParamMetadata {
  std::string_view key;
  std::string_view description;
  std::uint16_t schema_id;  // of the value: f64, String or a list of f64
};

/// The row for `key` in a glove store (devices/tovi_glove/param_table.hpp); none for other kinds.
const ParamMetadata* find_param_metadata(DeviceKind kind, std::string_view key);

// Dotted-key helpers on a table ("a.b.c": sub-tables a, b, value c).
std::optional<ParamValue> get_param_path(const toml::table& t, std::string_view key);
/// Fails with "path conflict: expected table but found value" without changing the table.
SdkResult<void> set_param_path(toml::table& t, std::string_view key, const ParamValue& v);
std::optional<ParamValue> remove_param_path(toml::table& t, std::string_view key);
/// Removes empty sub-tables recursively; true when the table itself ends empty.
bool prune_empty_tables(toml::table& t);
/// The legacy clean-up; true when it changed something.
bool cleanup_legacy_params(DeviceKind kind, toml::table& t);

/// The user's persisted table for a device (empty when there is no file).
SdkResult<toml::table> load_param_file(std::string_view serial, std::string_view user_id);

/// Receives ("behavior.params_update", key, serial) after each successful set().
using ParamUpdateHook = std::function<void(std::string_view key, std::string_view serial)>;
void set_param_update_hook(ParamUpdateHook hook);

class SdkParamStore {
 public:
  static SdkResult<std::shared_ptr<SdkParamStore>> load(std::string serial, DeviceKind kind);
  static SdkResult<std::shared_ptr<SdkParamStore>> load_for_user(std::string serial, DeviceKind kind,
                                                                 std::string user_id);
  static std::shared_ptr<SdkParamStore> new_empty(std::string serial, DeviceKind kind,
                                                  std::optional<std::string> user_id);

  const std::string& device_sn() const { return device_sn_; }
  DeviceKind kind() const { return kind_; }

  std::optional<ParamValue> get(std::string_view key) const;
  /// Calls `read` with the key's value where it is stored (the in-memory layer first), under the
  /// store's read locks, without copying it; false when the key has no value. `read` must not
  /// call back into the store.
  bool read_in_place(std::string_view key, const std::function<void(const toml::node&)>& read) const;
  SdkResult<ParamValue> get_or_error(std::string_view key) const;
  std::optional<std::string> get_string(std::string_view key) const;
  std::optional<double> get_f64(std::string_view key) const;
  std::optional<std::int64_t> get_i64(std::string_view key) const;
  std::optional<std::vector<float>> get_f32_list(std::string_view key) const;

  SdkResult<void> set(std::string_view key, const ParamValue& value);
  std::optional<ParamValue> remove(std::string_view key);
  SdkResult<void> set_many_for_user(std::string_view user_id, const std::vector<std::pair<std::string, ParamValue>>& entries);

  SdkResult<std::string> user_id() const;
  SdkResult<void> ensure_same_sdk_user(std::string_view user_id) const;
  SdkResult<void> save();
  SdkResult<void> save_for_user(std::string_view user_id);
  /// Binds the store to another SDK user with that user's table; raises hand_urdf_generation().
  void rebind_user(std::string user_id, toml::table table);

  bool dirty() const { return dirty_.load(); }
  /// How many times the parameter file was written or deleted (for tests and diagnostics).
  std::uint64_t file_writes() const { return file_writes_.load(); }

  // ---- the hand model's generation (devices/tovi_glove/hand_model.hpp keeps the cache) ----
  /// Raises hand_urdf_generation(): every hand-URDF text cached for the earlier generation
  /// is gone. Setting or removing calibration.hand_model_path and rebind_user do the same.
  void invalidate_hand_urdf_cache();
  /// Starts at 0; +1 per invalidation; an atomic load.
  std::uint64_t hand_urdf_generation() const { return generation_.load(std::memory_order_acquire); }

  /// State that device code derives from this store and keeps with it (the glove's hand-URDF
  /// cache): one object per `make` function, made by it on first use, dropped with the store.
  std::shared_ptr<void> attached_state(std::shared_ptr<void> (*make)()) const;

  SdkParamStore(std::string serial, DeviceKind kind, std::optional<std::string> user, toml::table persisted, bool dirty);

 private:
  SdkResult<void> check_param_defined(std::string_view key) const;
  SdkResult<void> check_hand_model_path_allowed(std::string_view key, const std::optional<std::string>& user) const;
  SdkResult<void> check_bound_user(std::string_view user_id) const;
  SdkResult<void> write_param_file(std::string_view user_id);  // persisted write lock held
  bool is_memory_only(std::string_view key) const;

  std::string device_sn_;
  DeviceKind kind_;
  mutable tovi_core::platform::SharedMutex persisted_mu_;
  toml::table persisted_;
  mutable tovi_core::platform::SharedMutex user_mu_;
  std::optional<std::string> user_;
  mutable tovi_core::platform::SharedMutex memory_mu_;
  toml::table memory_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex attached_mu_;
  mutable std::vector<std::pair<std::shared_ptr<void> (*)(), std::shared_ptr<void>>> attached_;
  std::atomic<bool> dirty_{false};
  std::atomic<std::uint64_t> file_writes_{0};
};

}  // namespace tovi_sdk::params
