// TopoOptimizer: topology build, source targets, objectives and the two-stage solve.

#include "tovi_retargeting/topo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tovi_core/log.hpp"
#include "tovi_retargeting/slsqp.hpp"

namespace tovi_retargeting::topo {

namespace {
constexpr char kLogTarget[] = "tovi_retargeting::topo";
using Eigen::Vector3d;

// Eigen indexes with a signed type; this keeps the conversions from size_t explicit.
Eigen::Index idx(std::size_t i) { return static_cast<Eigen::Index>(i); }

// grad += scale * J_i^T g for robot keypoint i. Only the columns of the joints
// on the keypoint's chain can be non-zero (a pulled-back keypoint's parent
// lies on the same chain), so only those are visited.
void add_jt(const TopoOptimizer& opt, Eigen::VectorXd& grad, const RobotKeypoints& rk, std::size_t i,
            const Vector3d& g, double scale = 1.0) {
  const Jacobian& j = rk.j[i];
  for (std::size_t c : opt.model.link_chains[opt.keypoint_links[i]]) {
    grad[idx(c)] += scale * j.col(idx(c)).dot(g);
  }
}
}  // namespace

// Point 0 is the shared root of the five chains, and each finger adds four consecutive points.
// Finger 2, for example, gives {0, 9, 10, 11, 12}.
std::array<std::array<std::size_t, 5>, 5> finger_chains() {
  std::array<std::array<std::size_t, 5>, 5> c{};
  for (std::size_t f = 0; f < 5; ++f) c[f] = {0, 4 * f + 1, 4 * f + 2, 4 * f + 3, 4 * f + 4};
  return c;
}

// Loosens the thumb when thumb_free is set: its edges leave the direction term, its inner points
// lose their Laplacian weights, and triples for the thumb relation term take their place. When it
// is unset, the inputs come back unchanged with no triples.
ThumbFreeResult apply_thumb_free(std::vector<Edge> edges, KeypointWeights nbr, KeypointWeights res,
                                 const std::array<std::size_t, 5>& chain, bool thumb_free, std::uint64_t skip) {
  ThumbFreeResult r{std::move(edges), nbr, res, {}};
  if (!thumb_free) return r;
  std::vector<Edge> thumb_edges;
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) thumb_edges.emplace_back(chain[i], chain[i + 1]);
  // Edges are compared as ordered pairs, so this matches only edges stored from parent to child,
  // as the builder below creates them.
  std::erase_if(r.edges, [&](const Edge& e) {
    return std::find(thumb_edges.begin(), thumb_edges.end(), e) != thumb_edges.end();
  });
  // Positions 0 and 4 of the chain keep their weights, so the wrist and the thumb tip still take
  // part in the Laplacian term.
  for (std::size_t i = 1; i <= 3; ++i) {
    r.w_lap_nbr[chain[i]] = 0.0;
    r.w_lap_res[chain[i]] = 0.0;
  }
  // A chain of five points has three triples, so larger skips are capped at 3 and give none. A
  // skip of 1 leaves the triples (1, 2, 3) and (2, 3, 4).
  const std::uint64_t drop = std::min<std::uint64_t>(skip, 3);
  for (std::size_t i = static_cast<std::size_t>(drop); i < 3; ++i) {
    r.thumb_triples.push_back({chain[i], chain[i + 1], chain[i + 2]});
  }
  return r;
}

void clear_previous_solution(TopoOptimizer& opt) { opt.previous_solution.reset(); }

// Joints are reordered first because the bounds and the antirev indices taken later depend on the
// final numbering. The model is moved into the optimizer last, after its final read. Any link name
// that cannot be resolved ends the build with an error.
RResult<TopoOptimizer> build_topo_optimizer(HandKinematicModel model, const RetargetSetup& setup) {
  auto ordered = order_joints_by_fingers(model, setup.tip_links);
  if (!ordered) return fail(std::move(ordered).error());
  TopoOptimizer opt;
  {
    auto palm = find_link(model, setup.palm_link);
    if (!palm) return fail(std::move(palm).error());
    opt.keypoint_links[0] = palm.value();
    for (std::size_t f = 0; f < 5; ++f) {
      const std::string* names[4] = {&setup.link2_links[f], &setup.pip_links[f], &setup.dip_links[f],
                                     &setup.tip_links[f]};
      for (std::size_t k = 0; k < 4; ++k) {
        auto l = find_link(model, *names[k]);
        if (!l) return fail(std::move(l).error());
        // Must match the numbering of finger_chains: finger f = 1 with k = 3, its tip, lands on
        // point 8.
        opt.keypoint_links[4 * f + 1 + k] = l.value();
      }
    }
  }
  const auto chains = finger_chains();
  std::vector<Edge> edges;
  for (const auto& c : chains) {
    for (std::size_t i = 0; i + 1 < c.size(); ++i) edges.emplace_back(c[i], c[i + 1]);
  }
  KeypointWeights ones;
  ones.fill(1.0);
  auto tf = apply_thumb_free(std::move(edges), ones, ones, chains[0], setup.topo.thumb_free,
                             setup.topo.thumb_rel_skip_proximal);
  opt.topo_edges = std::move(tf.edges);
  opt.w_lap_nbr = tf.w_lap_nbr;
  opt.w_lap_res = tf.w_lap_res;
  opt.thumb_triples = std::move(tf.thumb_triples);
  // Gives each point except 0 its predecessor on the finger. The thumb's parents are set even when
  // its edges were dropped, since the pull-back needs them.
  for (const auto& c : chains) {
    for (std::size_t i = 0; i + 1 < c.size(); ++i) opt.keypoint_parents[c[i + 1]] = c[i];
  }
  // Two links can share the same nearest actuated joint, in which case its index is listed twice;
  // antirev_term handles such repeats.
  if (setup.topo.lambda_antirev > 0) {
    for (std::size_t f = 0; f < 5; ++f) {
      for (const std::string* name : {&setup.pip_links[f], &setup.dip_links[f]}) {
        auto a = actuated_ancestor(model, *name);
        if (!a) return fail(std::move(a).error());
        opt.antirev_joints.push_back(a.value());
      }
    }
  }
  opt.joint_bounds = model.actuated_limits;
  opt.config = setup.topo;
  opt.n = model.actuated_count();
  opt.model = std::move(model);
  return opt;
}

// ---------------------------------------------------------------- targets

RResult<DirectionEdges> valid_direction_edges(const Keypoints& s, const std::vector<Edge>& edges, double eps) {
  // edges and directions grow together and share one index. Segments no longer than eps are left
  // out, since their direction would be noise or a division by zero. It is an error only if no
  // segment remains.
  DirectionEdges out;
  for (const auto& e : edges) {
    const Vector3d d = s[e.second] - s[e.first];
    const double len = d.norm();
    if (len > eps) {
      out.edges.push_back(e);
      out.directions.push_back(d / len);
    }
  }
  if (out.edges.empty()) return fail(RetargetError::invalid_keypoints("no valid source direction edges"));
  return out;
}

// Builds I - W / r, where closer points weigh more and r is the sum of the row's weights. Rows sum
// to zero, so the Laplacian ignores a shift of the whole hand and compares only relative
// placement.
LaplacianMatrix build_topo_laplacian(const Keypoints& s, double scale, double eps, const KeypointWeights* nbr) {
  constexpr std::size_t n = kKeypointCount;
  LaplacianMatrix w = LaplacianMatrix::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      // The weight belongs to the column: a zero removes point j as a neighbour of the others,
      // while row j itself is still built from its own neighbours.
      const double nu = nbr ? (*nbr)[j] : 1.0;
      w(idx(i), idx(j)) = std::exp(-scale * (s[i] - s[j]).norm()) * nu;
    }
  }
  LaplacianMatrix l;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = w.row(idx(i)).sum();
    for (std::size_t j = 0; j < n; ++j) {
      if (i == j) {
        l(idx(i), idx(j)) = 1.0;
      } else if (r <= eps) {
        l(idx(i), idx(j)) = -1.0 / static_cast<double>(n - 1);
      } else {
        l(idx(i), idx(j)) = -w(idx(i), idx(j)) / r;
      }
    }
  }
  return l;
}

// Prepares what stays constant during one frame's solve. The Laplacian comes from the source
// points alone and is later applied to the robot points as well, so its weights need no gradient.
RResult<TopoTargets> build_topo_targets(const TopoOptimizer& opt, const Keypoints& s) {
  auto de = valid_direction_edges(s, opt.topo_edges, opt.config.edge_eps);
  if (!de) return fail(std::move(de).error());
  TopoTargets t;
  t.valid_edges = std::move(de.value().edges);
  t.directions = std::move(de.value().directions);
  t.laplacian = build_topo_laplacian(s, opt.config.topo_distance_scale, opt.config.edge_eps, &opt.w_lap_nbr);
  PointMatrix sm;
  for (std::size_t i = 0; i < kKeypointCount; ++i) sm.row(idx(i)) = s[i].transpose();
  // The source's own Laplacian coordinates, which the robot points should reproduce.
  t.delta = t.laplacian.lazyProduct(sm);
  t.source = s;
  t.residual_weights = opt.w_lap_res;
  return t;
}

// ---------------------------------------------------------------- objective

void robot_keypoints_at(const TopoOptimizer& opt, const double* x, RobotKeypoints& rk) {
  // Fills positions and Jacobians for the 21 points from a single forward pass. x must hold one
  // value per actuated joint, and rk is overwritten.
  forward_kinematics_into(opt.model, x, rk.state);
  for (std::size_t i = 0; i < kKeypointCount; ++i) {
    const std::size_t link = opt.keypoint_links[i];
    rk.p[i] = rk.state.link_poses[link].translation;
    link_jacobian_from_state(opt.model, rk.state, link, rk.j[i]);
  }
  const double beta = opt.config.robot_keypoint_backoff_m;
  if (!(beta > 0)) return;
  // Pull-back uses the parents' values from before any pull-back.
  const auto p0 = rk.p;
  const auto j0 = rk.j;
  for (std::size_t i = 0; i < kKeypointCount; ++i) {
    if (!opt.keypoint_parents[i]) continue;
    const std::size_t a = *opt.keypoint_parents[i];
    const Vector3d v = p0[i] - p0[a];
    const double t = v.norm();
    // A point that sits on its parent has no direction to be pulled along, so its position and
    // Jacobian stay as they are.
    if (t <= opt.config.edge_eps) continue;
    const Vector3d u = v / t;
    // The point slides by beta towards its parent: with the parent at the origin, a child at
    // (0.04, 0, 0) and beta 0.005 it ends at (0.035, 0, 0).
    rk.p[i] = p0[i] - beta * u;
    const Eigen::Matrix3d proj = Eigen::Matrix3d::Identity() - u * u.transpose();
    // Derivative of the line above. The unit vector changes only through relative motion across
    // the segment, hence the projection and the division by t.
    rk.j[i] = j0[i] - (beta / t) * proj * (j0[i] - j0[a]);
  }
}

// Adds w / 2 times the squared difference between robot and source unit directions for each valid
// edge. Segment length plays no part, so hands of different size can match exactly. Perpendicular
// directions cost w and opposite ones 2w.
double direction_term(const TopoOptimizer& opt, const TopoTargets& t, const RobotKeypoints& rk, double w,
                      Eigen::VectorXd& grad) {
  double value = 0.0;
  for (std::size_t k = 0; k < t.valid_edges.size(); ++k) {
    const auto [a, b] = t.valid_edges[k];
    const Vector3d v = rk.p[b] - rk.p[a];
    const double len = v.norm();
    // A collapsed robot segment adds neither value nor gradient, which avoids dividing by its
    // length.
    if (len <= opt.config.edge_eps) continue;
    const Vector3d u = v / len;
    const Vector3d diff = u - t.directions[k];
    value += (w / 2.0) * diff.squaredNorm();
    // The part of diff along u is removed because stretching a segment does not turn it; dividing
    // by len converts from direction to position.
    const Vector3d g = (diff - diff.dot(u) * u) / len;
    // The edge vector is b minus a, so the two ends receive opposite gradients.
    add_jt(opt, grad, rk, b, g, w);
    add_jt(opt, grad, rk, a, g, -w);
  }
  return value;
}

// Penalizes how far the robot's Laplacian coordinates are from the source's, weighted per row. A
// row weight of 0 silences a point's own residual, though the point can still appear as a
// neighbour in other rows.
double laplacian_term(const TopoOptimizer& opt, const TopoTargets& t, const RobotKeypoints& rk,
                      Eigen::VectorXd& grad) {
  PointMatrix p;
  for (std::size_t i = 0; i < kKeypointCount; ++i) p.row(idx(i)) = rk.p[i].transpose();
  const PointMatrix r = t.laplacian.lazyProduct(p) - t.delta;
  PointMatrix wr = r;
  double sum = 0.0;
  for (std::size_t i = 0; i < kKeypointCount; ++i) {
    const double rho = t.residual_weights ? (*t.residual_weights)[i] : 1.0;
    sum += rho * r.row(idx(i)).squaredNorm();
    wr.row(idx(i)) *= rho;
  }
  const double lambda = opt.config.lambda_lap;
  // The gradient for the point positions is the transposed Laplacian times the weighted residual;
  // add_jt then carries each row over to the joints.
  const PointMatrix g = t.laplacian.transpose().lazyProduct(wr);
  for (std::size_t i = 0; i < kKeypointCount; ++i) add_jt(opt, grad, rk, i, g.row(idx(i)).transpose(), lambda);
  return (lambda / 2.0) * sum;
}

// Pulls the joints towards x_ref, which needs at least opt.n entries, with a quadratic cost. It
// also gives a preference where the point terms leave a joint undetermined.
double smoothness_term(const TopoOptimizer& opt, const double* x, const std::vector<double>& x_ref,
                       Eigen::VectorXd& grad) {
  const double lambda = opt.config.lambda_smooth;
  double sum = 0.0;
  for (std::size_t k = 0; k < opt.n; ++k) {
    const double d = x[k] - x_ref[k];
    sum += d * d;
    grad[idx(k)] += lambda * d;
  }
  return (lambda / 2.0) * sum;
}

// Charges listed joints for going below zero and leaves positive angles free. At x = -0.2 with
// lambda 2 the value is 0.04 and the gradient -0.4, so a descent step raises the angle.
double antirev_term(const TopoOptimizer& opt, const double* x, Eigen::VectorXd& grad) {
  const double lambda = opt.config.lambda_antirev;
  if (opt.antirev_joints.empty() || !(lambda > 0)) return 0.0;
  // The term's own gradient entries are set, not summed: a joint listed twice
  // counts twice in the value and once in the gradient.
  const auto& joints = opt.antirev_joints;
  double value = 0.0;
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const std::size_t k = joints[i];
    const double m = std::max(-x[k], 0.0);
    value += (lambda / 2.0) * m * m;
    // Finding k at position i itself means it has not occurred earlier in the list.
    if (std::find(joints.begin(), joints.begin() + static_cast<std::ptrdiff_t>(i), k) ==
        joints.begin() + static_cast<std::ptrdiff_t>(i)) {
      grad[idx(k)] += -lambda * m;
    }
  }
  return value;
}

// Compares the bend between consecutive thumb segments with the source's bend, using its cosine
// and its signed sine about the source's bend normal. Being relative, it does not care how the
// thumb as a whole is oriented, except through that normal.
double thumb_relation_term(const TopoOptimizer& opt, const TopoTargets& t, const RobotKeypoints& rk,
                           Eigen::VectorXd& grad) {
  const double lt = opt.config.lambda_thumb_rel;
  const double eps = opt.config.edge_eps;
  if (opt.thumb_triples.empty() || !(lt > 0)) return 0.0;
  const double full = opt.config.thumb_rel_full_rad, off = opt.config.thumb_rel_off_rad;
  // Without a valid range, 0 <= full < off, the ramp is skipped and each usable triple gets the
  // full weight.
  const bool ramp = 0 <= full && full < off;
  const double c_full = std::cos(full), c_off = std::cos(off);
  double value = 0.0;
  for (const auto& tr : opt.thumb_triples) {
    const std::size_t i = tr[0], j = tr[1], k = tr[2];
    const Vector3d as = t.source[j] - t.source[i], bs = t.source[k] - t.source[j];
    const double as_n = as.norm(), bs_n = bs.norm();
    if (as_n <= eps || bs_n <= eps) continue;
    const Vector3d ah_s = as / as_n, bh_s = bs / bs_n;
    const Vector3d ns = ah_s.cross(bh_s);
    const double sigma = ns.norm();
    // Nearly straight or fully folded source segments define no bend normal, so the triple is
    // skipped.
    if (sigma <= eps) continue;
    const Vector3d nh = ns / sigma;
    const double cs = ah_s.dot(bh_s);
    double c = lt;
    if (ramp) {
      // A smoothstep over the cosine of the source bend: full weight up to the full angle, none
      // from the off angle on. Halfway, tau = 0.5 gives half of lt. The weight depends on the
      // source alone, so it adds no gradient of its own.
      const double tau = std::clamp((cs - c_off) / (c_full - c_off), 0.0, 1.0);
      c = lt * tau * tau * (3.0 - 2.0 * tau);
      if (c <= 0) continue;
    }
    const Vector3d ar = rk.p[j] - rk.p[i], br = rk.p[k] - rk.p[j];
    const double an = ar.norm(), bn = br.norm();
    if (an <= eps || bn <= eps) continue;
    const Vector3d ah = ar / an, bh = br / bn;
    const double gamma = ah.dot(bh);
    const double r1 = gamma - cs;
    // The sign tells apart bends that the cosine cannot. If the source bends by 30 degrees and the
    // robot by 30 degrees the other way, r1 is 0 but r2 is -0.5 - 0.5 = -1.
    const double r2 = ah.cross(bh).dot(nh) - sigma;
    value += (c / 2.0) * (r1 * r1 + r2 * r2);
    const Vector3d dr1_da = (bh - gamma * ah) / an;
    const Vector3d dr1_db = (ah - gamma * bh) / bn;
    // Uses the triple product rule: the signed sine equals ah dot (bh cross nh) and also bh dot
    // (nh cross ah). The projection drops the part that would only change the segment's length.
    const Vector3d dr2_da = (Eigen::Matrix3d::Identity() - ah * ah.transpose()) * bh.cross(nh) / an;
    const Vector3d dr2_db = (Eigen::Matrix3d::Identity() - bh * bh.transpose()) * nh.cross(ah) / bn;
    const Vector3d ga = r1 * dr1_da + r2 * dr2_da;
    const Vector3d gb = r1 * dr1_db + r2 * dr2_db;
    // The segments are j - i and k - j, so the middle point takes part in both. The three
    // gradients add up to zero, since shifting the points together changes no angle.
    add_jt(opt, grad, rk, i, -ga, c);
    add_jt(opt, grad, rk, j, ga - gb, c);
    add_jt(opt, grad, rk, k, gb, c);
  }
  return value;
}

namespace {

// Shared body of both stages; full adds the Laplacian term and swaps the direction weight from
// lambda_warm to lambda_pose. Points and Jacobians must be refreshed first because the point-based
// terms read them from rk. Terms add into rk.grad, so it is zeroed on each call.
double objective(const TopoOptimizer& opt, const TopoTargets& t, const std::vector<double>& x_ref, const double* x,
                 double* grad_out, RobotKeypoints& rk, bool full) {
  robot_keypoints_at(opt, x, rk);
  Eigen::VectorXd& grad = rk.grad;
  grad.setZero(idx(opt.n));
  double value = 0.0;
  if (full) {
    value += laplacian_term(opt, t, rk, grad);
    value += direction_term(opt, t, rk, opt.config.lambda_pose, grad);
  } else {
    value += direction_term(opt, t, rk, opt.config.lambda_warm, grad);
  }
  value += smoothness_term(opt, x, x_ref, grad);
  value += thumb_relation_term(opt, t, rk, grad);
  value += antirev_term(opt, x, grad);
  // The optimizer passes a null gradient when it needs just the value.
  if (grad_out) std::copy(grad.data(), grad.data() + grad.size(), grad_out);
  return value;
}

// Keeps the low 32 bits, so 4294967346 becomes 50 and values from 2147483648 to 4294967295 turn
// negative.
std::int32_t low32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

}  // namespace

double topo_objective_warm(const TopoOptimizer& opt, const TopoTargets& t, const std::vector<double>& x_ref,
                           const double* x, double* grad, RobotKeypoints& scratch) {
  return objective(opt, t, x_ref, x, grad, scratch, false);
}

double topo_objective_full(const TopoOptimizer& opt, const TopoTargets& t, const std::vector<double>& x_ref,
                           const double* x, double* grad, RobotKeypoints& scratch) {
  return objective(opt, t, x_ref, x, grad, scratch, true);
}

// ---------------------------------------------------------------- solve

RResult<Keypoints> check_source_keypoints(const double* v) {
  // v must point to 63 readable values, ordered x, y, z per point. A NaN or infinity fails at
  // once; a frame whose largest magnitude is at most 1e-8 counts as all zeros.
  double max_abs = 0.0;
  for (std::size_t i = 0; i < 3 * kKeypointCount; ++i) {
    if (!std::isfinite(v[i])) return fail(RetargetError::invalid_keypoints("contains NaN or Inf"));
    max_abs = std::max(max_abs, std::fabs(v[i]));
  }
  if (max_abs <= 1e-8) return fail(RetargetError::invalid_keypoints("all zeros"));
  Keypoints k;
  for (std::size_t i = 0; i < kKeypointCount; ++i) k[i] = Vector3d(v[3 * i], v[3 * i + 1], v[3 * i + 2]);
  return k;
}

void clamp_to_joint_bounds(const TopoOptimizer& opt, std::vector<double>& x) {
  const std::size_t m = std::min(opt.n, x.size());
  for (std::size_t k = 0; k < m && k < opt.joint_bounds.size(); ++k) {
    // NaN is left visible on purpose: the min below would return the upper bound for it and hide
    // the problem as a plausible angle.
    if (std::isnan(x[k])) continue;
    x[k] = std::max(opt.joint_bounds[k].first, std::min(opt.joint_bounds[k].second, x[k]));
  }
}

// Solves one frame in two stages and remembers the result as the start for the next. Errors return
// before previous_solution is written, so a bad frame does not disturb the state.
RResult<std::vector<float>> topo_retarget_solve(TopoOptimizer& opt, const double* values63) {
  auto checked = check_source_keypoints(values63);
  if (!checked) return fail(std::move(checked).error());
  std::vector<double> x0;
  if (opt.previous_solution) {
    x0 = *opt.previous_solution;
  } else {
    x0.reserve(opt.n);
    // Without a previous solution the search starts at the middle of each joint's range: limits of
    // 0 and 1.6 give 0.8.
    for (const auto& [lo, hi] : opt.joint_bounds) x0.push_back((lo + hi) / 2.0);
  }
  // The stored solution was rounded to float and may lie a hair outside its bounds, while the
  // start point handed to the solver must lie within them.
  clamp_to_joint_bounds(opt, x0);
  const std::vector<double> x_ref = opt.previous_solution ? *opt.previous_solution : x0;
  auto targets = build_topo_targets(opt, checked.value());
  if (!targets) return fail(std::move(targets).error());
  const TopoTargets& t = targets.value();

  // The first frame starts far from its solution and has its own evaluation limits, separate from
  // those of later frames.
  const bool warm = opt.previous_solution.has_value();
  const std::int32_t maxeval1 =
      low32(warm ? opt.config.later_frame_stage1_maxeval : opt.config.first_frame_stage1_maxeval);
  const std::int32_t maxeval2 =
      low32(warm ? opt.config.later_frame_stage2_maxeval : opt.config.first_frame_stage2_maxeval);
  // The empty and zero entries switch those tests off, leaving nlopt_ftol_abs and the evaluation
  // limit to end a stage.
  const StopTols tols{{}, 0.0, opt.config.nlopt_ftol_abs, 0.0};

  // One buffer serves both stages, so the evaluations need not allocate their matrices anew.
  RobotKeypoints scratch;
  auto stage = [&](bool full, const std::vector<double>& start, std::int32_t maxeval) {
    ObjectiveFn f = [&](const double* x, double* g) { return objective(opt, t, x_ref, x, g, scratch, full); };
    MinimizeOutcome out = minimize_bounded(f, start, opt.joint_bounds, {}, maxeval, tols);
    // A failed stage logs a warning and hands its start point on, so the solve still yields a
    // pose: at worst the clamped start x0.
    std::vector<double> x = start;
    if (out.success) {
      x = std::move(out.x);
    } else {
      TOVI_LOG_WARN(kLogTarget, "[TopoOptimizer] stage failed: {}", status_name(out.status));
    }
    clamp_to_joint_bounds(opt, x);
    return x;
  };
  // The first stage fits directions without the Laplacian term, and its result is the start for
  // the full objective.
  const std::vector<double> x1 = stage(false, x0, maxeval1);
  const std::vector<double> x2 = stage(true, x1, maxeval2);

  std::vector<float> out(x2.size());
  std::vector<double> prev(x2.size());
  for (std::size_t k = 0; k < x2.size(); ++k) {
    out[k] = static_cast<float>(x2[k]);
    // The stored value is the rounded float widened again, so the next frame starts from exactly
    // the angles returned to the caller.
    prev[k] = static_cast<double>(out[k]);
  }
  opt.previous_solution = std::move(prev);
  return out;
}

}  // namespace tovi_retargeting::topo
