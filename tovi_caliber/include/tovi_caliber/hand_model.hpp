// The hand kinematic model built from a URDF description: one serial chain per finger from the
// tree root (transmitter frame) down to the finger's receiver coil.
#pragma once

#include "tovi_caliber/math.hpp"

#include <tovi_core/result.hpp>

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovi_caliber {

enum class JointKind { Fixed, Revolute, Prismatic };

struct ChainJoint {
  JointKind kind = JointKind::Fixed;
  Vec3 axis = Vec3(1, 0, 0);  // unit axis in the joint frame
  RigidTransform origin;      // joint frame in the parent link frame

  ChainJoint() = default;
  ChainJoint(JointKind k, const Vec3& a, const RigidTransform& o);

  // Derived from the fields above when the joint is made, for the per-update walk.
  Mat3 origin_rotation = Mat3::Identity();
  Vec3 origin_translation = Vec3::Zero();
  bool origin_rotates = false;
  bool origin_translates = false;
  int principal_axis = -1;  // 0, 1, 2 when the axis is a unit coordinate axis
};

struct FingerChain {
  std::vector<ChainJoint> joints;
  std::vector<Vec3> joint_positions;  // origin of each joint frame in the root frame
  std::size_t dof = 0;
  std::size_t tip_index = 0;
  std::array<std::size_t, 4> landmarks{};
  // The last joint frame (the receiver coil) in the root frame, kept as a matrix and a position;
  // coil_pose gives it as a RigidTransform.
  Mat3 end_rotation = Mat3::Identity();
  Vec3 end_position = Vec3::Zero();
  std::array<Vec3, 5> dof_positions{};
  std::array<Vec3, 5> dof_axes{};
  std::array<bool, 5> dof_is_prismatic{};

  // The leading fixed joints do not depend on the angles: their composed frame is kept by the
  // first update. Whoever edits `joints` afterwards clears prefix_ready.
  bool prefix_ready = false;
  std::size_t prefix_len = 0;
  Mat3 prefix_rotation = Mat3::Identity();
  Vec3 prefix_position = Vec3::Zero();
};

struct HandChainModel {
  std::array<FingerChain, 5> fingers;
  RigidTransform tx_to_wrist;
  RigidTransform wrist_to_tx;
};

/// Name tables of the hand description, per finger (thumb, index, middle, ring, pinky).
extern const std::array<std::string_view, 5> kCoilJointNames;
extern const std::array<std::string_view, 5> kTipJointNames;
extern const std::array<std::array<std::string_view, 4>, 5> kLandmarkJointNames;

/// Reads a transmitter-rooted hand description from a file (the path must carry an extension).
tovi_core::Result<HandChainModel, std::string> build_hand_model(const std::filesystem::path& urdf_path);

std::size_t finger_dof(const HandChainModel& model, std::size_t f);
void set_finger_angles(HandChainModel& model, std::size_t f, std::span<const double> angles);
RigidTransform coil_pose(const HandChainModel& model, std::size_t f);
/// Rotation (3 x 3, column-major) then position.
std::array<double, 12> coil_pose_matrix(const HandChainModel& model, std::size_t f);
Vec3 tip_position(const HandChainModel& model, std::size_t f);
/// The four landmark frames of finger f at the given angles, in the wrist frame; the chain is unchanged.
std::array<RigidTransform, 4> landmark_poses(const HandChainModel& model, std::size_t f,
                                             std::span<const double> angles);
using Jacobian65 = Eigen::Matrix<double, 6, 5>;
/// Geometric Jacobian of the coil frame origin at the last update (rows linear xyz, angular xyz).
Jacobian65 coil_jacobian(const HandChainModel& model, std::size_t f);
void update_chain(FingerChain& chain, std::span<const double> angles);

}  // namespace tovi_caliber
