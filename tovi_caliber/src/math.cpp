/*
 * Holds rotation and rigid-transform arithmetic and the number formatting used for messages and
 * output. RigidTransform stores its quaternion as x, y, z, w while Eigen's constructor takes w
 * first, so to_q and rotation_matrix reorder on the way in. Composition, inverse and apply rely on
 * unit quaternions and do not normalise; from_matrix does.
 */
#include "tovi_caliber/math.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace tovi_caliber {

// Equals rot_z(yaw) * rot_y(pitch) * rot_x(roll), so roll acts first, about fixed axes.
Mat3 rpy_to_matrix(double roll, double pitch, double yaw) {
  const double cr = std::cos(roll), sr = std::sin(roll);
  const double cp = std::cos(pitch), sp = std::sin(pitch);
  const double cy = std::cos(yaw), sy = std::sin(yaw);
  Mat3 m;
  m << cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr,  //
      sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr,   //
      -sp, cp * sr, cp * cr;
  return m;
}

Vec3 matrix_to_rpy(const Mat3& m) {
  const double m20 = m(2, 0);
  // Away from pitch +-90 degrees the angles separate. c is the cosine of pitch and positive here,
  // so dividing by it keeps the quadrants of atan2.
  if (std::fabs(m20) < 1.0) {
    const double pitch = -std::asin(m20);
    const double c = std::cos(std::asin(m20));
    const double roll = std::atan2(m(2, 1) / c, m(2, 2) / c);
    const double yaw = std::atan2(m(1, 0) / c, m(0, 0) / c);
    return {roll, pitch, yaw};
  }
  // At pitch 90 degrees only roll - yaw can be recovered, so yaw is set to 0 and roll takes it
  // all: roll 30, yaw 10 comes back as 20, 0. Values past -1 from rounding land here and stay out
  // of asin.
  if (m20 <= -1.0) return {std::atan2(m(0, 1), m(0, 2)), M_PI / 2.0, 0.0};
  // At pitch -90 degrees the sum is what remains: roll 30, yaw 10 comes back as 40, 0.
  return {-std::atan2(m(0, 1), -m(0, 2)), -M_PI / 2.0, 0.0};
}

Mat3 rot_x(double a) {
  const double c = std::cos(a), s = std::sin(a);
  Mat3 m;
  m << 1, 0, 0, 0, c, -s, 0, s, c;
  return m;
}
Mat3 rot_y(double a) {
  const double c = std::cos(a), s = std::sin(a);
  Mat3 m;
  m << c, 0, s, 0, 1, 0, -s, 0, c;
  return m;
}
Mat3 rot_z(double a) {
  const double c = std::cos(a), s = std::sin(a);
  Mat3 m;
  m << c, -s, 0, s, c, 0, 0, 0, 1;
  return m;
}

Mat4 make_h(const Mat3& r, const Vec3& t) {
  Mat4 h = Mat4::Identity();
  h.block<3, 3>(0, 0) = r;
  h.block<3, 1>(0, 3) = t;
  return h;
}
Mat4 make_h(const Vec3& rpy, const Vec3& t) { return make_h(rpy_to_matrix(rpy), t); }

// Takes w first and rescales to unit length, so the input may have any length except zero.
Mat3 quat_wxyz_to_matrix(double w, double x, double y, double z) {
  const double n = std::sqrt(w * w + x * x + y * y + z * z);
  w /= n;
  x /= n;
  y /= n;
  z /= n;
  Mat3 m;
  m << 1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),  //
      2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),   //
      2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y);
  return m;
}

RigidTransform RigidTransform::from_matrix(const Mat3& r, const Vec3& t) {
  Eigen::Quaterniond q(r);
  q.normalize();
  RigidTransform out;
  out.rotation = {q.x(), q.y(), q.z(), q.w()};
  out.translation = {t.x(), t.y(), t.z()};
  return out;
}

Mat3 RigidTransform::rotation_matrix() const {
  return quat_wxyz_to_matrix(rotation[3], rotation[0], rotation[1], rotation[2]);
}

namespace {
Eigen::Quaterniond to_q(const std::array<double, 4>& r) { return {r[3], r[0], r[1], r[2]}; }
}  // namespace

// The result applies b first, then this transform.
RigidTransform RigidTransform::operator*(const RigidTransform& b) const {
  const Eigen::Quaterniond qa = to_q(rotation), qb = to_q(b.rotation);
  const Eigen::Quaterniond q = qa * qb;
  const Vec3 t = qa * b.translation_vec() + translation_vec();
  RigidTransform out;
  out.rotation = {q.x(), q.y(), q.z(), q.w()};
  out.translation = {t.x(), t.y(), t.z()};
  return out;
}

RigidTransform RigidTransform::inverse() const {
  // The conjugate equals the inverse only for a unit quaternion.
  const Eigen::Quaterniond qc = to_q(rotation).conjugate();
  // For a quarter turn about z with translation (1, 0, 0) this gives (0, 1, 0), which the forward
  // transform maps back to the origin.
  const Vec3 t = -(qc * translation_vec());
  RigidTransform out;
  out.rotation = {qc.x(), qc.y(), qc.z(), qc.w()};
  out.translation = {t.x(), t.y(), t.z()};
  return out;
}

Vec3 RigidTransform::apply(const Vec3& p) const { return to_q(rotation) * p + translation_vec(); }

// Casting a double beyond the float range is undefined in C++, so those values become infinity
// explicitly. NaN fails both tests and passes through the cast.
float to_f32(double v) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  if (v > kMax) return std::numeric_limits<float>::infinity();
  if (v < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

namespace numfmt {

namespace {
const char* special(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return nullptr;
}
}  // namespace

std::string display(double v) {
  if (const char* s = special(v)) return s;
  // Fixed notation of the shortest round-trip digits needs under 330 characters even for the
  // largest and smallest doubles, so to_chars does not run out of room.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string fixed(double v, int decimals) {
  if (const char* s = special(v)) return s;
  return fmt::format("{:.{}f}", v, decimals);
}

// Adding 0.0 turns negative zero into positive zero, so it prints without a minus sign.
std::string urdf10(double v) { return fixed(v + 0.0, 10); }

// Rewrites the exponent without a plus sign or leading zeros: 1.00e-03 becomes 1.00e-3 and
// 1.50e+12 becomes 1.50e12. The last digit is kept, so e+00 becomes e0.
std::string exp(double v, int decimals) {
  if (const char* s = special(v)) return s;
  std::string t = fmt::format("{:.{}e}", v, decimals);
  const auto e = t.find('e');
  std::string mant = t.substr(0, e);
  std::string ex = t.substr(e + 1);
  bool neg = false;
  std::size_t i = 0;
  if (i < ex.size() && (ex[i] == '+' || ex[i] == '-')) {
    neg = ex[i] == '-';
    ++i;
  }
  while (i + 1 < ex.size() && ex[i] == '0') ++i;
  return mant + "e" + (neg ? "-" : "") + ex.substr(i);
}

}  // namespace numfmt
}  // namespace tovi_caliber
