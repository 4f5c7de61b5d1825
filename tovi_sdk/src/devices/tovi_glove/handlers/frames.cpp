/*
 * Builds quaternions from roll, pitch and yaw and multiplies them, storing components as x, y, z,
 * w throughout.
 */
#include "tovi_sdk/devices/tovi_glove/handlers/frames.hpp"

#include <cmath>
#include <numbers>

namespace tovi_sdk::devices::tovi_glove::handlers {

// Rotates by roll about x, then pitch about y, then yaw about z, all on fixed axes; a yaw of 90
// degrees gives about (0, 0, 0.707, 0.707).
Quat32 quat_from_rpy(float roll, float pitch, float yaw) {
  const float sr = std::sin(roll / 2), cr = std::cos(roll / 2);
  const float sp = std::sin(pitch / 2), cp = std::cos(pitch / 2);
  const float sy = std::sin(yaw / 2), cy = std::cos(yaw / 2);
  return {sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy,
          cr * cp * cy + sr * sp * sy};
}

Quat32 quat_from_rpy_deg(float roll, float pitch, float yaw) {
  constexpr float k = std::numbers::pi_v<float> / 180.0f;
  return quat_from_rpy(roll * k, pitch * k, yaw * k);
}

// Hamilton product: q is applied first, then p.
Quat32 quat_mul_wxyz(const Quat32& p, const Quat32& q) {
  const auto [px, py, pz, pw] = p;
  const auto [qx, qy, qz, qw] = q;
  return {pw * qx + px * qw + py * qz - pz * qy, pw * qy - px * qz + py * qw + pz * qx,
          pw * qz + px * qy - py * qx + pz * qw, pw * qw - px * qx - py * qy - pz * qz};
}

}  // namespace tovi_sdk::devices::tovi_glove::handlers
