#include "tovi_sdk/devices/tovi_glove/imu_mount.hpp"

namespace tovi_sdk::devices::tovi_glove::imu_mount {

params::ParamValue matrix3_to_param_value(const Matrix3& m) {
  toml::array a;
  a.reserve(9);
  for (const auto& row : m)
    for (double v : row) a.push_back(v);
  return params::ParamValue(a);
}

}  // namespace tovi_sdk::devices::tovi_glove::imu_mount
