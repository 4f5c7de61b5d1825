/*
 * Reads the fixed wrist-to-transmitter transform out of a URDF, converting its roll, pitch and yaw
 * to a single-precision quaternion. Unparsable text is an error, whereas a missing joint only logs
 * a warning and yields the default transform, so callers cannot detect that case from the result.
 */
#include <cmath>

#include "tovi_core/log.hpp"
#include "tovi_core/urdf/urdf.hpp"
#include "tovi_sdk/algorithms/hand_ik_solver.hpp"

namespace tovi_sdk::algorithms::hand_ik_solver {

// Equivalent to rotating about fixed x, then y, then z, with the result ordered x, y, z, w. A yaw
// of 90 degrees alone gives about (0, 0, 0.707, 0.707).
std::array<float, 4> quat_from_urdf_rpy(const std::array<double, 3>& rpy) {
  const double sr = std::sin(rpy[0] / 2), cr = std::cos(rpy[0] / 2);
  const double sp = std::sin(rpy[1] / 2), cp = std::cos(rpy[1] / 2);
  const double sy = std::sin(rpy[2] / 2), cy = std::cos(rpy[2] / 2);
  return {static_cast<float>(sr * cp * cy - cr * sp * sy), static_cast<float>(cr * sp * cy + sr * cp * sy),
          static_cast<float>(cr * cp * sy - sr * sp * cy), static_cast<float>(cr * cp * cy + sr * sp * sy)};
}

SdkResult<Transform3f> wrist_to_emf_tx_transform(std::string_view urdf) {
  auto robot = tovi_core::urdf::parse_urdf(urdf);
  if (!robot) return tovi_core::make_err(SdkError::internal(fmt::format("Failed to parse URDF string: {}", robot.error())));
  for (const auto& j : robot->joints) {
    if (j.name != "emf_tx_base_fixed") continue;
    Transform3f t;
    t.rotation = quat_from_urdf_rpy(j.origin.rpy);
    t.translation = {static_cast<float>(j.origin.xyz[0]), static_cast<float>(j.origin.xyz[1]),
                     static_cast<float>(j.origin.xyz[2])};
    return t;
  }
  TOVI_LOG_WARN(kHandIkTarget,
                "hand_ik: URDF missing 'emf_tx_base_fixed' joint, using identity wrist\u2192emf_tx (downstream tf_static "
                "/ tip_poses will be wrong)");
  return Transform3f{};
}

}  // namespace tovi_sdk::algorithms::hand_ik_solver
