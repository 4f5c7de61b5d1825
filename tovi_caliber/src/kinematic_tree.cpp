/*
 * Converts a parsed URDF robot into a flat array of joints linked by parent index, and computes
 * the pose of each joint from a list of joint positions. from_robot adds an extra top joint at
 * index 0 for the root link, resolves parents and stores a parents-first visiting order.
 * update_world_transforms follows that order to fill world_, and world_transform returns nothing
 * until it has run once.
 */
#include "tovi_caliber/kinematic_tree.hpp"

#include <fmt/format.h>

#include <cmath>
#include <unordered_map>

namespace tovi_caliber {

namespace {

RigidTransform origin_transform(const tovi_core::urdf::Origin& o) {
  const auto q = tovi_core::urdf::rpy_to_quaternion(o.rpy);
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  RigidTransform t;
  t.rotation = {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
  t.translation = o.xyz;
  return t;
}

// Continuous joints are handled as revolute ones. Types not listed here become Fixed, so they take
// no entry in the position list.
JointKind classify(tovi_core::urdf::JointType t) {
  switch (t) {
    case tovi_core::urdf::JointType::Revolute:
    case tovi_core::urdf::JointType::Continuous: return JointKind::Revolute;
    case tovi_core::urdf::JointType::Prismatic: return JointKind::Prismatic;
    default: return JointKind::Fixed;
  }
}

// Expects a unit axis, which from_robot ensures for movable joints: the angle-axis rotation needs
// it, and a prismatic q is then the true distance moved.
RigidTransform motion(const TreeJoint& j, double q) {
  if (j.kind == JointKind::Revolute) {
    const Eigen::Quaterniond r(Eigen::AngleAxisd(q, j.axis));
    RigidTransform t;
    t.rotation = {r.x(), r.y(), r.z(), r.w()};
    return t;
  }
  if (j.kind == JointKind::Prismatic) {
    RigidTransform t;
    t.translation = {j.axis.x() * q, j.axis.y() * q, j.axis.z() * q};
    return t;
  }
  return {};
}

}  // namespace

tovi_core::Result<KinematicTree, std::string> KinematicTree::from_robot(const tovi_core::urdf::Robot& robot) {
  auto root = tovi_core::urdf::find_root(robot);
  if (!root.ok()) return tovi_core::make_err(std::move(root).error());
  KinematicTree tree;
  tree.root_link_ = robot.links[root.value()].name;
  TreeJoint top;
  top.name = tree.root_link_ + "_root";
  top.child_link = tree.root_link_;
  // Takes index 0, so the joint at robot.joints[i] ends up at i + 1.
  tree.joints_.push_back(std::move(top));
  std::unordered_map<std::string, std::size_t> by_child;
  by_child[tree.root_link_] = 0;
  for (const auto& j : robot.joints) {
    TreeJoint t;
    t.name = j.name;
    t.kind = classify(j.type);
    t.origin = origin_transform(j.origin);
    t.parent_link = j.parent;
    t.child_link = j.child;
    if (t.kind != JointKind::Fixed) {
      const Vec3 a(j.axis[0], j.axis[1], j.axis[2]);
      const double n = a.norm();
      // Written as !(n > 0.0) so that a NaN length is refused along with zero.
      if (!(n > 0.0) || !std::isfinite(n)) return tovi_core::make_err(fmt::format("joint '{}' has a zero axis", j.name));
      // An axis of (0, 0, 2) is stored as (0, 0, 1).
      t.axis = a / n;
    }
    // The current size is the index this joint is about to get. The line must stay above the push,
    // which moves child_link away.
    by_child[t.child_link] = tree.joints_.size();
    tree.joints_.push_back(std::move(t));
  }
  // A second pass is needed because a joint may be listed before the one that carries its parent
  // link.
  for (std::size_t i = 1; i < tree.joints_.size(); ++i) {
    const auto it = by_child.find(tree.joints_[i].parent_link);
    // find_root guarantees every parent link exists and is reached from the root.
    tree.joints_[i].parent_joint = it == by_child.end() ? 0 : it->second;
  }
  // Parents before children: visit the tree depth first from the top joint.
  std::vector<std::vector<std::size_t>> children(tree.joints_.size());
  for (std::size_t i = 1; i < tree.joints_.size(); ++i) children[tree.joints_[i].parent_joint].push_back(i);
  std::vector<std::size_t> stack{0};
  while (!stack.empty()) {
    const std::size_t j = stack.back();
    stack.pop_back();
    tree.order_.push_back(j);
    // Pushed in reverse so that the stack pops siblings in their listed order: children 1 and 4
    // are pushed as 4, 1 and visited as 1, 4.
    for (auto it = children[j].rbegin(); it != children[j].rend(); ++it) stack.push_back(*it);
  }
  // movable_ follows joint index, not visiting order; this is the layout callers must use for
  // positions.
  for (std::size_t i = 0; i < tree.joints_.size(); ++i) {
    if (tree.joints_[i].kind != JointKind::Fixed) tree.movable_.push_back(i);
  }
  tree.world_.assign(tree.joints_.size(), RigidTransform::identity());
  return tree;
}

tovi_core::Result<KinematicTree, std::string> KinematicTree::from_file(const std::filesystem::path& path) {
  auto robot = tovi_core::urdf::read_urdf_file(path);
  if (!robot.ok()) return tovi_core::make_err(std::move(robot).error());
  return from_robot(robot.value());
}

std::optional<std::size_t> KinematicTree::find_joint(std::string_view name) const {
  // Starts at 1, so the added top joint cannot be found by name.
  for (std::size_t i = 1; i < joints_.size(); ++i) {
    if (joints_[i].name == name) return i;
  }
  return std::nullopt;
}

// Climbs from the joint to index 0, then reverses, so the result runs from the top joint down to
// and including the given one. An index out of range gives an empty chain.
std::vector<std::size_t> KinematicTree::chain_to(std::size_t joint) const {
  std::vector<std::size_t> chain;
  for (std::size_t j = joint; j != TreeJoint::npos && j < joints_.size(); j = joints_[j].parent_joint) {
    chain.push_back(j);
    if (j == 0) break;
  }
  return {chain.rbegin(), chain.rend()};
}

void KinematicTree::update_world_transforms(std::span<const double> positions) {
  std::vector<double> q(joints_.size(), 0.0);
  // Missing positions stay at 0 and surplus ones are ignored, so an empty span gives the zero
  // pose.
  for (std::size_t m = 0; m < movable_.size() && m < positions.size(); ++m) q[movable_[m]] = positions[m];
  for (const std::size_t j : order_) {
    const TreeJoint& tj = joints_[j];
    const RigidTransform parent = j == 0 ? RigidTransform::identity() : world_[tj.parent_joint];
    // The fixed origin offset comes before the motion, so the joint moves about its axis in its
    // own frame. The parent's entry is already current thanks to order_.
    world_[j] = parent * tj.origin * motion(tj, q[j]);
  }
  updated_ = true;
}

std::optional<RigidTransform> KinematicTree::world_transform(std::size_t joint) const {
  if (!updated_ || joint >= world_.size()) return std::nullopt;
  return world_[joint];
}

}  // namespace tovi_caliber
