#pragma once
// Small stateless helpers of the second-generation hand's operations: the hand's batch-reply
// and position-mode errors, and lookups in byte lists the device may not have sent.
//
//   return make_err(batch_reply_error("control_mode", "non-joint NID"));
//   // "Deserialization error: SET control_mode: invalid batch reply (non-joint NID)"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_sdk/error.hpp"

namespace tovi_sdk::devices::tovi_hand_2::hand_ops {

/// DeserializeError "SET {path}: invalid batch reply ({detail})".
SdkError batch_reply_error(std::string_view path, std::string_view detail);
/// UnsupportedOperation "{operation}: the connected firmware does not support position mode; upgrade the firmware".
SdkError position_mode_unsupported_error(std::string_view operation);

/// The texts joined with "; ".
std::string join_texts(const std::vector<std::string>& parts);

/// The byte at `index`; none when the list is absent (or, defensively, too short).
std::optional<std::uint8_t> optional_byte_at(const std::optional<std::vector<std::uint8_t>>& list,
                                             std::size_t index) noexcept;
/// Whether the list is present and holds `value`.
bool optional_bytes_contain(const std::optional<std::vector<std::uint8_t>>& list, std::uint8_t value) noexcept;

}  // namespace tovi_sdk::devices::tovi_hand_2::hand_ops
