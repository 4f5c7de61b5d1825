#pragma once
// The glove's derived outputs computed from data the caller already has, without a device or
// the hub: joint angles, skeleton and fingertips from one EMF pose array (the live IK and
// message building), and the fused orientation of one raw IMU sample per part.
//
//   auto p = ToviGloveOfflinePipeline::create("SN1", HandSide::Right, std::nullopt);
//   auto angles = p->compute_hand_joint_angles(poses);   // solves once per distinct input
//   auto tips = p->compute_tip_poses(poses);              // built once per solved input
//   auto imu = p->compute_imu_data(ImuPart::Thumb, raw);  // the part's own filter advances
//
// One lock per pipeline, held for each whole call; a failed solve leaves the cache as it was.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovi_sdk/algorithms/hand_ik_solver.hpp"
#include "tovi_sdk/algorithms/imu_fusion.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/hand_stores.hpp"

namespace tovi_sdk::devices::tovi_glove {

using handlers::FingertipPoses;
using handlers::HandJointAngles;
using handlers::HandSkeleton;
using tovi_core::schemas::generated::emf_pose_array::EmfPoseArray;

enum class ImuPart : std::uint8_t { Palm = 0, Thumb = 1, Index = 2, Middle = 3, Ring = 4, Pinky = 5 };

struct OfflineSolveCache {
  std::optional<std::vector<std::uint8_t>> key;
  std::optional<algorithms::hand_ik_solver::HandIkResult> result;
  std::optional<HandSkeleton> skeleton;
  std::optional<FingertipPoses> tip_poses;
  std::uint32_t tip_pose_counter = 0;
  std::uint64_t solves = 0;  // solves run over the pipeline's life
};

class ToviGloveOfflinePipeline {
 public:
  /// Loads the serial's stored parameters, resolves its hand model (the explicit path first)
  /// and builds the solver and the six filters.
  static SdkResult<std::shared_ptr<ToviGloveOfflinePipeline>> create(const std::string& serial, HandSide side,
                                                                     const std::optional<std::string>& urdf_path);
  /// With a store the caller already has.
  static SdkResult<std::shared_ptr<ToviGloveOfflinePipeline>> create_with_store(
      params::SdkParamStore& store, HandSide side, const std::optional<std::string>& urdf_path);

  SdkResult<HandJointAngles> compute_hand_joint_angles(const EmfPoseArray& input);
  SdkResult<HandSkeleton> compute_hand_skeleton(const EmfPoseArray& input);
  SdkResult<FingertipPoses> compute_tip_poses(const EmfPoseArray& input);
  SdkResult<algorithms::imu_fusion::ImuData> compute_imu_data(ImuPart part, const algorithms::imu_fusion::ImuData& raw);
  /// The same filter step giving only the fused orientation: compute_imu_data's result is the
  /// raw sample with this orientation and a zero first orientation covariance.
  SdkResult<algorithms::imu_fusion::Quat> compute_imu_orientation(ImuPart part,
                                                                  const algorithms::imu_fusion::ImuData& raw);

  std::uint8_t handedness() const;
  std::uint8_t urdf_source() const;
  std::string serial() const;
  std::optional<std::string> urdf_path() const;
  std::uint64_t solves() const;

 private:
  ToviGloveOfflinePipeline() = default;
  // The cached result of `input` (solving when it is new), under the lock.
  SdkResult<const algorithms::hand_ik_solver::HandIkResult*> solve_locked(const EmfPoseArray& input);
  std::string wrist() const { return side_ == HandSide::Right ? "r_wrist" : "l_wrist"; }

  mutable std::mutex mu_;
  std::string serial_;
  HandSide side_ = HandSide::Left;
  hand_model::HandUrdfOrigin origin_ = hand_model::HandUrdfOrigin::BuiltIn;
  std::optional<std::string> path_;
  algorithms::hand_ik_solver::HandIkSolverPtr solver_;
  std::vector<algorithms::imu_fusion::ImuComplementaryFilter> filters_;
  OfflineSolveCache cache_;
};

}  // namespace tovi_sdk::devices::tovi_glove
