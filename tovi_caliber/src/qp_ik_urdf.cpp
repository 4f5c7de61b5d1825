/*
 * Builds a solver from a URDF file on disk: the config is checked before the model is parsed, and
 * either failure comes back as an error string instead of a solver.
 */
#include "tovi_caliber/qp_ik.hpp"

namespace tovi_caliber {

tovi_core::Result<QpIkSolver, std::string> QpIkSolver::from_urdf(const std::filesystem::path& path,
                                                                const JointLimits& limits, const QpIkConfig& config) {
  if (auto e = validate_qp_config(config)) return tovi_core::make_err(std::move(*e));
  auto model = build_hand_model(path);
  if (!model.ok()) return tovi_core::make_err(std::move(model).error());
  return make(Backend(std::in_place_type<HandChainModel>, std::move(model).value()), limits, config, 1.0, 1.0);
}

}  // namespace tovi_caliber
