/*
 * Builds one joint chain per finger plus the wrist pose from a URDF file. The tree is posed once
 * with its joints at zero, then each finger is cut out as the path from the top joint to its coil
 * joint. The wrist pose is read from that same posed tree. Failures come back as an error string,
 * so a caller does not receive a half-filled model.
 */
#include "tovi_caliber/hand_model.hpp"
#include "tovi_caliber/kinematic_tree.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tovi_caliber {

namespace {

RigidTransform normalised(RigidTransform t) {
  // q refers into t.rotation, which stays intact during the divisions because the braced list is
  // built in full before it is assigned.
  const auto& q = t.rotation;
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  t.rotation = {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
  return t;
}

}  // namespace

tovi_core::Result<HandChainModel, std::string> build_hand_model(const std::filesystem::path& urdf_path) {
  auto loaded = KinematicTree::from_file(urdf_path);
  if (!loaded.ok()) {
    return tovi_core::make_err(fmt::format("Failed to load URDF {}: {}", urdf_path.string(), loaded.error()));
  }
  KinematicTree& tree = loaded.value();
  tree.update_world_transforms({});

  HandChainModel model;
  for (std::size_t f = 0; f < 5; ++f) {
    const auto coil = tree.find_joint(kCoilJointNames[f]);
    if (!coil) return tovi_core::make_err(fmt::format("URDF missing joint '{}'", kCoilJointNames[f]));
    const std::vector<std::size_t> path = tree.chain_to(*coil);
    FingerChain chain;
    bool tip_seen = false;
    std::array<bool, 4> landmark_seen{};
    // n counts along this chain, with the tree's top joint at 0, so tip_index and landmarks index
    // chain.joints and not tree.joints().
    for (std::size_t n = 0; n < path.size(); ++n) {
      const TreeJoint& tj = tree.joints()[path[n]];
      chain.joints.push_back({tj.kind, tj.axis, normalised(tj.origin)});
      if (tj.name == kTipJointNames[f]) {
        chain.tip_index = n;
        tip_seen = true;
      }
      for (std::size_t k = 0; k < 4; ++k) {
        if (tj.name == kLandmarkJointNames[f][k]) {
          chain.landmarks[k] = n;
          landmark_seen[k] = true;
        }
      }
      if (tj.kind != JointKind::Fixed) ++chain.dof;
    }
    if (chain.dof > 5) {
      return tovi_core::make_err(fmt::format("finger chain has {} DOF, maximum supported is {}", chain.dof, 5));
    }
    // The tip has to lie on the way to the coil joint; one on another branch is reported as
    // missing too.
    if (!tip_seen) return tovi_core::make_err(fmt::format("URDF missing joint '{}'", kTipJointNames[f]));
    for (std::size_t k = 0; k < 4; ++k) {
      if (!landmark_seen[k]) {
        return tovi_core::make_err(fmt::format("URDF missing landmark joint '{}'", kLandmarkJointNames[f][k]));
      }
    }
    chain.joint_positions.assign(chain.joints.size(), Vec3::Zero());
    // One entry per movable joint; fixed joints take none.
    const std::vector<double> zeros(chain.dof, 0.0);
    update_chain(chain, zeros);
    model.fingers[f] = std::move(chain);
  }

  const auto wrist = tree.find_joint("emf_tx_to_wrist");
  if (!wrist) return tovi_core::make_err(std::string("URDF missing joint 'emf_tx_to_wrist'"));
  // Has a value because update_world_transforms ran above; the pose is the zero pose.
  const auto world = tree.world_transform(*wrist);
  if (!world) return tovi_core::make_err(std::string("wrist world_transform missing after update"));
  model.tx_to_wrist = normalised(*world);
  model.wrist_to_tx = model.tx_to_wrist.inverse();
  return model;
}

}  // namespace tovi_caliber
