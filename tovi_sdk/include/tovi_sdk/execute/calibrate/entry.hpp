#pragma once
// The calibrate procedure's set-up checks, the publishing of the calibrated hand model and its
// summary object. Every failure is ExecuteError {"calibrate", code, message}.
//
//   auto source = parse_recording_source(find_param(ctx.params, "recording_source"));   // 0x410A
//   auto side = parse_hand_side(text);                                                    // 0x4205
//   auto path = publish_calibrated_hand_model(store, user_id, side->handedness, urdf);    // 0x4207

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovi_caliber/calibration.hpp"
#include "tovi_sdk/execute/calibrate/poses.hpp"
#include "tovi_sdk/execute/executor.hpp"
#include "tovi_sdk/params/param_store.hpp"
#include "tovi_sdk/records/registry.hpp"

namespace tovi_sdk::execute::calibrate {

enum class RecordingSource : std::uint8_t { ToviCli = 0, ToviStudio = 1, ToviSdk = 2 };
std::string_view recording_source_name(RecordingSource s);  // "tovi_cli", "tovi_studio", "tovi_sdk"

/// The parameter of that name, or null.
const TypedValue* find_param(const std::unordered_map<std::string, TypedValue>& params, std::string_view name);

/// Absent: tovi_sdk. Exactly one of the three texts (no trimming, case-sensitive), else 0x410A.
SdkResult<RecordingSource> parse_recording_source(const TypedValue* value);
/// Text "tovihand" or "tovihand2" after trimming (0x4106 shows the value as passed); not text: 0x4107.
SdkResult<void> parse_hand_profile(const TypedValue& value);
/// 0x4108 for the default user or a record with an empty id.
SdkResult<void> refuse_default_sdk_user(const records::registry::UserInfo& user);
/// The table's rows whose names are required, in table order; 0x4101 naming any that is missing.
SdkResult<std::vector<const PoseSpec*>> resolve_calibration_poses(const std::vector<std::string>& required);

struct HandSideInfo {
  Handedness handedness = Handedness::Left;
  bool mirror_y = true;
};
/// "left" or "right" exactly; anything else 0x4205.
SdkResult<HandSideInfo> parse_hand_side(std::string_view hand_side);

/// Writes the user's left_hand.urdf / right_hand.urdf, sets hand_model_content unless
/// calibration.hand_model_path names a custom file, drops the legacy hand-profile keys and tells
/// the hub; the path written, or 0x4207.
SdkResult<std::filesystem::path> publish_calibrated_hand_model(params::SdkParamStore& store, std::string_view user_id,
                                                               Handedness handedness, std::string_view urdf);

/// The summary object's compact JSON text, keys in ascending order; the four quality keys only
/// with include_quality.
std::string calibrate_result_json(const std::filesystem::path& urdf_path,
                                  const std::map<std::string, std::size_t>& frames_per_pose,
                                  std::string_view hand_side, const records::registry::UserInfo& user,
                                  const tovi_caliber::CalibrationQuality* quality);

}  // namespace tovi_sdk::execute::calibrate
