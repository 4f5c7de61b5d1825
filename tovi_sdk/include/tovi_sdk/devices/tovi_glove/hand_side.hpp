#pragma once
// The glove's handedness, as the glove handlers name it: the user store's HandSide.

#include "tovi_sdk/users/hand_side.hpp"

namespace tovi_sdk::devices::tovi_glove {

using HandSide = users::HandSide;
using users::hand_side_label;

}  // namespace tovi_sdk::devices::tovi_glove
