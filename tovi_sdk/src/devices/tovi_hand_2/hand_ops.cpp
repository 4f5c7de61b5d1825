/*
 * Builds SDK errors with fixed wording, looks into optional byte lists without failing when the
 * list is absent, and joins several failure texts into one message for the hand's batch
 * operations.
 */
#include "tovi_sdk/devices/tovi_hand_2/hand_ops.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tovi_sdk::devices::tovi_hand_2::hand_ops {

SdkError batch_reply_error(std::string_view path, std::string_view detail) {
  return SdkError::deserialize_error(fmt::format("SET {}: invalid batch reply ({})", path, detail));
}

SdkError position_mode_unsupported_error(std::string_view operation) {
  return SdkError::unsupported(
      fmt::format("{}: the connected firmware does not support position mode; upgrade the firmware", operation));
}

std::optional<std::uint8_t> optional_byte_at(const std::optional<std::vector<std::uint8_t>>& list,
                                             std::size_t index) noexcept {
  // An absent list and an index past its end both give nullopt, so a caller handles them with one
  // fallback.
  if (!list || index >= list->size()) return std::nullopt;
  return (*list)[index];
}

bool optional_bytes_contain(const std::optional<std::vector<std::uint8_t>>& list, std::uint8_t value) noexcept {
  return list && std::find(list->begin(), list->end(), value) != list->end();
}

std::string join_texts(const std::vector<std::string>& parts) {
  std::string out;
  // The separator goes in only once out has text: "a" and "b" give "a; b".
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace tovi_sdk::devices::tovi_hand_2::hand_ops
