// The built-in right-hand robot description (URDF, metres and radians).
#pragma once

#include <string_view>

namespace tovi_caliber {

/// The constant description text: 1,045 lines, no line feed after the last one.
std::string_view builtin_hand_urdf();

}  // namespace tovi_caliber
