#pragma once
// The four built-in robot descriptions, looked up by their built-in name.

#include <array>
#include <optional>
#include <string_view>

namespace tovi_retargeting {

// Names in lookup order: "tovi_hand/left.urdf", "tovi_hand/right.urdf",
// "tovi_hand_2/left.urdf", "tovi_hand_2/right.urdf".
const std::array<std::string_view, 4>& builtin_urdf_names();

// Exact, case-sensitive lookup; none for an unknown name.
std::optional<std::string_view> builtin_urdf(std::string_view name);

}  // namespace tovi_retargeting
