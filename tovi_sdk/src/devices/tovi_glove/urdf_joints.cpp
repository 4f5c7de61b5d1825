/*
 * Turns the joints of a parsed URDF robot into checked lookups and rigid transforms, and chains
 * them into the pose at the end of a finger. Callers first build an index by joint name, then use
 * the require functions to confirm joint types and parent links, and chain_pose to multiply the
 * transforms along a finger. Quaternions are stored as x, y, z, w throughout. Problems in the
 * model come back as error text naming the joint or chain concerned.
 */
#include "tovi_sdk/devices/tovi_glove/urdf_joints.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tovi_sdk::devices::tovi_glove::urdf_joints {

using tovi_core::make_err;
using tovi_core::urdf::Joint;
using tovi_core::urdf::JointType;

std::string_view joint_type_name(JointType t) {
  switch (t) {
    case JointType::Revolute: return "revolute";
    case JointType::Continuous: return "continuous";
    case JointType::Prismatic: return "prismatic";
    case JointType::Fixed: return "fixed";
    case JointType::Floating: return "floating";
    case JointType::Planar: return "planar";
  }
  return "fixed";
}

// The index holds pointers into robot.joints, so the robot must outlive it and its joint list must
// not be changed meanwhile. A duplicate name is an error because emplace would otherwise silently
// keep the first joint.
Checked<JointIndex> index_joints(const tovi_core::urdf::Robot& robot) {
  JointIndex index;
  for (const auto& j : robot.joints) {
    if (!index.emplace(j.name, &j).second) return make_err(fmt::format("URDF contains duplicate joint name '{}'", j.name));
  }
  return index;
}

Checked<const Joint*> require_joint(const JointIndex& index, std::string_view name) {
  auto it = index.find(name);
  if (it == index.end()) return make_err(fmt::format("URDF is missing required joint '{}'", name));
  return it->second;
}

Checked<Vec3f> joint_origin_xyz(const Joint& j) {
  const Vec3f v{static_cast<float>(j.origin.xyz[0]), static_cast<float>(j.origin.xyz[1]),
                static_cast<float>(j.origin.xyz[2])};
  // The test runs after narrowing to float, so it covers the values that are actually returned.
  for (float x : v)
    if (!std::isfinite(x)) return make_err(fmt::format("joint '{}' has non-finite origin xyz", j.name));
  return v;
}

Checked<Quatf> joint_origin_rotation(const Joint& j) {
  const float r = static_cast<float>(j.origin.rpy[0]), p = static_cast<float>(j.origin.rpy[1]),
              y = static_cast<float>(j.origin.rpy[2]);
  if (!std::isfinite(r) || !std::isfinite(p) || !std::isfinite(y)) {
    return make_err(fmt::format("joint '{}' has non-finite origin rpy", j.name));
  }
  // Half-angle form of roll about X, then pitch about Y, then yaw about Z, all about fixed axes.
  // For rpy (0, 0, pi/2) only sy and cy differ from 0 and 1, giving about {0, 0, 0.7071, 0.7071}.
  const float sr = std::sin(r / 2), cr = std::cos(r / 2), sp = std::sin(p / 2), cp = std::cos(p / 2),
              sy = std::sin(y / 2), cy = std::cos(y / 2);
  return Quatf{sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy,
               cr * cp * cy + sr * sp * sy};
}

// Hamilton product: the result applies q first and then p, so swapping the arguments gives a
// different rotation.
Quatf quat_mul(const Quatf& p, const Quatf& q) {
  const auto [px, py, pz, pw] = p;
  const auto [qx, qy, qz, qw] = q;
  return {pw * qx + px * qw + py * qz - pz * qy, pw * qy - px * qz + py * qw + pz * qx,
          pw * qz + px * qy - py * qx + pz * qw, pw * qw - px * qx - py * qy - pz * qz};
}

// Expects a unit quaternion; another length would distort the vector. With q = {0, 0, 0.7071,
// 0.7071} and v = (1, 0, 0), ty is about 1.4142 and the result is (0, 1, 0).
Vec3f rotate(const Quatf& q, const Vec3f& v) {
  // v + 2w(u x v) + 2u x (u x v)
  const float ux = q[0], uy = q[1], uz = q[2], w = q[3];
  const float tx = 2 * (uy * v[2] - uz * v[1]), ty = 2 * (uz * v[0] - ux * v[2]), tz = 2 * (ux * v[1] - uy * v[0]);
  return {v[0] + w * tx + (uy * tz - uz * ty), v[1] + w * ty + (uz * tx - ux * tz), v[2] + w * tz + (ux * ty - uy * tx)};
}

// Applies b inside the frame of a. If a turns 90 degrees about Z and moves by (1, 0, 0), and b
// moves by (1, 0, 0), the rotated step is (0, 1, 0) and the total translation is (1, 1, 0).
Transform3f compose(const Transform3f& a, const Transform3f& b) {
  Transform3f t;
  t.rotation = quat_mul(a.rotation, b.rotation);
  const Vec3f r = rotate(a.rotation, b.translation);
  t.translation = {a.translation[0] + r[0], a.translation[1] + r[1], a.translation[2] + r[2]};
  return t;
}

Checked<Transform3f> joint_transform(const Joint& j, float angle) {
  auto t = joint_origin_xyz(j);
  if (!t) return make_err(t.error());
  auto r = joint_origin_rotation(j);
  if (!r) return make_err(r.error());
  Transform3f base{*r, *t};
  // The angle matters only for revolute and continuous joints; the other types return their origin
  // transform unchanged.
  if (j.type != JointType::Revolute && j.type != JointType::Continuous) return base;
  Vec3f u{static_cast<float>(j.axis[0]), static_cast<float>(j.axis[1]), static_cast<float>(j.axis[2])};
  const float n2 = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
  // The axis must be longer than 1e-6, since it is divided by its length below. The negated
  // comparison also rejects a NaN axis, which a plain "less than" test would let through.
  if (!(n2 > 1e-6f * 1e-6f)) return make_err(fmt::format("joint '{}' has a zero-length rotation axis", j.name));
  const float n = std::sqrt(n2), s = std::sin(angle / 2);
  // The joint turns about its axis after the origin transform, so the axis is expressed in the
  // joint's own frame.
  return compose(base, Transform3f{{u[0] / n * s, u[1] / n * s, u[2] / n * s, std::cos(angle / 2)}, {0, 0, 0}});
}

Checked<std::string> joint_child_link(const Joint& j) {
  if (j.child.empty()) return make_err(fmt::format("required joint '{}' has an empty child link", j.name));
  return j.child;
}

Checked<bool> require_fixed_joint(const Joint& j) {
  if (j.type != JointType::Fixed) {
    return make_err(fmt::format("required fixed joint '{}' must be fixed, got {}", j.name, joint_type_name(j.type)));
  }
  return true;
}

Checked<bool> require_parent_wrist(const Joint& j) {
  if (j.parent != "wrist") {
    return make_err(
        fmt::format("required joint '{}' is not connected to expected parent '{}': got '{}'", j.name, "wrist", j.parent));
  }
  return true;
}

Checked<bool> require_parent_link(const Joint& j, std::string_view expected) {
  if (j.parent != expected) {
    return make_err(fmt::format("required joint '{}' is not connected to preceding child '{}': got parent '{}'", j.name,
                                expected, j.parent));
  }
  return true;
}

// Multiplies transforms in the order chain.name, then movable, then fixed. Parent links are not
// consulted, so the lists must already run from parent to child. angles[i] belongs to movable[i],
// in radians, and a count mismatch is refused before any lookup.
Checked<Transform3f> chain_pose(const JointIndex& index, const FingerChain& chain, std::span<const float> angles) {
  if (angles.size() != chain.movable.size()) {
    return make_err(fmt::format("finger chain '{}' requires {} angles, got {}", chain.name, chain.movable.size(),
                                angles.size()));
  }
  auto step = [&](std::string_view name, float angle, Transform3f& acc, bool first) -> Checked<bool> {
    auto j = require_joint(index, name);
    if (!j) return make_err(j.error());
    auto t = joint_transform(**j, angle);
    if (!t) return make_err(t.error());
    // The first joint replaces acc instead of being composed with it, so the starting content of
    // acc never matters.
    acc = first ? *t : compose(acc, *t);
    return true;
  };
  Transform3f acc;
  if (auto r = step(chain.name, 0, acc, true); !r) return make_err(r.error());
  for (std::size_t i = 0; i < chain.movable.size(); ++i) {
    if (auto r = step(chain.movable[i], angles[i], acc, false); !r) return make_err(r.error());
  }
  for (auto f : chain.fixed) {
    if (auto r = step(f, 0, acc, false); !r) return make_err(r.error());
  }
  return acc;
}

Vec3f point_in_frame(const Vec3f& p, const Vec3f& o, const Quatf& q) {
  return rotate(q, Vec3f{p[0] - o[0], p[1] - o[1], p[2] - o[2]});
}

}  // namespace tovi_sdk::devices::tovi_glove::urdf_joints
