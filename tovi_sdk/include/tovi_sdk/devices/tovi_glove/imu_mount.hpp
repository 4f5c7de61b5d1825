#pragma once
// How the glove's IMUs are mounted: 3 x 3 rotations kept as "imu_mount.<finger|palm>.<leaf>"
// parameters (9 numbers, row-major), with a built-in default file per hand side.
//
//   store->set("imu_mount.thumb.r_dh_imu", matrix3_to_param_value(m));
//   auto m = read_imu_mount_param(*store, HandSide::Left, "thumb.r_dh_imu");  // store, then default
//
// A value is usable only as an array of exactly 9 integers or floats; anything else counts as
// no value and is neither reported nor removed. Each lookup logs where the value came from
// (INFO, target kImuMountTarget); none is returned without a line. The default text is parsed
// on every lookup that reaches it.

#include <array>
#include <optional>
#include <string_view>

#include "tovi_sdk/devices/tovi_glove/hand_side.hpp"
#include "tovi_sdk/params/param_store.hpp"

namespace tovi_sdk::devices::tovi_glove::imu_mount {

inline constexpr std::string_view kImuMountTarget = "tovi_sdk::devices::tovi_glove::imu_mount";

using Matrix3 = std::array<std::array<double, 3>, 3>;
using MountValues = std::array<double, 9>;

/// An array of 9 floats, row by row.
params::ParamValue matrix3_to_param_value(const Matrix3& m);
/// The 9 values row by row.
Matrix3 matrix3_from_values(const MountValues& v);

/// The built-in default file of a hand side (CR LF line ends).
std::string_view default_imu_mount_text(HandSide side);

/// `name` without the "imu_mount." prefix, e.g. "thumb.r_dh_imu" or "palm.b_palm_planted".
std::optional<MountValues> read_imu_mount_param(const params::SdkParamStore& store, HandSide side,
                                                std::string_view name);

}  // namespace tovi_sdk::devices::tovi_glove::imu_mount
