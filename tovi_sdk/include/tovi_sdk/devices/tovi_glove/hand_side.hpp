#pragma once
// The glove's handedness as the glove handlers and algorithms use it: Left = 0, Right = 1.
// It is the same type the user store uses for its per-side hand model files, and it also
// indexes the two slots of a parameter store's hand-URDF cache.

#include <cstdint>
#include <string_view>

#include "tovi_sdk/users/layout.hpp"

namespace tovi_sdk::devices::tovi_glove {

using HandSide = users::HandSide;
static_assert(static_cast<std::uint8_t>(HandSide::Left) == 0 && static_cast<std::uint8_t>(HandSide::Right) == 1);

/// "Left" / "Right", as log texts name a side.
constexpr std::string_view hand_side_label(HandSide side) { return side == HandSide::Left ? "Left" : "Right"; }

}  // namespace tovi_sdk::devices::tovi_glove
