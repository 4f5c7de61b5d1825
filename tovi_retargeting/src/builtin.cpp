/*
 * Maps a built-in name to its compiled-in URDF text: builtin_urdf scans the name table in order,
 * and the position of the match picks the function that returns the text.
 */
#include "tovi_retargeting/builtin.hpp"

#include "tovi_retargeting/builtin_data.hpp"

namespace tovi_retargeting {

const std::array<std::string_view, 4>& builtin_urdf_names() {
  static const std::array<std::string_view, 4> names = {"tovi_hand/left.urdf", "tovi_hand/right.urdf",
                                                        "tovi_hand_2/left.urdf", "tovi_hand_2/right.urdf"};
  return names;
}

std::optional<std::string_view> builtin_urdf(std::string_view name) {
  const auto& names = builtin_urdf_names();
  // Entry i must return the text of names[i], so reordering one table means reordering the other.
  std::string_view (*const texts[])() = {builtin_data::urdf_tovi_hand_left, builtin_data::urdf_tovi_hand_right,
                                         builtin_data::urdf_tovi_hand_2_left, builtin_data::urdf_tovi_hand_2_right};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return texts[i]();
  }
  return std::nullopt;
}

}  // namespace tovi_retargeting
