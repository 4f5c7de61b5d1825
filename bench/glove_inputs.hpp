#pragma once
// The glove benchmarks' inputs: the simulated right glove's script on the built-in right hand
// model, and the EmfPoseArray that emf_poses publishes for its frame n (the script's truth).

#include <string>

#include "tovi_core/schemas/generated/emf_pose_array.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sim/glove_emf.hpp"

namespace glove_bench {

inline tovi_sim::GloveEmfScript right_script() {
  tovi_sim::GloveEmfScript s;
  s.urdf = std::string(tovi_sdk::devices::tovi_glove::hand_model::builtin_hand_urdf(
      tovi_sdk::devices::tovi_glove::HandSide::Right));
  return s;
}

inline tovi_core::schemas::generated::emf_pose_array::EmfPoseArray published(const tovi_sim::GloveEmfScript& s,
                                                                             std::uint64_t n) {
  tovi_core::schemas::generated::emf_pose_array::EmfPoseArray a;
  a.header.seq = static_cast<std::uint32_t>(n);
  const auto t = tovi_sim::glove_emf_truth(s, n);
  for (int f = 0; f < 5; ++f) {
    tovi_core::schemas::generated::emf_pose::EmfPose p;
    for (int k = 0; k < 3; ++k) p.pose.position[k] = static_cast<float>(t.coil_pos[f][k]);
    p.pose.orientation = {static_cast<float>(t.coil_rot[f][0]), static_cast<float>(t.coil_rot[f][1]),
                          static_cast<float>(t.coil_rot[f][2]), static_cast<float>(t.coil_rot[f][3])};
    p.confidence = 1;
    a.poses.push_back(p);
  }
  return a;
}

}  // namespace glove_bench
