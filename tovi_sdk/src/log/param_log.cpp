/*
 * Sorts parameter keys into classes and renders parameter values as text short enough for a log
 * line. A key is compared, whole or by its trailing path segments, with two tables of names; the
 * renderer takes the resulting class and reduces a Bulky value to its length. No state is kept
 * between calls.
 */
#include "tovi_sdk/log/param_log.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "tovi_core/codec/json.hpp"

namespace tovi_sdk::log::param_log {

namespace {

constexpr std::array<std::string_view, 2> kBulky = {"hand_model_content", "zone_map"};

constexpr std::array<std::string_view, 44> kKnown = {
    "ip_address",
    "data_port",
    "serial_number",
    "firmware_version",
    "hand_side",
    "hw_version",
    "handedness",
    "product_sn",
    "input_voltage",
    "temperature",
    "tactile/device_info",
    "tactile/diagnostics",
    "mit_params",
    "effort_limit",
    "error_code",
    "status_word",
    "motor_enable",
    "motor_disable",
    "clear_fault",
    "emergency_stop",
    "set_origin",
    "clear_origin",
    "od/aux/set_origin_ctrl",
    "od/action_set_constant",
    "od/action_set_position_table",
    "calibration/hand_model_path",
    "calibration/tip_offsets",
    "algorithms/tactile_binary/sensitivity",
    "visualization/waist_to_wrist_offset/position",
    "visualization/waist_to_wrist_offset/rpy",
    "imu_mount/thumb/r_dh_imu",
    "imu_mount/thumb/r_rx_imu",
    "imu_mount/index/r_dh_imu",
    "imu_mount/index/r_rx_imu",
    "imu_mount/middle/r_dh_imu",
    "imu_mount/middle/r_rx_imu",
    "imu_mount/ring/r_dh_imu",
    "imu_mount/ring/r_rx_imu",
    "imu_mount/pinky/r_dh_imu",
    "imu_mount/pinky/r_rx_imu",
    "imu_mount/palm/b_palm",
    "imu_mount/palm/b_palm_emf",
    "imu_mount/palm/b_palm_planted",
    "imu_mount/meta",
};

// A hit must begin at a path segment: "left/zone_map" matches "zone_map", "my_zone_map" does not.
// The strict size test keeps the index of the slash before the name in range.
bool matches(std::string_view path, std::string_view name) {
  if (path == name) return true;
  return path.size() > name.size() && path.substr(path.size() - name.size()) == name &&
         path[path.size() - name.size() - 1] == '/';
}

template <std::size_t N>
bool matches_any(std::string_view path, const std::array<std::string_view, N>& names) {
  for (auto n : names) {
    if (matches(path, n)) return true;
  }
  return false;
}

}  // namespace

ParamClass classify_param_path(std::string_view key) {
  std::string path(key);
  for (char& c : path) {
    // The tables are written with slashes, so "calibration.tip_offsets" must become
    // "calibration/tip_offsets" to match.
    if (c == '.') c = '/';
  }
  if (matches_any(path, kBulky)) return ParamClass::Bulky;
  if (matches_any(path, kKnown)) return ParamClass::Known;
  return ParamClass::Other;
}

// Accepts this one dotted spelling only, unlike the classification, which also takes slashes and
// leading segments.
bool is_hand_model_path_param(std::string_view key) { return key == "calibration.hand_model_path"; }

std::string render_param_value_of(ParamClass cls, const tovi_core::codec::TypeDesc& t, const void* value) {
  std::string json;
  try {
    tovi_core::codec::json::write_compact(t, value, json);
  } catch (const std::exception&) {
    // Output written before the exception is dropped, so the value renders as empty text, or as
    // "(0 chars)" when Bulky.
    json.clear();
  }
  // Code points: every byte that is not a UTF-8 continuation byte starts one.
  std::size_t chars = 0;
  std::size_t cut = json.size();
  for (std::size_t i = 0; i < json.size(); ++i) {
    if ((static_cast<unsigned char>(json[i]) & 0xC0) == 0x80) continue;
    // Byte offset of the first character past the limit, so the cut below never splits a
    // multi-byte character.
    if (chars == kParamLogMaxChars) cut = i;
    ++chars;
  }
  if (cls == ParamClass::Bulky) return fmt::format("({} chars)", chars);
  if (chars <= kParamLogMaxChars) return json;
  json.resize(cut);
  return fmt::format("{}\u2026({} chars)", json, chars);
}

}  // namespace tovi_sdk::log::param_log
