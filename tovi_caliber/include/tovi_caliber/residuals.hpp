// The calibration residual model: weighted residuals of a parameter vector and their sparse
// analytic Jacobian rows.
#pragma once

#include "tovi_caliber/joint_limits.hpp"
#include "tovi_caliber/math.hpp"
#include "tovi_caliber/poses.hpp"
#include "tovi_caliber/skeleton.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovi_caliber {

/// Sigmas of the residual terms; +inf switches a term off.
struct CalibrationWeights {
  static constexpr double kOff = std::numeric_limits<double>::infinity();
  double sigma_emf_pos = 1.0;
  double sigma_emf_rot = 0.17453292519943295;
  double sigma_coplanar = 3.0;
  double sigma_orientation = 0.08726646259971647;
  double sigma_contact = 1.0;
  double sigma_theta_ref = 0.17453292519943295;
  double sigma_tabletop_theta = 0.17453292519943295;
  double sigma_skeleton_ratio = 0.075;
  double sigma_hyperext = 0.08726646259971647;
  double sigma_rx_pos = 2.0;
  double sigma_rx_rot = 0.08726646259971647;
  double sigma_emf_base_ratio = kOff;
  double sigma_emf_base_abs = kOff;
  double sigma_emf_base_lateral = kOff;
  double sigma_emf_base_wrist = kOff;
  double sigma_emf_tx_rpy = kOff;
  double sigma_emf_tx_pos_x = kOff;
  double sigma_emf_tx_pitch = kOff;
  double sigma_mcp_x_zero = kOff;
  bool enable_legacy_skeleton_meta_ratio = true;
};

/// 1/sigma for a finite sigma > 0, else 0.
double sigma_weight(double sigma);
/// The skeleton-ratio weight 1/sqrt(sigma^2 + 1e-12).
double skeleton_ratio_weight(double sigma);

struct SigmaRow {
  std::string_view name;
  std::string_view unit;
  std::string_view description;
  double sigma = 0.0;
};

struct SigmaTable {
  std::vector<SigmaRow> rows;  // 19, in field order
  bool enable_legacy_skeleton_meta_ratio = false;
};

SigmaTable sigma_table(const CalibrationWeights& w);

struct CalibrationProblem {
  HandModel tmpl;
  std::vector<PoseRecord> poses;
  CalibrationWeights weights;
  JointLimits limits;
};

struct JacobianEntry {
  std::uint64_t index = 0;
  double value = 0.0;
};

/// Residual values with one sparse Jacobian row each (when asked for). Row i holds the entries
/// [row_begin(i), row_ends[i]) of `entries`; entries with the same index add up.
struct ResidualSystem {
  std::vector<double> residuals;
  std::vector<JacobianEntry> entries;
  std::vector<std::size_t> row_ends;
  bool with_jacobian = false;

  explicit ResidualSystem(bool with_jac = false);
  std::size_t row_count() const { return row_ends.size(); }
  std::span<const JacobianEntry> row(std::size_t i) const;
  /// Appends one Jacobian entry to the row being built.
  void term(std::uint64_t index, double value) { entries.push_back({index, value}); }
  /// Appends a residual and closes its row (when the system carries rows).
  void finish(double value);
};

// The rotation logarithm is `rotation_log` of qp_ik.hpp.
/// Inverse of the SO(3) left Jacobian at phi.
Mat3 so3_left_jacobian_inverse(const Vec3& phi);

/// The flexion joints tested for hyperextension: thumb 1, 3, 4; long fingers 0, 2, 3.
inline constexpr std::array<std::size_t, 3> kThumbFlexionJoints{1, 3, 4};
inline constexpr std::array<std::size_t, 3> kFingerFlexionJoints{0, 2, 3};

/// Sum of (m / sigma)^2 over the flexion joints below their lower limit.
double hyperextension_cost(std::span<const double> angles21, double sigma, const JointLimits& limits);

/// Every residual of the problem at x (at least 61 + 21 * poses entries).
ResidualSystem evaluate_residuals(std::span<const double> x, const CalibrationProblem& problem, bool with_jacobian);

}  // namespace tovi_caliber
