/*
 * Keeps one forward-kinematics result per finger and derives the end pose and the root Jacobian
 * from it, so set_angles has to run for a finger before either is asked for.
 */
#include "tovi_caliber/skeleton_chains.hpp"

#include "tovi_caliber/error.hpp"

#include <fmt/format.h>

namespace tovi_caliber {

namespace {
void check_finger(std::size_t f) {
  if (f >= 5) contract_violation(fmt::format("index out of bounds: the len is 5 but the index is {}", f));
}
}  // namespace

void SkeletonChains::set_angles(std::size_t f, std::span<const double> angles) {
  check_finger(f);
  slots_[f] = finger_fk_tx(model_, f, angles);
}

const FingerFk& SkeletonChains::slot(std::size_t f, const char* op) const {
  check_finger(f);
  if (!slots_[f]) contract_violation(fmt::format("set_angles must be called before {}", op));
  return *slots_[f];
}

std::array<double, 12> SkeletonChains::end_pose(std::size_t f) const {
  // Frame 5 is taken as the finger's end, here and in root_jacobian.
  const FkFrame& fr = slot(f, "end_pose").frames[5];
  std::array<double, 12> out{};
  // The rotation is stored column by column, so rotation(2, 1) lands at index 5; the position
  // follows at 9 to 11.
  for (int col = 0; col < 3; ++col)
    for (int row = 0; row < 3; ++row) out[static_cast<std::size_t>(col * 3 + row)] = fr.rotation(row, col);
  out[9] = fr.position.x();
  out[10] = fr.position.y();
  out[11] = fr.position.z();
  return out;
}

Jacobian65 SkeletonChains::root_jacobian(std::size_t f) const {
  const FingerFk& fk = slot(f, "root_jacobian");
  const Vec3 p_end = fk.frames[5].position;
  Jacobian65 jac = Jacobian65::Zero();
  // Columns at or beyond dof stay zero.
  for (std::size_t k = 0; k < fk.dof && k < 5; ++k) {
    const auto col = static_cast<Eigen::Index>(k);
    // A turn about an axis moves the end point by axis x lever arm; rows 3 to 5 hold the axis
    // itself.
    jac.block<3, 1>(0, col) = fk.dof_axes[k].cross(p_end - fk.dof_positions[k]);
    jac.block<3, 1>(3, col) = fk.dof_axes[k];
  }
  return jac;
}

}  // namespace tovi_caliber
