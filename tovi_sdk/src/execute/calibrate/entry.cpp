/*
 * Checks the inputs of a calibrate run and publishes its outcome. The parse, refuse and resolve
 * functions turn parameters, the user, the device's hand side and the required poses into typed
 * values, or into an error with its own code. After calibration, publish_calibrated_hand_model
 * stores the URDF for the user, updates the parameter store and tells the subscription hub, and
 * calibrate_result_json builds the report for the caller.
 */
#include "tovi_sdk/execute/calibrate/entry.hpp"

#include <span>

#include <fmt/format.h>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/log/sdk_logger.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sdk/users/layout.hpp"

namespace tovi_sdk::execute::calibrate {

namespace json = tovi_core::codec::json;
using tovi_core::make_err;

namespace {
constexpr std::string_view kEntryTarget = "tovi_sdk::execute::executors::calibrate::entry";

SdkError calibrate_error(std::uint32_t code, std::string message) {
  return execute_error_from_string(kCalibrate, code, std::move(message));
}

// Old parameters that publishing deletes. calibration.hand_model_path is not among them, as it is
// still read there.
constexpr std::array<std::string_view, 5> kLegacyKeys = {
    "calibration.hand_profile", "calibration.hand_model_paths.tovihand", "calibration.hand_model_paths.tovihand2",
    "calibration.hand_model_paths.hand_1", "calibration.hand_model_paths.hand_2"};

json::Value finite_or_null(double v) { return json::Value::from_f64(v); }  // null when not finite
}  // namespace

std::string_view recording_source_name(RecordingSource s) {
  switch (s) {
    case RecordingSource::ToviCli: return "tovi_cli";
    case RecordingSource::ToviStudio: return "tovi_studio";
    case RecordingSource::ToviSdk: break;
  }
  // Reached for ToviSdk and for a value outside the enum. parse_recording_source compares against
  // these same names, so a new source needs a case here and an entry in its list.
  return "tovi_sdk";
}

// The result points into params and is valid only while that entry exists; null means the
// parameter was not given.
const TypedValue* find_param(const std::unordered_map<std::string, TypedValue>& params, std::string_view name) {
  auto it = params.find(std::string(name));
  return it == params.end() ? nullptr : &it->second;
}

SdkResult<RecordingSource> parse_recording_source(const TypedValue* value) {
  // A missing parameter means ToviSdk, but a present one must match exactly: " tovi_cli" with a
  // leading space is refused, as the text is not trimmed. Wrong type and unknown name share code
  // 0x410A.
  if (!value) return RecordingSource::ToviSdk;
  const auto text = device::typed_value_as_string(*value);
  if (!text) {
    return make_err(calibrate_error(0x410A, "Invalid recording_source parameter type; expected tovi_cli, tovi_studio, or tovi_sdk"));
  }
  for (const auto s : {RecordingSource::ToviCli, RecordingSource::ToviStudio, RecordingSource::ToviSdk}) {
    if (*text == recording_source_name(s)) return s;
  }
  const device::CalibrationRecordingError err{
      device::CalibrationRecordingError::Kind::Protocol,
      fmt::format("invalid recording_source {}; expected tovi_cli, tovi_studio, or tovi_sdk",
                  tovi_core::text::debug_str(*text))};
  return make_err(calibrate_error(0x410A, err.to_string()));
}

// The value has no effect beyond a warning, yet a bad one still fails: 0x4107 for a wrong type,
// 0x4106 for an unknown name. Blanks around it are trimmed, so " tovihand2 " is accepted.
SdkResult<void> parse_hand_profile(const TypedValue& value) {
  const auto text = device::typed_value_as_string(value);
  if (!text) {
    return make_err(calibrate_error(0x4107, "Invalid hand_profile parameter type; expected string tovihand or tovihand2"));
  }
  const std::string_view profile = tovi_core::text::trim(*text);
  if (profile != "tovihand" && profile != "tovihand2") {
    return make_err(calibrate_error(0x4106, fmt::format("Invalid hand_profile \"{}\"; expected tovihand or tovihand2", *text)));
  }
  TOVI_LOG_WARN(kEntryTarget,
                "[calibrate] hand_profile=\"{}\" is deprecated and ignored: the profile dimension was removed and "
                "calibration now always produces one hand model per side using the canonical baseline. Remove this "
                "parameter from your call.",
                profile);
  return {};
}

SdkResult<void> refuse_default_sdk_user(const records::registry::UserInfo& user) {
  // An empty user id is refused as well, because results are stored under the user's id.
  if (user.is_default || user.user_id.empty()) {
    return make_err(calibrate_error(
        0x4108,
        "Default SDK user cannot run calibrate. Create a user profile first \u2014 e.g. SdkManager.create_user(\"user1\") "
        "then switch_user() \u2014 and calibrate again; calibration results are stored per user profile"));
  }
  return {};
}

SdkResult<std::vector<const PoseSpec*>> resolve_calibration_poses(const std::vector<std::string>& required) {
  std::vector<const PoseSpec*> rows;
  // Walking the pose table in the outer loop gives the result the table's order, and the break
  // keeps a repeated name from adding a row twice. With a table of A, B, C and required C, A, A
  // the result is A, C. The pointers refer to the table's own entries.
  for (const auto& p : calibration_poses()) {
    for (const auto& r : required) {
      if (p.name == r) {
        rows.push_back(&p);
        break;
      }
    }
  }
  // Unknown names are gathered before failing, so one error reports them all.
  std::vector<std::string> missing;
  for (const auto& r : required) {
    if (!find_calibration_pose(r)) missing.push_back(r);
  }
  if (!missing.empty()) {
    return make_err(calibrate_error(
        0x4101, fmt::format("Calibration library requires poses missing from CALIBRATION_POSES: {}; add them, with "
                            "their constraints, to CALIBRATION_POSES to match the calibration library",
                            tovi_core::text::debug_list(std::span<const std::string>(missing)))));
  }
  return rows;
}

SdkResult<HandSideInfo> parse_hand_side(std::string_view hand_side) {
  // The match is case-sensitive: "Left" ends in error 0x4205 instead of falling back to a side.
  if (hand_side == "left") return HandSideInfo{Handedness::Left, true};
  if (hand_side == "right") return HandSideInfo{Handedness::Right, false};
  return make_err(calibrate_error(0x4205, fmt::format("device returned unknown hand_side \"{}\"; expected \"left\" or "
                                                      "\"right\". Fix the device-side metadata before retrying calibrate.",
                                                      hand_side)));
}

SdkResult<std::filesystem::path> publish_calibrated_hand_model(params::SdkParamStore& store, std::string_view user_id,
                                                               Handedness handedness, std::string_view urdf) {
  const auto side = handedness == Handedness::Left ? users::HandSide::Left : users::HandSide::Right;
  // Gives path and write failures the same code, 0x4207, with the cause kept in the text.
  auto fail = [](const SdkError& e) {
    return make_err(calibrate_error(0x4207, fmt::format("Failed to publish calibrated hand model: {}", e.to_string())));
  };
  auto path = users::user_hand_model_path(user_id, side);
  if (!path) return fail(path.error());
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(urdf.data()), urdf.size());
  // The file is written before the store or the hub is touched, so a failed write leaves both as
  // they were.
  if (auto w = users::write_user_hand_model_urdf(user_id, side, bytes); !w) return fail(w.error());

  const auto configured = store.get_string("calibration.hand_model_path");
  // Custom means a non-empty path that is neither the user's standard model path nor one of the
  // user's hand model files. An unset or empty path is therefore not custom.
  const bool custom = configured && !configured->empty() &&
                      !users::is_standard_user_hand_model_path(user_id, tovi_core::platform::utf8_path(*configured)) &&
                      !users::is_user_hand_model_file(user_id, tovi_core::platform::utf8_path(*configured));
  // With a custom path the stored model content is left alone, so calibration does not replace the
  // user's own choice.
  if (!custom) (void)store.set("hand_model_content", params::ParamValue::text(std::string(urdf)));

  bool removed = false;
  // remove must stand to the left of ||: with removed first, short-circuiting would skip the
  // remaining keys after the first hit.
  for (const auto key : kLegacyKeys) removed = store.remove(key).has_value() || removed;
  if (removed) {
    // Saved only if a legacy key was actually removed. A failed save is just logged, since the
    // model file is already in place.
    if (auto s = store.save_for_user(user_id); s) {
      TOVI_LOG_INFO(kEntryTarget, "[calibrate] removed legacy hand profile params from user params");
    } else {
      TOVI_LOG_WARN(kEntryTarget, "[calibrate] failed to persist legacy IK param cleanup: {}", s.error().to_string());
    }
  }
  // Comes after the write, so whoever reacts to the mark finds the new model on disk.
  subscription_hub::mark_user_hand_urdf_updated(std::string(user_id), static_cast<std::uint8_t>(handedness));
  return std::move(path).value();
}

std::string calibrate_result_json(const std::filesystem::path& urdf_path,
                                  const std::map<std::string, std::size_t>& frames_per_pose,
                                  std::string_view hand_side, const records::registry::UserInfo& user,
                                  const tovi_caliber::CalibrationQuality* quality) {
  json::Value o = json::Value::object();
  o.set("calibrated_urdf", json::Value::string(urdf_path.string()));
  json::Value frames = json::Value::object();
  for (const auto& [name, n] : frames_per_pose) frames.set(name, json::Value::from_u64(n));
  o.set("frames_per_pose", std::move(frames));
  o.set("handedness", json::Value::string(std::string(hand_side)));
  // Counts pose names, not frames: 50 frames of one pose and 48 of another give 2.
  o.set("poses_collected", json::Value::from_u64(frames_per_pose.size()));
  o.set("sdk_user", tovi_core::codec::to_json_value(user));
  // Without quality data these four keys are absent. With it, an RMS value that is not finite
  // becomes null, as JSON has no NaN or infinity.
  if (quality) {
    o.set("hyperext_joints", json::Value::from_u64(quality->hyperext_joints));
    o.set("position_rms_mm", finite_or_null(quality->position_rms_mm));
    o.set("quality_grade", json::Value::string(quality->quality_grade));
    o.set("rotation_rms_deg", finite_or_null(quality->rotation_rms_deg));
  }
  return json::to_string(o);
}

}  // namespace tovi_sdk::execute::calibrate
