#pragma once
// Frame arithmetic of the tf topics, in 32-bit floats; quaternions (x, y, z, w).
//
//   quat_from_rpy(r, p, y) == Rz(y)·Ry(p)·Rx(r);   quat_mul_wxyz(p, q) == p ⊗ q
//   three_floats_param(store, key): a TOML array with exactly three numbers, else none.

#include <array>
#include <optional>
#include <string_view>

#include "tovi_sdk/devices/tovi_glove/hand_side.hpp"
#include "tovi_sdk/params/param_store.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

using Quat32 = std::array<float, 4>;

Quat32 quat_from_rpy(float roll, float pitch, float yaw);
Quat32 quat_from_rpy_deg(float roll, float pitch, float yaw);
Quat32 quat_mul_wxyz(const Quat32& p, const Quat32& q);

/// Integers and floats count (as f32), other elements are skipped; exactly three must remain.
std::optional<std::array<float, 3>> three_floats_param(const params::SdkParamStore& store, std::string_view key);

/// The tf rotation q_off ⊗ q_imu ⊗ q_fix for a palm orientation (x, y, z, w) and a side;
/// `rpy_deg` is the offset parameter when it applies.
Quat32 tf_rotation(const std::array<double, 4>& palm, HandSide side, const std::optional<std::array<float, 3>>& rpy_deg);

}  // namespace tovi_sdk::devices::tovi_glove::handlers
