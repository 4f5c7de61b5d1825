#pragma once
// Raw texts of the built-in configurations and robot descriptions (compiled in from
// tovi_retargeting/data by tovi_embed_text; NUL-terminated).

#include <string_view>

namespace tovi_retargeting::builtin_data {
std::string_view config_tovi_hand();
std::string_view config_tovi_hand_2();
std::string_view urdf_tovi_hand_left();
std::string_view urdf_tovi_hand_right();
std::string_view urdf_tovi_hand_2_left();
std::string_view urdf_tovi_hand_2_right();
}  // namespace tovi_retargeting::builtin_data
