#pragma once
// emf_poses_structural's offset: from the receiver-coil reference to the structural origin
// of the glove's spatial calibration, per finger.
//
//   auto rec = structural_records(spatial);      // finger i: the first channel with rx_id i
//   apply_structural(poses, rec, side);          // valid poses 0..4 with a record move

#include <array>
#include <optional>

#include "tovi_core/schemas/generated/emf_pose_array.hpp"
#include "tovi_core/schemas/generated/emf_spatial_calibration_data.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_side.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

using tovi_core::schemas::generated::emf_spatial_calibration_data::EmfSpatialCalibrationData;
using tovi_core::schemas::generated::emf_spatial_runtime::EmfSpatialRuntime;
using StructuralRecords = std::array<std::optional<EmfSpatialRuntime>, 5>;

StructuralRecords structural_records(const EmfSpatialCalibrationData& spatial);
/// S·A·B·(tx_center - C·Rᵀ·S·C·rx_center) for orientation q (x, y, z, w).
std::array<float, 3> structural_offset(const EmfSpatialRuntime& r, const std::array<float, 4>& q, HandSide side);
void apply_structural(tovi_core::schemas::generated::emf_pose_array::EmfPoseArray& poses, const StructuralRecords& rec,
                      HandSide side);

}  // namespace tovi_sdk::devices::tovi_glove::handlers
