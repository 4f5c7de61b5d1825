#pragma once
// The TopoOptimizer: the fixed topology of the keypoint comparison, the
// per-frame source targets, the two objectives and the two-stage solve.

#include <Eigen/Core>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "tovi_retargeting/config.hpp"
#include "tovi_retargeting/error.hpp"
#include "tovi_retargeting/keypoints.hpp"
#include "tovi_retargeting/kinematics.hpp"

namespace tovi_retargeting::topo {

using Edge = std::pair<std::size_t, std::size_t>;
using Triple = std::array<std::size_t, 3>;
using KeypointWeights = std::array<double, kKeypointCount>;
using LaplacianMatrix = Eigen::Matrix<double, kKeypointCount, kKeypointCount>;
using PointMatrix = Eigen::Matrix<double, kKeypointCount, 3>;

struct TopoOptimizer {
  TopoConfig config;
  std::size_t n = 0;
  HandKinematicModel model;
  std::array<std::size_t, kKeypointCount> keypoint_links{};
  std::array<std::optional<std::size_t>, kKeypointCount> keypoint_parents{};
  std::vector<Edge> topo_edges;
  KeypointWeights w_lap_nbr{};
  KeypointWeights w_lap_res{};
  std::vector<Triple> thumb_triples;
  std::vector<std::size_t> antirev_joints;
  std::vector<std::pair<double, double>> joint_bounds;
  std::optional<std::vector<double>> previous_solution;
};

// Keypoint chains of the five fingers, each starting at the wrist.
std::array<std::array<std::size_t, 5>, 5> finger_chains();

RResult<TopoOptimizer> build_topo_optimizer(HandKinematicModel model, const RetargetSetup& setup);

struct ThumbFreeResult {
  std::vector<Edge> edges;
  KeypointWeights w_lap_nbr;
  KeypointWeights w_lap_res;
  std::vector<Triple> thumb_triples;
};
ThumbFreeResult apply_thumb_free(std::vector<Edge> edges, KeypointWeights w_lap_nbr, KeypointWeights w_lap_res,
                                 const std::array<std::size_t, 5>& thumb_chain, bool thumb_free,
                                 std::uint64_t thumb_rel_skip_proximal);
void clear_previous_solution(TopoOptimizer& opt);

// ---- per-frame source targets ----

struct TopoTargets {
  Keypoints source;
  std::vector<Edge> valid_edges;
  std::vector<Eigen::Vector3d> directions;  // one per valid edge
  LaplacianMatrix laplacian;
  PointMatrix delta;
  std::optional<KeypointWeights> residual_weights;
};

struct DirectionEdges {
  std::vector<Edge> edges;
  std::vector<Eigen::Vector3d> directions;
};
RResult<DirectionEdges> valid_direction_edges(const Keypoints& points, const std::vector<Edge>& edges, double eps);
LaplacianMatrix build_topo_laplacian(const Keypoints& points, double scale, double eps,
                                     const KeypointWeights* neighbour_weights);
RResult<TopoTargets> build_topo_targets(const TopoOptimizer& opt, const Keypoints& points);

// ---- objective ----

struct RobotKeypoints {
  std::array<Eigen::Vector3d, kKeypointCount> p;
  std::array<Jacobian, kKeypointCount> j;
  KinematicState state;   // scratch
  Eigen::VectorXd grad;   // scratch of the objectives
};
void robot_keypoints_at(const TopoOptimizer& opt, const double* x, RobotKeypoints& out);

// The cost terms: each returns its value and adds its gradient (length n) to grad.
double direction_term(const TopoOptimizer& opt, const TopoTargets& t, const RobotKeypoints& rk, double w,
                      Eigen::VectorXd& grad);
double laplacian_term(const TopoOptimizer& opt, const TopoTargets& t, const RobotKeypoints& rk,
                      Eigen::VectorXd& grad);
double smoothness_term(const TopoOptimizer& opt, const double* x, const std::vector<double>& x_ref,
                       Eigen::VectorXd& grad);
double antirev_term(const TopoOptimizer& opt, const double* x, Eigen::VectorXd& grad);
double thumb_relation_term(const TopoOptimizer& opt, const TopoTargets& t, const RobotKeypoints& rk,
                           Eigen::VectorXd& grad);

// Value at x; the gradient is written to grad (n entries) when it is not null.
// scratch may be reused between calls.
double topo_objective_warm(const TopoOptimizer& opt, const TopoTargets& t, const std::vector<double>& x_ref,
                           const double* x, double* grad, RobotKeypoints& scratch);
double topo_objective_full(const TopoOptimizer& opt, const TopoTargets& t, const std::vector<double>& x_ref,
                           const double* x, double* grad, RobotKeypoints& scratch);

// ---- solve ----

RResult<Keypoints> check_source_keypoints(const double* values63);
void clamp_to_joint_bounds(const TopoOptimizer& opt, std::vector<double>& x);
// Two-stage solve on 21 prepared keypoints (63 values); n single-precision angles.
RResult<std::vector<float>> topo_retarget_solve(TopoOptimizer& opt, const double* values63);

}  // namespace tovi_retargeting::topo
