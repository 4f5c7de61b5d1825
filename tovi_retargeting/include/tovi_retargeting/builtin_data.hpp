#pragma once
// Raw texts of the built-in configurations and robot descriptions (compiled in).

namespace tovi_retargeting::builtin_data {
const char* config_tovi_hand();
const char* config_tovi_hand_2();
const char* urdf_tovi_hand_left();
const char* urdf_tovi_hand_right();
const char* urdf_tovi_hand_2_left();
const char* urdf_tovi_hand_2_right();
}  // namespace tovi_retargeting::builtin_data
