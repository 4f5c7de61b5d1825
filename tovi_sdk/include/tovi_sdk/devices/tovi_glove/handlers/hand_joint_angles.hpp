#pragma once
// The hand_joint_angles task's fusion call point: after every published frame the task hands
// the solved EMF frame here; the IMU/EMF fusion that fills the synthesized maps plugs in at
// this one place.

#include <string>

#include "tovi_core/schemas/generated/emf_pose_array.hpp"
#include "tovi_sdk/algorithms/hand_ik_solver.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

void run_fusion_stage(const std::string& serial, const tovi_core::schemas::generated::emf_pose_array::EmfPoseArray& input,
                      const algorithms::hand_ik_solver::HandIkResult& result);

}  // namespace tovi_sdk::devices::tovi_glove::handlers
