#pragma once
// The second-generation hand's control mode and MIT gains: per-joint mode reads, the whole-hand
// mode with its cache, the batch mode change with its verification, and the coalescing
// background write of MIT gains.
//
//   auto mode = hand_2_get_control_mode(view);                 // one mode, or NotUniform
//   hand_2_set_control_mode(view, std::vector<std::uint8_t>(20, 1));
//   auto gains = validate_mit_params(MitParamsInput{one});     // 20 checked values
//   hand_2_write_mit_params_async(view, *gains, notifier);     // returns at once
//
// Modes: 0 Off, 1 Mit, 2 Position, 3 Velocity, 4 Current, 5 MitV2; 255 no usable mode. A mode
// change waits until 15 ms have passed since the last disable. A background MIT write that fails
// with nobody waiting for it is reported once by the next mode change or MIT write.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovi_core/schemas/generated/mit_param.hpp"
#include "tovi_sdk/devices/tovi_hand_2/joints.hpp"

namespace tovi_sdk::devices::tovi_hand_2 {

using MitParam = tovi_core::schemas::generated::mit_param::MitParam;
inline constexpr const char* kHandResourcesTarget = "tovi_sdk::devices::tovi_hand_2::hand_resources";
inline constexpr std::chrono::milliseconds kModeAfterDisable{15};

/// "Off", "Mit", ...; none for other values.
std::optional<std::string_view> control_mode_name(std::uint8_t mode) noexcept;
/// 255 for an empty list, a first value of 255 or differing values; else the common value.
std::uint8_t uniform_u8(std::span<const std::uint8_t> values) noexcept;

/// The joints that a batch SET reply reports as failed ("ring/S2: SET Offline"), in entry
/// order; DeserializeError "SET {name}: invalid batch reply (...)" for a malformed reply.
SdkResult<std::vector<std::string>> decode_batch_reply(std::string_view name, std::span<const std::uint8_t> payload);

Hand2Result<std::vector<std::uint8_t>> hand_2_read_control_modes(const Hand2View& v);
Hand2Result<std::vector<std::uint8_t>> hand_2_read_known_control_modes(const Hand2View& v);
Hand2Result<std::uint8_t> hand_2_get_control_mode(const Hand2View& v);
void update_control_mode_cache(const Hand2View& v, std::uint8_t mode);
Hand2Result<void> hand_2_set_control_mode(const Hand2View& v, const std::vector<std::uint8_t>& modes);
Hand2Result<void> check_position_contract(const Hand2View& v);

using MitParamsInput = std::variant<MitParam, std::vector<MitParam>>;
Hand2Result<std::vector<MitParam>> validate_mit_params(const MitParamsInput& values);
/// The held lock of the MIT write state while no background write is pending.
Hand2Result<std::unique_lock<std::mutex>> check_no_pending_mit_gains(const Hand2View& v);
Hand2Result<std::vector<std::optional<MitParam>>> hand_2_get_all_mit_params(const Hand2View& v);
using MitNotifier = ToviDevice::MitWriteState::Notifier;
/// Queues the values (replacing values still queued) or starts the background writer. Fails
/// only to report an earlier background failure, and then writes nothing.
Hand2Result<void> hand_2_write_mit_params_async(const Hand2View& v, std::vector<MitParam> values,
                                                MitNotifier notifier = {});

}  // namespace tovi_sdk::devices::tovi_hand_2
