#include "tovi_sdk/device/param_value.hpp"

namespace tovi_sdk::device {

std::optional<std::array<double, 9>> read_matrix3_value(const std::optional<params::ParamValue>& value) {
  if (!value) return std::nullopt;
  const auto* arr = value->node().as_array();
  if (!arr || arr->size() != 9) return std::nullopt;
  std::array<double, 9> m{};
  for (std::size_t i = 0; i < 9; ++i) {
    const toml::node& e = *arr->get(i);
    if (const auto* n = e.as_integer()) m[i] = static_cast<double>(n->get());
    else if (const auto* f = e.as_floating_point()) m[i] = f->get();
    else return std::nullopt;
  }
  return m;
}

}  // namespace tovi_sdk::device
