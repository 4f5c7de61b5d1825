#pragma once
// The hand's rigid frames and the glove's inverse kinematics over a hand URDF.
//
//   auto t = wrist_to_emf_tx_transform(urdf_text);        // joint emf_tx_base_fixed's origin
//   auto t2 = wrist_to_emf_tx_for_side(store, HandSide::Right);  // of the store's cached model
//
// Transform3f: a rigid transform in 32-bit floats, rotation quaternion (x, y, z, w) then
// translation. A URDF without emf_tx_base_fixed gives the identity after a WARN (each call);
// only a text that does not parse is an error. Log target: "tovi_sdk::algorithms::hand_ik_solver".

#include <array>
#include <string_view>

#include "tovi_sdk/devices/tovi_glove/hand_side.hpp"
#include "tovi_sdk/error.hpp"
#include "tovi_sdk/params/param_store.hpp"

namespace tovi_sdk::algorithms::hand_ik_solver {

inline constexpr std::string_view kHandIkTarget = "tovi_sdk::algorithms::hand_ik_solver";

struct Transform3f {
  std::array<float, 4> rotation{0, 0, 0, 1};  // x, y, z, w
  std::array<float, 3> translation{0, 0, 0};
  friend bool operator==(const Transform3f&, const Transform3f&) = default;
};

/// Rz(yaw)·Ry(pitch)·Rx(roll) as (x, y, z, w), computed in f64 and stored as f32.
std::array<float, 4> quat_from_urdf_rpy(const std::array<double, 3>& rpy);

SdkResult<Transform3f> wrist_to_emf_tx_transform(std::string_view urdf);
SdkResult<Transform3f> wrist_to_emf_tx_for_side(params::SdkParamStore& store, devices::tovi_glove::HandSide side);

}  // namespace tovi_sdk::algorithms::hand_ik_solver
