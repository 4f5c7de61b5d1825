// Small rotation and transform helpers shared by the calibration library.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <string>

namespace tovi_caliber {

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;
using Mat4 = Eigen::Matrix4d;

/// R(roll, pitch, yaw) = Rz(yaw) * Ry(pitch) * Rx(roll), the fixed-axis URDF convention.
Mat3 rpy_to_matrix(double roll, double pitch, double yaw);
inline Mat3 rpy_to_matrix(const Vec3& rpy) { return rpy_to_matrix(rpy.x(), rpy.y(), rpy.z()); }

/// Roll, pitch, yaw of a rotation matrix (inverse of rpy_to_matrix away from the poles).
Vec3 matrix_to_rpy(const Mat3& m);

Mat3 rot_x(double a);
Mat3 rot_y(double a);
Mat3 rot_z(double a);

/// Homogeneous transform with rotation R(rpy) and translation t.
Mat4 make_h(const Vec3& rpy, const Vec3& t);
Mat4 make_h(const Mat3& r, const Vec3& t);

/// Rotation matrix of a (not necessarily unit) quaternion given as w, x, y, z; divided by its norm first.
Mat3 quat_wxyz_to_matrix(double w, double x, double y, double z);

/// A rigid transform: rotation as a unit quaternion (x, y, z, w) and a translation.
struct RigidTransform {
  std::array<double, 4> rotation{0.0, 0.0, 0.0, 1.0};  // x, y, z, w
  std::array<double, 3> translation{0.0, 0.0, 0.0};

  static RigidTransform identity() { return {}; }
  static RigidTransform from_matrix(const Mat3& r, const Vec3& t);
  Mat3 rotation_matrix() const;
  Vec3 translation_vec() const { return {translation[0], translation[1], translation[2]}; }
  RigidTransform operator*(const RigidTransform& b) const;
  RigidTransform inverse() const;
  Vec3 apply(const Vec3& p) const;
};

/// double -> float like a saturating cast: values beyond the float range become +-inf, NaN stays NaN.
float to_f32(double v);

/// Number texts used in messages and URDF texts.
namespace numfmt {
/// Shortest text that reads back to the same value, never in exponent form; "NaN", "inf", "-inf".
std::string display(double v);
/// Fixed-point with `decimals` digits; "NaN", "inf", "-inf" for the special values.
std::string fixed(double v, int decimals);
/// The URDF number format: v + 0.0 (no negative zero) in fixed-point with 10 decimals.
std::string urdf10(double v);
/// Mantissa with `decimals` digits, "e", exponent without '+' and leading zeros (3.10e-5, 0.00e0).
std::string exp(double v, int decimals);
}  // namespace numfmt

}  // namespace tovi_caliber
