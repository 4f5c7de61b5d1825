#pragma once
// Validating queries over the joints of a parsed hand URDF, and poses along its chains.
//
//   auto index = index_joints(robot);                 // error on a duplicate joint name
//   auto j = require_joint(*index, "emf_tx_base_fixed");
//   auto t = chain_pose(*index, chain, angles);       // base joint's parent -> last link
//
// Every query gives its value or an error text naming the joint. Rigid transforms are in
// 32-bit floats; compose(a, b) is a followed by b in the child direction.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_core/result.hpp"
#include "tovi_core/urdf/urdf.hpp"
#include "tovi_sdk/algorithms/hand_ik_solver.hpp"

namespace tovi_sdk::devices::tovi_glove::urdf_joints {

using algorithms::hand_ik_solver::Transform3f;
using Vec3f = std::array<float, 3>;
using Quatf = std::array<float, 4>;  // x, y, z, w
using JointIndex = std::map<std::string, const tovi_core::urdf::Joint*, std::less<>>;
template <class T>
using Checked = tovi_core::Result<T, std::string>;

struct FingerChain {
  std::string_view name;  // also the base joint
  std::vector<std::string_view> movable;
  std::vector<std::string_view> fixed;
};

/// The joints by name; "URDF contains duplicate joint name '{}'" on a repeated name.
Checked<JointIndex> index_joints(const tovi_core::urdf::Robot& robot);

Checked<const tovi_core::urdf::Joint*> require_joint(const JointIndex& index, std::string_view name);
Checked<Vec3f> joint_origin_xyz(const tovi_core::urdf::Joint& j);
Checked<Quatf> joint_origin_rotation(const tovi_core::urdf::Joint& j);
Checked<Transform3f> joint_transform(const tovi_core::urdf::Joint& j, float angle);
Checked<std::string> joint_child_link(const tovi_core::urdf::Joint& j);
Checked<bool> require_fixed_joint(const tovi_core::urdf::Joint& j);
Checked<bool> require_parent_wrist(const tovi_core::urdf::Joint& j);
Checked<bool> require_parent_link(const tovi_core::urdf::Joint& j, std::string_view expected);
Checked<Transform3f> chain_pose(const JointIndex& index, const FingerChain& chain, std::span<const float> angles);

/// q applied to (p - o).
Vec3f point_in_frame(const Vec3f& p, const Vec3f& o, const Quatf& q);
Transform3f compose(const Transform3f& a, const Transform3f& b);
Quatf quat_mul(const Quatf& p, const Quatf& q);
Vec3f rotate(const Quatf& q, const Vec3f& v);

/// The type as a URDF writes it ("revolute", ...).
std::string_view joint_type_name(tovi_core::urdf::JointType t);

}  // namespace tovi_sdk::devices::tovi_glove::urdf_joints
