#pragma once
// The second-generation hand's motion limits: the motion profile and effort limits of the 20
// joints, the position-command low-pass cutoff kept in the motion profile, and the parameter
// read-back log written at connection and after a mode change.
//
//   auto hz = hand_2_get_lpf_cutoff(view);      // one cutoff, or NotUniform (cached value + Warn)
//   hand_2_set_lpf_cutoff(view, 0.0F);          // 0 = firmware default, >= 1000 = bypass
//   log_param_readback(name, view, modes);      // Info lines; never fails
//
// Errors of the cutoff operations name "position_command_low_pass_cutoff_frequency", never the
// "motion_profile" resource that carries it.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tovi_core/schemas/generated/motion_profile.hpp"
#include "tovi_sdk/devices/tovi_hand_2/joints.hpp"

namespace tovi_sdk::devices::tovi_hand_2 {

using MotionProfile = tovi_core::schemas::generated::motion_profile::MotionProfile;
inline constexpr const char* kLpfCutoffName = "position_command_low_pass_cutoff_frequency";

/// The common value when every entry is present and all compare equal (NaN never does).
std::optional<float> uniform_f32(std::span<const std::optional<float>> values) noexcept;

/// 20 entries; a joint that did not answer (NaN speed limit) is absent.
Hand2Result<std::vector<std::optional<MotionProfile>>> get_motion_profile(const Hand2View& v);
/// 20 entries; NaN entries are absent.
Hand2Result<std::vector<std::optional<float>>> get_effort_limit(const Hand2View& v);

Hand2Result<float> hand_2_get_lpf_cutoff(const Hand2View& v);
/// Checks the value and the position contract before any write; a joint offline or with invalid
/// settings fails before anything is written.
Hand2Result<void> hand_2_set_lpf_cutoff(const Hand2View& v, float hz);

/// The modes (when given), and the gains, cutoffs and effort limits the device lists for GET,
/// as Info lines; a failed read is one Warn line.
void log_param_readback(std::string_view device_name, const Hand2View& v,
                        const std::optional<std::vector<std::uint8_t>>& modes);
/// For a device of kind 2: reads the known modes (when listed) and writes the read-back log.
void hand_2_log_control_mode_on_connect(std::string_view device_name, const ToviDevice& dev);

}  // namespace tovi_sdk::devices::tovi_hand_2
