#pragma once
// Kinematic model of a robot hand built from a robot description (URDF):
// a checked tree of links and joints, the actuated-joint order, forward
// kinematics and 3 x N position Jacobians.

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tovi_retargeting/error.hpp"

namespace tovi_retargeting {

using Jacobian = Eigen::Matrix<double, 3, Eigen::Dynamic>;

struct KinematicJoint {
  std::string name;
  bool actuated = false;
  Eigen::Vector3d axis = Eigen::Vector3d::UnitX();  // unit, joint frame; actuated joints only
  std::size_t actuated_index = 0;                   // actuated joints only
  std::size_t parent_link = 0;
  std::size_t child_link = 0;
  Eigen::Quaterniond origin_rotation = Eigen::Quaterniond::Identity();
  Eigen::Vector3d origin_translation = Eigen::Vector3d::Zero();
};

struct LinkPose {
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

struct JointFrame {
  Eigen::Vector3d axis = Eigen::Vector3d::Zero();    // world
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();  // world
};

struct KinematicState {
  std::vector<LinkPose> link_poses;     // by link index
  std::vector<JointFrame> joint_frames;  // by actuated index
};

struct HandKinematicModel {
  std::string hand_side;
  std::vector<std::string> link_names;
  std::unordered_map<std::string, std::size_t> link_index;
  std::vector<KinematicJoint> joints;                   // traversal order
  std::vector<std::optional<std::size_t>> link_parent;  // position in joints
  std::vector<std::vector<std::size_t>> link_chains;    // actuated indices, root first
  std::vector<std::string> actuated_names;
  std::vector<std::pair<double, double>> actuated_limits;
  std::size_t root_link = 0;

  std::size_t actuated_count() const { return actuated_names.size(); }
};

RResult<HandKinematicModel> build_hand_model(std::string_view urdf_text, std::string_view hand_side);
RResult<std::size_t> find_link(const HandKinematicModel& model, std::string_view name);
RResult<std::size_t> actuated_ancestor(const HandKinematicModel& model, std::string_view name);
RResult<tovi_core::Unit> order_joints_by_fingers(HandKinematicModel& model, const std::array<std::string, 5>& tip_links);

KinematicState forward_kinematics(const HandKinematicModel& model, const double* q);
// In place: reuses the state's storage (no allocation once sized).
void forward_kinematics_into(const HandKinematicModel& model, const double* q, KinematicState& state);

std::vector<Eigen::Vector3d> link_positions(const HandKinematicModel& model, const std::vector<double>& q,
                                            const std::vector<std::size_t>& links);
std::vector<Jacobian> link_jacobians(const HandKinematicModel& model, const std::vector<double>& q,
                                     const std::vector<std::size_t>& links);
// Jacobian of one link from a computed state, written into j (3 x N, resized as needed).
void link_jacobian_from_state(const HandKinematicModel& model, const KinematicState& state, std::size_t link,
                              Jacobian& j);

// Quaternion of Rz(yaw) * Ry(pitch) * Rx(roll).
Eigen::Quaterniond quaternion_from_rpy(double roll, double pitch, double yaw);

}  // namespace tovi_retargeting
