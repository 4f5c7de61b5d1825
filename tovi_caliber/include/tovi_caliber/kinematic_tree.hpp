// Kinematic-chain facility over a URDF description: the joint tree with world transforms at given
// joint positions, and the serial chain from the root down to any joint. One fixed joint with an
// identity origin stands above the root link, so every chain starts with it.
#pragma once

#include "tovi_caliber/hand_model.hpp"
#include "tovi_caliber/math.hpp"

#include <tovi_core/result.hpp>
#include <tovi_core/urdf/urdf.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovi_caliber {

struct TreeJoint {
  std::string name;
  JointKind kind = JointKind::Fixed;  // revolute and continuous -> Revolute; floating, planar -> Fixed
  Vec3 axis = Vec3(1, 0, 0);          // unit axis in the joint frame
  RigidTransform origin;              // joint frame in the parent link frame
  std::string parent_link, child_link;
  std::size_t parent_joint = npos;    // the joint whose child is this joint's parent link
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

class KinematicTree {
 public:
  static tovi_core::Result<KinematicTree, std::string> from_robot(const tovi_core::urdf::Robot& robot);
  static tovi_core::Result<KinematicTree, std::string> from_file(const std::filesystem::path& path);

  /// Joint 0 is the fixed identity joint above the root link; the others follow in document order.
  const std::vector<TreeJoint>& joints() const { return joints_; }
  const std::string& root_link() const { return root_link_; }
  std::size_t movable_count() const { return movable_.size(); }
  std::optional<std::size_t> find_joint(std::string_view name) const;
  /// Joint indices from the top joint down to `joint`, inclusive.
  std::vector<std::size_t> chain_to(std::size_t joint) const;

  /// Computes every joint's world transform (joint frame after its motion, in the root frame) at the
  /// given positions of the movable joints (in joint order; missing entries count as 0).
  void update_world_transforms(std::span<const double> positions);
  /// The world transform of a joint after the last update, or none before any update.
  std::optional<RigidTransform> world_transform(std::size_t joint) const;

 private:
  std::vector<TreeJoint> joints_;
  std::vector<std::size_t> order_;    // parents before children
  std::vector<std::size_t> movable_;  // joint index of each movable joint
  std::vector<RigidTransform> world_;
  bool updated_ = false;
  std::string root_link_;
};

}  // namespace tovi_caliber
