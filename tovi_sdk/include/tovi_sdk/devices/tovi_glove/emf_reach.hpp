#pragma once
// One plane per finger in the EMF transmitter frame with every reachable receiver-coil
// position on its positive side, from the device's hand URDF: the emf_poses task settles
// each solved position's sign with them.
//
//   auto g = build_emf_reach_geometry(store, HandSide::Right);   // never fails
//   if (g.available && !reach_plane_accepts(g.planes[1], p) && reach_plane_accepts(g.planes[1], -p)) flip;
//
// A URDF that cannot be used gives available = false after one WARN (target: the emf_poses
// handler module).

#include <array>
#include <span>
#include <string>
#include <vector>

#include "tovi_sdk/devices/tovi_glove/hand_side.hpp"
#include "tovi_sdk/devices/tovi_glove/urdf_joints.hpp"
#include "tovi_sdk/params/param_store.hpp"

namespace tovi_sdk::devices::tovi_glove::emf_reach {

using urdf_joints::Vec3f;

struct EmfReachPlane {
  Vec3f normal{0, 0, 0};
  float offset = 0;
};

struct EmfReachGeometry {
  bool available = false;
  std::array<EmfReachPlane, 5> planes{};
};

/// The five finger chains (base joint, movable joints, tip and coil), finger order.
const std::array<urdf_joints::FingerChain, 5>& finger_reach_chains();

/// False for a non-finite point; else normal · point + offset >= -0.01.
bool reach_plane_accepts(const EmfReachPlane& plane, const Vec3f& point);

/// The sampled angles (radians) of movable joint `j` of finger `k`.
std::vector<float> reach_joint_candidates(std::size_t k, std::size_t j, HandSide side);

/// The lowest n · point_in_frame(coil) over every combination of candidates; +inf when none
/// was finite; the first chain_pose error otherwise. `evaluations` counts the combinations
/// (one chain pose each).
urdf_joints::Checked<float> min_reach_projection(const urdf_joints::JointIndex& index,
                                                 const urdf_joints::FingerChain& chain,
                                                 std::span<const std::vector<float>> candidates, const Vec3f& normal,
                                                 const Vec3f& o, const urdf_joints::Quatf& q_inv,
                                                 std::size_t* evaluations = nullptr);

/// The planes of a URDF text, or the error text that makes it unusable.
urdf_joints::Checked<EmfReachGeometry> reach_geometry_from_urdf(std::string_view urdf, HandSide side,
                                                               std::size_t* evaluations = nullptr);

/// reach_geometry_from_urdf of the side's default hand model; on error the WARN and
/// available = false.
EmfReachGeometry build_emf_reach_geometry(params::SdkParamStore& store, HandSide side);

}  // namespace tovi_sdk::devices::tovi_glove::emf_reach
