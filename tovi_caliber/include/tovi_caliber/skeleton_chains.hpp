// The skeleton chain wrapper: skeleton forward kinematics (millimetres, transmitter frame) behind
// the same set-angles / end-pose / Jacobian operations as the URDF hand model.
#pragma once

#include "tovi_caliber/finger_fk.hpp"
#include "tovi_caliber/hand_model.hpp"
#include "tovi_caliber/skeleton.hpp"

#include <array>
#include <optional>
#include <span>

namespace tovi_caliber {

class SkeletonChains {
 public:
  explicit SkeletonChains(const HandModel& model) : model_(model) {}

  void set_angles(std::size_t f, std::span<const double> angles);
  /// Rotation of the coil frame (3 x 3, column-major) then its position.
  std::array<double, 12> end_pose(std::size_t f) const;
  Jacobian65 root_jacobian(std::size_t f) const;

  const HandModel& model() const { return model_; }

 private:
  const FingerFk& slot(std::size_t f, const char* op) const;
  HandModel model_;
  std::array<std::optional<FingerFk>, 5> slots_;
};

}  // namespace tovi_caliber
