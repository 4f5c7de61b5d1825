#pragma once
// Classifiers of parameter keys for the device parameter log and the
// parameter store.

#include <optional>
#include <string>
#include <string_view>

#include "tovi_core/codec/type_desc.hpp"
#include "tovi_core/log.hpp"

namespace tovi_sdk::log::param_log {

enum class ParamClass : int {
  Known = 0,  // rendered in full
  Bulky = 1,  // shown only by its length
  Other = 2,  // left out
};

// Dots count as '/'; a name matches the whole key or its last path pieces
// ("foo/serial_number" matches "serial_number", "my_zone_map" does not
// match "zone_map").
ParamClass classify_param_path(std::string_view key);

// Exactly "calibration.hand_model_path" (the dotted form only).
bool is_hand_model_path_param(std::string_view key);

inline constexpr const char* kParamLogTarget = "tovi_sdk::log::param_log";
/// Values whose compact JSON text is longer are cut after this many characters.
inline constexpr std::size_t kParamLogMaxChars = 512;

/// Whether the parameter log is on: the global level admits Info and the logger enables Info
/// for the parameter-log target.
inline bool param_log_enabled() {
  return tovi_core::log::level_enabled(tovi_core::log::LogLevel::Info) &&
         tovi_core::log::enabled(tovi_core::log::LogLevel::Info, kParamLogTarget);
}

/// The text of a value of type `t` for class Known (compact JSON, cut after 512 characters as
/// "<512 chars>…(N chars)") or Bulky ("(N chars)"); characters are code points.
std::string render_param_value_of(ParamClass cls, const tovi_core::codec::TypeDesc& t, const void* value);

template <class T>
std::string render_param_value(ParamClass cls, const T& value) {
  return render_param_value_of(cls, tovi_core::codec::type_desc<T>(), &value);
}

/// The value text of a log line, or none when the parameter log is off or the path's class is
/// Other. Nothing is serialised in those cases.
template <class T>
std::optional<std::string> param_log_value(std::string_view path, const T& value) {
  if (!param_log_enabled()) return std::nullopt;
  const ParamClass cls = classify_param_path(path);
  if (cls == ParamClass::Other) return std::nullopt;
  return render_param_value(cls, value);
}

}  // namespace tovi_sdk::log::param_log
