#pragma once
// The glove's IMU-mount calibration helpers: a 3 x 3 mount matrix as a parameter-store value.
//
//   store->set("imu_mount.thumb.r_dh_imu", matrix3_to_param_value(m));

#include <array>

#include "tovi_sdk/params/param_store.hpp"

namespace tovi_sdk::devices::tovi_glove::imu_mount {

using Matrix3 = std::array<std::array<double, 3>, 3>;

/// An array of 9 floats, row by row.
params::ParamValue matrix3_to_param_value(const Matrix3& m);

}  // namespace tovi_sdk::devices::tovi_glove::imu_mount
