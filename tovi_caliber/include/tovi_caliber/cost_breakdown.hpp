// The calibration's weighted cost terms, per pose and term and for the pose-independent terms.
#pragma once

#include "tovi_caliber/evaluation.hpp"
#include "tovi_caliber/joint_limits.hpp"
#include "tovi_caliber/poses.hpp"
#include "tovi_caliber/residuals.hpp"
#include "tovi_caliber/skeleton.hpp"

#include <array>
#include <span>
#include <string>
#include <vector>

namespace tovi_caliber {

struct CostTermRow {
  std::string raw_residual;
  std::string label;
  double weighted = 0.0;
  double share = 0.0;
};

// Errors sit beside their weighted costs and keep the units of FingerEvaluation: millimetres and
// degrees, whereas the model's own rotations are in radians.
struct FingerCostRow {
  std::string finger;
  double pos_err_mm = 0.0;
  double rot_err_deg = 0.0;
  double weighted_pos = 0.0;
  double weighted_rot = 0.0;
  double share = 0.0;
};

struct PoseCostBreakdown {
  std::string pose;
  std::vector<CostTermRow> terms;
  std::vector<FingerCostRow> fingers;
  double total = 0.0;
};

// Carries no share, unlike the per-pose rows, so a fraction has to be worked out from value and a
// chosen total.
struct GlobalCostItem {
  std::string label;
  double value = 0.0;
};

struct CostBreakdown {
  std::vector<PoseCostBreakdown> poses;
  std::vector<GlobalCostItem> globals;
  double grand_total = 0.0;
};

// Cost terms (hyperextension_cost is in residuals.hpp). Angles are one pose's 21.
double coplanar_cost(const HandModel& m, std::span<const double> a, double sigma);
double orientation_cost(const HandModel& m, std::span<const double> a, double sigma);
double mcp_x_zero_cost(const HandModel& m, std::span<const double> a, double sigma);
// Both fingers are plain indices in thumb-to-pinky order, 0 to 4, so a call with them swapped
// still compiles.
double pinch_contact_cost(const HandModel& m, std::span<const double> a, std::size_t finger_a, std::size_t finger_b,
                          double sigma);
// Takes no hand model, so for a given sigma the result depends on the joint angles alone.
double tabletop_theta_cost(std::span<const double> a, double sigma);
// Position and rotation get separate sigmas because the model holds them in different units, mm
// and rad.
double emf_rx_range_cost(const HandModel& m, double sigma_pos, double sigma_rot);
std::array<double, 5> emf_base_distances(const HandModel& m);
double emf_base_abs_cost(const HandModel& m, double sigma);
double emf_base_ratio_cost(const HandModel& m, double sigma);
double emf_base_lateral_cost(const HandModel& m, double sigma);
double emf_base_wrist_cost(const HandModel& m, double sigma);
/// (proximal, middle, distal, metacarpal x, metacarpal z) of finger f.
std::array<double, 5> finger_proportions(const HandModel& m, std::size_t f);
// Both models have the same type, so the compiler cannot catch a swap: the fitted one goes first.
double skeleton_ratio_cost(const HandModel& fitted, const HandModel& initial, double sigma, bool legacy_meta_ratio);

// The spans carry independent lengths; entry i of poses, angles and evaluations describes the same
// pose. Each angles entry is one pose's 21 values, not the full parameter vector: for pose 2 they
// are entries 103 to 123 there (61 + 21 * 2 = 103).
CostBreakdown cost_breakdown(const HandModel& fitted, const HandModel& initial, std::span<const PoseRecord> poses,
                             std::span<const std::vector<double>> angles, const CalibrationWeights& w,
                             const JointLimits& limits, std::span<const PoseEvaluation> evaluations);

}  // namespace tovi_caliber
