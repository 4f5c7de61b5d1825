// The calibration parameter vector: 61 global values (transmitter pose and five fingers), then 21
// joint angles per pose. Layout, names, bounds, the free/fixed projection and the bound report.
#pragma once

#include "tovi_caliber/joint_limits.hpp"
#include "tovi_caliber/poses.hpp"
#include "tovi_caliber/qp_ik.hpp"
#include "tovi_caliber/skeleton.hpp"

#include <tovi_core/result.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovi_caliber {

inline constexpr std::size_t NUM_PARAMS = 61;
inline constexpr std::size_t ANGLES_PER_POSE = 21;

/// The global entries held fixed in the fit: meta_pos x and z of all five fingers.
inline constexpr std::array<std::uint64_t, 10> DEFAULT_FIXED_PARAMS{6, 7, 17, 18, 28, 29, 39, 40, 50, 51};

/// First index of pose i's 21 angles.
constexpr std::size_t pose_block_start(std::size_t pose) { return NUM_PARAMS + ANGLES_PER_POSE * pose; }

/// Name of global index 0..60 ("emf_tx_pos.x", "thumb.meta_pos.x", ..., "pinky.emf_rx_rpy.yaw").
std::string param_name(std::size_t index);
/// "mm" or "rad".
std::string_view param_unit(std::size_t index);

/// The 61 global values of a model, in the parameter layout.
std::vector<double> hand_model_to_vec(const HandModel& model);
/// The inverse of hand_model_to_vec; each meta_pos y comes from the template. Exactly 61 values.
HandModel hand_model_from_vec(const HandModel& tmpl, std::span<const double> values);

struct ParamBounds {
  std::vector<double> lower;
  std::vector<double> upper;
};

/// Bounds of the 61 global entries around the template.
tovi_core::Result<ParamBounds, std::string> default_bounds(const HandModel& tmpl);

struct InitialParams {
  std::vector<double> x0;
  ParamBounds bounds;
};

/// The initial vector and its bounds: template globals, IK-initialised angles for poses that carry
/// theta_init (zeros otherwise), joint-limit bounds for the angles, then x0 clamped into the box.
tovi_core::Result<InitialParams, std::string> initial_params(const HandModel& tmpl,
                                                             std::span<const PoseRecord> poses,
                                                             const JointLimits& limits, QpIkSolver& ik,
                                                             std::size_t ik_budget);

class ParameterProjection {
 public:
  ParameterProjection(std::span<const double> x0, std::span<const std::uint64_t> fixed);

  std::vector<double> expand(std::span<const double> reduced) const;
  std::vector<double> reduce(std::span<const double> full) const;

  const std::vector<double>& base() const { return base_; }
  const std::vector<bool>& fixed_mask() const { return fixed_; }
  const std::vector<std::size_t>& free_indices() const { return free_; }
  std::size_t free_count() const { return free_.size(); }
  std::size_t full_count() const { return base_.size(); }

 private:
  std::vector<double> base_;
  std::vector<bool> fixed_;
  std::vector<std::size_t> free_;
};

struct BoundHit {
  std::string name;
  std::string status;  // "fail"
  std::string unit;
  std::string detail;  // "lower [1.000000, 200.000000]"
  double value = 0.0;
  double margin = 0.0;
};

/// Global finger parameters (indices 6..60) within 1e-7 of a bound.
std::vector<BoundHit> bound_hits(std::span<const double> x, std::span<const double> lower,
                                 std::span<const double> upper);

struct ParameterRow {
  std::string name;
  std::string unit;
  double initial = 0.0;
  double calibrated = 0.0;
};

std::vector<ParameterRow> parameter_table(const HandModel& initial, const HandModel& calibrated);

}  // namespace tovi_caliber
