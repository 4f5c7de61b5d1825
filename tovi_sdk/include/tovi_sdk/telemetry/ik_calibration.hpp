#pragma once
// The IK-calibration payload: anonymised references to the profile and the calibrated model,
// and per calibration action the gzip (level 1) of its postcard-encoded frames as padded
// standard Base64. The whole payload's compact JSON stays within 905216 bytes.
//
//   auto r = encode_ik_calibration(profile, model_text, actions);
//   if (r) track_ik_calibration(*r, serial); else log(r.error().to_string());

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tovi_core/result.hpp"
#include "tovi_core/schemas/generated/fingertip_poses.hpp"
#include "tovi_sdk/records/telemetry.hpp"

namespace tovi_sdk::telemetry {

using FingertipPoses = tovi_core::schemas::generated::fingertip_poses::FingertipPoses;

inline constexpr std::size_t IK_CALIBRATION_JSON_LIMIT = 905216;

struct IkCalibrationError {
  enum class Kind : std::uint8_t { Postcard, Gzip, ActionSet, TooLarge, BlockingTask };
  Kind kind = Kind::TooLarge;
  std::string detail;
  std::string to_string() const;
};

/// The six action names, sorted.
const std::vector<std::string>& required_ik_actions();

tovi_core::Result<records::telemetry::IkCalibration, IkCalibrationError> encode_ik_calibration(
    std::string_view profile, std::string_view calibration, const std::map<std::string, std::vector<FingertipPoses>>& actions);

/// Whether the payload's compact JSON is at most IK_CALIBRATION_JSON_LIMIT bytes.
bool ik_calibration_within_limit(const records::telemetry::IkCalibration& p);

/// gzip stream at compression level 1.
tovi_core::Result<std::vector<std::uint8_t>, std::string> gzip_level1(std::span<const std::uint8_t> in);
std::string base64_padded(std::span<const std::uint8_t> in);

}  // namespace tovi_sdk::telemetry
