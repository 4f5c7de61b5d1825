#pragma once
// Classifiers of parameter keys for the device parameter log and the
// parameter store.

#include <string_view>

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

}  // namespace tovi_sdk::log::param_log
