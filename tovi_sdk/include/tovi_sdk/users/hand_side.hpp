#pragma once
// A hand's side (users::HandSide: Left = 0, Right = 1) as the hand algorithms and the glove
// handlers take it; the user store keeps one hand model file per side, and it indexes the two
// slots of a parameter store's hand-URDF cache.

#include <cstdint>
#include <string_view>

#include "tovi_sdk/users/layout.hpp"

namespace tovi_sdk::users {

static_assert(static_cast<std::uint8_t>(HandSide::Left) == 0 && static_cast<std::uint8_t>(HandSide::Right) == 1);

/// "Left" / "Right", as log texts name a side.
constexpr std::string_view hand_side_label(HandSide side) { return side == HandSide::Left ? "Left" : "Right"; }

}  // namespace tovi_sdk::users
