#pragma once
// The hand_joint_angles task's fusion stage: after every published frame, while a synthesized
// topic of the glove runs, the EMF result is combined with the glove's joint filters and the
// three synthesized messages are left in their maps. Without synthesized consumers no filter
// is touched; the first frame without them tears the fusion set down.

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "tovi_core/schemas/generated/emf_pose_array.hpp"
#include "tovi_sdk/algorithms/emf_imu_fusion.hpp"
#include "tovi_sdk/algorithms/hand_ik_solver.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/kf_shared.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

struct FusionFingerBlend {
  algorithms::emf_imu_fusion::FingerBlend blend;
  std::array<double, 3> base{};
  std::array<double, 3> lengths{};
  bool lengths_known = false;
};

struct FusionSet {
  std::array<SharedJointKf, 5> filters;
  std::array<FusionFingerBlend, 5> blend;
};

struct FilterEpoch {
  bool valid = false;
  std::uint64_t count = 0;
  double unchanged_s = 0.0;
};

/// What the stage keeps in the task between frames, and what it needs of the task.
struct FusionContext {
  std::string serial;
  std::shared_ptr<params::SdkParamStore> store;
  HandSide side = HandSide::Left;
  algorithms::hand_ik_solver::HandIkSolver* solver = nullptr;
  std::optional<std::chrono::steady_clock::time_point>* last_warning = nullptr;

  std::optional<FusionSet> fusion;
  std::array<FilterEpoch, 5> epochs{};
  std::array<algorithms::emf_imu_fusion::EmfGate, 5> gates{};
  std::optional<double> last_stamp;
};

void run_fusion_stage(FusionContext& ctx, const tovi_core::schemas::generated::emf_pose_array::EmfPoseArray& input,
                      const algorithms::hand_ik_solver::HandIkResult& result);
/// Gives every finger of an existing fusion set the chain of the (reloaded) hand model.
void reattach_fusion_chains(FusionContext& ctx, std::string_view urdf_text);

}  // namespace tovi_sdk::devices::tovi_glove::handlers
