/*
 * Finds the joint angles that bring a finger's coil to a target pose by repeated linearised
 * least-squares steps inside box bounds. solve_core gathers the state and limits of one finger,
 * and run_solve iterates through one of two kinematics adapters, which must be given angles with
 * set before their pose or Jacobian is read. The solver keeps current, previous and rest angles
 * for each finger. A solve starts from the current angles and replaces them, so results depend on
 * earlier calls until the finger is reset.
 */
#include "tovi_caliber/qp_ik.hpp"

#include "tovi_caliber/box_qp.hpp"
#include "tovi_caliber/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovi_caliber {

QpIkConfig default_qp_config() { return QpIkConfig{}; }

// Returns the message of the first failed rule, or nothing when all hold. from_skeleton_chains
// runs it before building, whereas make takes the config as given.
std::optional<std::string> validate_qp_config(const QpIkConfig& c) {
  const auto msg = [](const char* what, double v) {
    return fmt::format("QpIkConfig: {} (got {})", what, numfmt::display(v));
  };
  // The tests are written as a negated comparison so that NaN, for which every comparison is
  // false, is refused as well.
  if (!(c.position_cost >= 0)) return msg("position_cost must be >= 0", c.position_cost);
  if (!(c.orientation_cost >= 0)) return msg("orientation_cost must be >= 0", c.orientation_cost);
  if (!(c.gain > 0 && c.gain <= 1)) return msg("gain must be in (0, 1]", c.gain);
  if (!(c.dt > 0)) return msg("dt must be > 0", c.dt);
  if (!(c.v_max >= 0)) return msg("v_max must be >= 0", c.v_max);
  if (!(c.lm_damping >= 0)) return msg("lm_damping must be >= 0", c.lm_damping);
  if (!(c.global_damping >= 0)) return msg("global_damping must be >= 0", c.global_damping);
  if (!(c.rest_pose_weight >= 0)) return msg("rest_pose_weight must be >= 0", c.rest_pose_weight);
  if (!(c.rest_pose_weight_thumb_scale >= 0)) {
    return msg("rest_pose_weight_thumb_scale must be >= 0", c.rest_pose_weight_thumb_scale);
  }
  if (!(c.temporal_smooth_weight >= 0)) return msg("temporal_smooth_weight must be >= 0", c.temporal_smooth_weight);
  if (!(c.config_limit_gain >= 0 && c.config_limit_gain <= 1)) {
    return msg("config_limit_gain must be in [0, 1]", c.config_limit_gain);
  }
  return std::nullopt;
}

// Returns the rotation axis scaled by the angle, with the angle between 0 and pi.
Vec3 rotation_log(const Mat3& m) {
  // Rounding can push the cosine just past 1 or -1, where acos would return NaN.
  const double cos_a = std::clamp((m.trace() - 1.0) / 2.0, -1.0, 1.0);
  const double angle = std::acos(cos_a);
  // The general formula would divide by a sine that goes to zero here.
  if (std::fabs(angle) < 1e-10) return Vec3::Zero();
  if (angle > M_PI - 1e-6) {
    const Mat3 mi = m + Mat3::Identity();
    Eigen::Index best = 0;
    double best_norm = mi.col(0).norm();
    for (Eigen::Index c = 1; c < 3; ++c) {
      const double n = mi.col(c).norm();
      if (n > best_norm) {
        best_norm = n;
        best = c;
      }
    }
    // Reached only when m is no rotation, such as -I, where all three columns are zero.
    if (best_norm < 1e-12) return Vec3::Zero();
    return mi.col(best) / best_norm * angle;
  }
  // The differences equal 2 * sin(angle) times the axis. A quarter turn about z gives (0, 0, 2),
  // which scales to (0, 0, pi / 2).
  return angle / (2.0 * std::sin(angle)) * Vec3(m(2, 1) - m(1, 2), m(0, 2) - m(2, 0), m(1, 0) - m(0, 1));
}

namespace {

// Most joints a finger may have. The fixed arrays below have this size, and solve_core rejects a
// finger that exceeds it.
constexpr std::size_t kN = 5;

struct RotErr {
  Vec3 omega_e = Vec3::Zero();
  double theta = 0.0;
};

// Gives the logarithm of the transposed error, the point at which log_jacobian is evaluated. It is
// normally just -omega. Near pi, rotation_log takes its sign from a matrix column, so the
// transpose need not give the negated vector and is computed directly.
RotErr rotation_error(const Mat3& e, const Vec3& omega) {
  const double n = omega.norm();
  if (n == 0.0) return {};
  if (n > M_PI - 1e-6) {
    const Vec3 w = rotation_log(e.transpose());
    return {w, w.norm()};
  }
  return {-omega, n};
}

// Builds the matrix whose product with v is the cross product of u and v.
Mat3 cross_matrix(const Vec3& u) {
  Mat3 m;
  m << 0, -u.z(), u.y(), u.z(), 0, -u.x(), -u.y(), u.x(), 0;
  return m;
}

// Inverse right Jacobian of the rotation logarithm: it maps a small turn in the coil's own frame
// to the change of w. Dividing by 1 - cos keeps the form finite at a half turn, where alpha
// becomes 0 and beta 1 / pi^2.
Mat3 log_jacobian(const Vec3& w, double theta) {
  const Mat3 wx = cross_matrix(w);
  if (theta >= 1e-8) {
    const double s = std::sin(theta), c = std::cos(theta);
    const double alpha = theta * s / (2.0 * (1.0 - c));
    const double beta = 1.0 / (theta * theta) - s / (2.0 * theta * (1.0 - c));
    return alpha * Mat3::Identity() + beta * (w * w.transpose()) + 0.5 * wx;
  }
  // Series for small angles, since both denominators above go to zero there.
  return Mat3::Identity() + 0.5 * wx + (wx * wx) / 12.0;
}

// The rotation is stored column by column, followed by the position: a[5] is row 2 of column 1.
void pose_from_12(const std::array<double, 12>& a, Mat3& r, Vec3& p) {
  for (int col = 0; col < 3; ++col)
    for (int row = 0; row < 3; ++row) r(row, col) = a[static_cast<std::size_t>(col * 3 + row)];
  p = Vec3(a[9], a[10], a[11]);
}

}  // namespace

QpIkSolver::QpIkSolver(Backend model, const JointLimits& limits, const QpIkConfig& config, double l2m, double m2l)
    : model_(std::move(model)), limits_(limits), config_(config), length_to_metres_(l2m), metres_to_length_(m2l) {
  // Rest angles must be ready before reset_all_fingers, which copies them into the current and
  // previous angles.
  for (std::size_t f = 0; f < 5; ++f) {
    const std::size_t n = finger_dof(f);
    angles_[f].assign(n, 0.0);
    previous_angles_[f] = angles_[f];
    rest_angles_[f] = rest_angles_for(f, limits_, n);
  }
  reset_all_fingers();
}

tovi_core::Result<QpIkSolver, std::string> QpIkSolver::make(Backend model, const JointLimits& limits,
                                                            const QpIkConfig& config, double l2m, double m2l) {
  return QpIkSolver(std::move(model), limits, config, l2m, m2l);
}

tovi_core::Result<QpIkSolver, std::string> QpIkSolver::from_skeleton_chains(const HandModel& skeleton,
                                                                           const JointLimits& limits,
                                                                           const QpIkConfig& config) {
  if (auto e = validate_qp_config(config)) return tovi_core::make_err(std::move(*e));
  // The factors turn the skeleton's millimetres into metres and back.
  return make(Backend(std::in_place_type<SkeletonChains>, skeleton), limits, config, 0.001, 1000.0);
}

// Besides giving the joint count, it rejects a finger index above 4; the state accessors call it
// for that check alone.
std::size_t QpIkSolver::finger_dof(std::size_t f) const {
  if (f >= 5) contract_violation(fmt::format("finger index {} out of range 0..4", f));
  if (const auto* h = std::get_if<HandChainModel>(&model_)) return tovi_caliber::finger_dof(*h, f);
  return f == 0 ? 5 : 4;
}

// A joint without an entry in the limits may move half a turn either way.
JointLimit QpIkSolver::limit_of(std::size_t f, std::size_t k) const {
  if (f < limits_.size() && k < limits_[f].size()) return limits_[f][k];
  return {-M_PI, M_PI};
}

std::vector<double> QpIkSolver::rest_angles_for(std::size_t f, const JointLimits& limits, std::size_t n) {
  static constexpr double kThumb[5] = {0.0, 0.26, 0.0, 0.35, 0.17};
  static constexpr double kLong[4] = {0.26, 0.0, 0.35, 0.17};
  std::vector<double> out(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    double b = f == 0 ? (k < 5 ? kThumb[k] : 0.0) : (k < 4 ? kLong[k] : 0.0);
    if (f < limits.size() && k < limits[f].size()) {
      const double lo = limits[f][k].lower, hi = limits[f][k].upper;
      // Mirrors the rest angle for a joint that bends in the negative direction. With b = 0.26 and
      // limits [-1.5, 0.1] the middle is -0.7 and -0.26 is allowed, so b becomes -0.26; clamping
      // alone would give 0.1.
      if (std::fabs(b) >= 1e-12 && (lo + hi) / 2.0 < 0.0 && lo <= -b && -b <= hi) b = -b;
      b = std::min(std::max(b, lo), hi);
    }
    out[k] = b;
  }
  return out;
}

// Current and previous angles are made equal so that the next solve sees no motion to continue.
void QpIkSolver::reset_finger(std::size_t f) {
  const std::size_t n = finger_dof(f);
  angles_[f].assign(n, 0.0);
  const std::size_t m = std::min(n, rest_angles_[f].size());
  std::copy_n(rest_angles_[f].begin(), m, angles_[f].begin());
  previous_angles_[f] = angles_[f];
}

void QpIkSolver::reset_all_fingers() {
  for (std::size_t f = 0; f < 5; ++f) reset_finger(f);
}

// Angles of another length are accepted; solve_core reads missing joints as 0 and ignores surplus
// ones.
void QpIkSolver::set_finger_angles_state(std::size_t f, std::span<const double> angles) {
  (void)finger_dof(f);
  angles_[f].assign(angles.begin(), angles.end());
  previous_angles_[f] = angles_[f];
}

std::vector<double> QpIkSolver::finger_angles(std::size_t f) const {
  (void)finger_dof(f);
  return angles_[f];
}

namespace {

// What one finger solve reads besides the kinematics, gathered once per solve.
struct SolveSetup {
  std::size_t f = 0;
  std::size_t n = 0;
  Vec3 target_p;
  Mat3 target_r;
  std::size_t budget = 0;
  double h = 0.0;  // step bound v * dt
  const QpIkConfig* cfg = nullptr;
  double length_to_metres = 1.0;
  // Only the first n entries of each array are meaningful. q0 holds the angles at the start of the
  // solve and qprev the ones held before them.
  std::array<double, kN> q0{}, qprev{}, rest{}, lo{}, hi{};
};

struct SolveOutcome {
  std::array<double, kN> q{};
  double dist = 0.0;  // |p* - p| in the backend's length unit
  double theta = 0.0;
  bool non_finite = false;
  std::size_t qp_solves = 0;
};

// fmax and fmin as the C library computes them (the first operand on equal values; a NaN operand
// yields the other), written out so that the bound of every joint costs no call.
inline double c_fmax(double x, double y) {
  if (x >= y) return x;
  if (x < y) return y;
  return std::isnan(y) ? x : y;
}
inline double c_fmin(double x, double y) {
  if (x <= y) return x;
  if (x > y) return y;
  return std::isnan(y) ? x : y;
}

// The URDF hand model's finger chain, read in place.
struct ChainKinematics {
  // Refers to the solver's own model, so every set, including that of a line-search trial, changes
  // the stored chain.
  FingerChain& chain;

  void set(std::span<const double> q) { update_chain(chain, q); }
  void pose(Mat3& r, Vec3& p) const {
    r = chain.end_rotation;
    p = chain.end_position;
  }
  // Nothing to do, because column reads its axes and positions directly from the chain.
  void prepare_jacobian() {}
  // Column k of the coil Jacobian at the last update: linear rows, angular rows.
  void column(std::size_t k, Vec3& lin, Vec3& ang) const {
    const Vec3& a = chain.dof_axes[k];
    if (chain.dof_is_prismatic[k]) {
      lin = a;
      ang = Vec3::Zero();
    } else {
      // A revolute joint moves the end at right angles to its axis and to the arm from joint to
      // end. A prismatic one shifts it without turning it.
      lin = a.cross(chain.end_position - chain.dof_positions[k]);
      ang = a;
    }
  }
};

// The skeleton chain wrapper, through its own operations.
struct SkeletonKinematics {
  SkeletonChains& chains;
  std::size_t f;
  // Holds the Jacobian of the last prepare_jacobian call, which has to follow set and precede
  // column. Keeping it separate spares line-search trials, which need only the pose, its cost.
  Jacobian65 jac = Jacobian65::Zero();

  void set(std::span<const double> q) { chains.set_angles(f, q); }
  void pose(Mat3& r, Vec3& p) const { pose_from_12(chains.end_pose(f), r, p); }
  void prepare_jacobian() { jac = chains.root_jacobian(f); }
  void column(std::size_t k, Vec3& lin, Vec3& ang) const {
    const auto col = static_cast<Eigen::Index>(k);
    lin = jac.block<3, 1>(0, col);
    ang = jac.block<3, 1>(3, col);
  }
};

// The damped differential IK loop of one finger: linearise, QP step, backtracking line search.
template <class Kin>
SolveOutcome run_solve(Kin& kin, const SolveSetup& su) {
  const QpIkConfig& cfg = *su.cfg;
  const std::size_t n = su.n;
  const std::size_t budget = su.budget;
  const Vec3& target_p = su.target_p;
  const Mat3& target_r = su.target_r;
  // Brings position errors to millimetres for either backend, so the costs mean the same for both.
  // For the skeleton it is 0.001 * 1000 = 1.
  const double s_mm = su.length_to_metres * 1000.0;
  const std::array<double, 6> w{cfg.position_cost,    cfg.position_cost,    cfg.position_cost,
                                cfg.orientation_cost, cfg.orientation_cost, cfg.orientation_cost};
  const double rho = cfg.rest_pose_weight * (su.f == 0 ? cfg.rest_pose_weight_thumb_scale : 1.0);
  const bool rest_on = cfg.rest_pose_weight > 0 && rho > 0;
  const double tau = cfg.temporal_smooth_weight;
  const double kappa = cfg.config_limit_gain;
  const double lin_scale = -s_mm * cfg.position_cost;

  SolveOutcome out;
  std::array<double, kN>& q = out.q;
  q = su.q0;
  // A view of q, not a copy: after a step is accepted it already shows the new angles.
  const std::span<const double> qs(q.data(), n);

  // Counts line-search trials, not rounds. One round uses 1 to 4 of them, so a budget of 36 allows
  // at least 9 rounds unless the loop stops early.
  std::size_t t = 0;
  bool cached = false;
  bool evaluated = false;
  Mat3 r = Mat3::Identity();
  Vec3 p = Vec3::Zero();
  Vec3 omega = Vec3::Zero();
  RotErr re;
  double f0 = 0.0;

  // Sum of squared weighted errors. A position error of 3 mm along one axis with a cost of 2 gives
  // 36. Rest pull, smoothing and damping are left out, so the line search judges a step by the
  // pose alone.
  const auto cost_of = [&](const Vec3& pos, const Vec3& om) {
    const Vec3 dp = (target_p - pos) * s_mm;
    const double e[6] = {dp.x(), dp.y(), dp.z(), om.x(), om.y(), om.z()};
    double s = 0.0;
    for (std::size_t i = 0; i < 6; ++i) s += (w[i] * e[i]) * (w[i] * e[i]);
    return s;
  };

  // The QP's storage: only the leading n x n block is written and read.
  QpMatrix hm{};
  QpVector c{}, lb{}, ub{}, dq{};
  Eigen::Matrix<double, 6, 5> a;

  while (t < budget) {
    // Runs on the first pass only, since an accepted step carries its own pose, error and cost
    // over.
    if (!cached) {
      kin.set(qs);
      kin.pose(r, p);
      const Mat3 e = r.transpose() * target_r;
      omega = rotation_log(e);
      re = rotation_error(e, omega);
      f0 = cost_of(p, omega);
      cached = true;
      evaluated = true;
    }
    const Vec3 dp = (target_p - p) * s_mm;
    const double err[6] = {dp.x(), dp.y(), dp.z(), omega.x(), omega.y(), omega.z()};
    // Accepted costs are finite, so this can trip only on the first pass, while q still holds the
    // start angles.
    if (!std::isfinite(f0)) {
      out.non_finite = true;
      break;
    }
    // Converged: within 1e-8 metres and 1e-6 radians.
    if ((target_p - p).norm() * su.length_to_metres < 1e-8 && re.theta < 1e-6) break;

    kin.prepare_jacobian();
    const Mat3 d = log_jacobian(re.omega_e, re.theta);
    const Mat3 rt = r.transpose();
    for (std::size_t k = 0; k < n; ++k) {
      const auto col = static_cast<Eigen::Index>(k);
      Vec3 lin, ang;
      kin.column(k, lin, ang);
      // Columns of a are derivatives of the weighted error. Both blocks are negative because
      // moving toward the target reduces the error.
      a.block<3, 1>(0, col) = lin_scale * lin;
      // The rotation error is r^T * target_r, so log_jacobian expects the joint axis in the coil's
      // frame, not the base frame.
      const Vec3 u = rt * ang;
      a.block<3, 1>(3, col) = -cfg.orientation_cost * (d * u);
    }
    double g[6];
    double g2 = 0.0;
    for (std::size_t i = 0; i < 6; ++i) {
      // The step is asked to change the weighted error by -gain times itself: a gain of 1 aims to
      // remove it in one step, 0.5 to halve it.
      g[i] = -cfg.gain * (w[i] * err[i]);
      g2 += g[i] * g[i];
    }
    // Damping grows with the squared error, so steps are shorter far from the target, and falls to
    // global_damping at it.
    const double mu = cfg.lm_damping * g2 + cfg.global_damping;

    // Fills H = a^T * a plus diagonal terms and c = -a^T * g, the quadratic and linear parts of
    // half the squared length of a * dq - g.
    for (std::size_t i = 0; i < n; ++i) {
      // H is symmetric: each off-diagonal sum is formed once (the same products in the same order).
      for (std::size_t j = 0; j < i; ++j) {
        double s = 0.0;
        for (Eigen::Index row = 0; row < 6; ++row) {
          s += a(row, static_cast<Eigen::Index>(i)) * a(row, static_cast<Eigen::Index>(j));
        }
        hm[i][j] = s;
        hm[j][i] = s;
      }
      // The diagonal and c[i] take their terms in turn: damping, rest pull, temporal smoothing.
      double hd = 0.0;
      for (Eigen::Index row = 0; row < 6; ++row) {
        hd += a(row, static_cast<Eigen::Index>(i)) * a(row, static_cast<Eigen::Index>(i));
      }
      double s = 0.0;
      for (Eigen::Index row = 0; row < 6; ++row) {
        s += a(row, static_cast<Eigen::Index>(i)) * g[static_cast<std::size_t>(row)];
      }
      double ci = -s;
      hd += mu;
      if (rest_on && !(su.f != 0 && i == 3)) {  // the dip joint has no rest term
        hd += rho;
        ci += rho * (q[i] - su.rest[i]);
      }
      // Pulls toward q0 + (q0 - qprev), a continuation of the last motion: qprev = 0.1 and q0 =
      // 0.2 aim at 0.3. After a reset both are equal and the pull is toward q0.
      if (tau > 0) {
        hd += tau;
        ci += tau * (q[i] - 2.0 * su.q0[i] + su.qprev[i]);
      }
      hm[i][i] = hd;
      c[i] = ci;
    }
    // Each joint may use the share kappa of its distance to the limit, but no more than h per
    // step. With kappa = 0.5 and h = 0.1, a joint 0.4 below its upper limit may rise by 0.1, and
    // one 0.1 below it by 0.05.
    for (std::size_t k = 0; k < n; ++k) {
      // fmax / fmin take the other operand when one is NaN.
      lb[k] = c_fmax(kappa * (su.lo[k] - q[k]), -su.h);
      ub[k] = c_fmin(kappa * (su.hi[k] - q[k]), su.h);
    }
    box_qp_solve(n, hm, c, lb, ub, dq);
    ++out.qp_solves;

    // The small slack lets a step through when the cost differs only by rounding, with a floor of
    // 1 so that it does not vanish near zero cost.
    const double accept_level = f0 + 1e-12 * std::max(std::fabs(f0), 1.0);
    bool accepted = false;
    bool trial_evaluated = false;
    // Tries the full step and then halves it up to three times, each trial spending one unit of
    // budget.
    for (const double alpha : {1.0, 0.5, 0.25, 0.125}) {
      if (t >= budget) break;
      ++t;
      std::array<double, kN> qt = q;
      for (std::size_t k = 0; k < n; ++k) qt[k] = q[k] + alpha * dq[k];
      kin.set(std::span<const double>(qt.data(), n));
      trial_evaluated = true;
      Mat3 rt_trial;
      Vec3 pt;
      kin.pose(rt_trial, pt);
      const Mat3 e = rt_trial.transpose() * target_r;
      const Vec3 om = rotation_log(e);
      const double ft = cost_of(pt, om);
      if (std::isfinite(ft) && ft <= accept_level) {
        // The kinematics already stand at qt, so the next round can read the Jacobian without
        // another set.
        q = qt;
        r = rt_trial;
        p = pt;
        omega = om;
        f0 = ft;
        re = rotation_error(e, om);
        accepted = true;
        break;
      }
    }
    // The model was left at a refused trial. It is set back to q so that the chain agrees with the
    // returned angles; omega and re were never overwritten, so the rotation is discarded.
    if (!accepted) {
      if (trial_evaluated) {
        kin.set(qs);
        Mat3 r2;
        kin.pose(r2, p);
      }
      break;
    }
  }

  // With a budget of 0 the loop never runs, but the error at the start angles is still measured.
  if (!evaluated) {
    kin.set(qs);
    kin.pose(r, p);
    const Mat3 e = r.transpose() * target_r;
    omega = rotation_log(e);
    re = rotation_error(e, omega);
  }
  out.dist = (target_p - p).norm();
  out.theta = re.theta;
  return out;
}

}  // namespace

// Common path of all solves: collects the inputs, runs the backend in use, then stores the answer
// as the finger's new state. v * dt bounds how far a joint moves in one step.
QpIkSolver::FingerOutcome QpIkSolver::solve_core(std::size_t f, const Vec3& target_p, const Mat3& target_r,
                                                  std::size_t budget, double v) {
  const std::size_t n = finger_dof(f);
  // run_solve works in arrays of kN entries, so the count is checked before they are filled.
  if (n == 0 || n > kN) contract_violation(fmt::format("finger {} has {} movable joints", f, n));
  SolveSetup su;
  su.f = f;
  su.n = n;
  su.target_p = target_p;
  su.target_r = target_r;
  su.budget = budget;
  su.h = v * config_.dt;
  su.cfg = &config_;
  su.length_to_metres = length_to_metres_;
  const std::vector<double>& cur = angles_[f];
  const std::vector<double>& prev = previous_angles_[f];
  for (std::size_t k = 0; k < n; ++k) {
    su.q0[k] = k < cur.size() ? cur[k] : 0.0;
    su.qprev[k] = k < prev.size() ? prev[k] : 0.0;
    su.rest[k] = k < rest_angles_[f].size() ? rest_angles_[f][k] : 0.0;
    const JointLimit lim = limit_of(f, k);
    su.lo[k] = lim.lower;
    su.hi[k] = lim.upper;
  }

  SolveOutcome o;
  if (auto* hm = std::get_if<HandChainModel>(&model_)) {
    ChainKinematics kin{hm->fingers[f]};
    o = run_solve(kin, su);
  } else {
    SkeletonKinematics kin{std::get<SkeletonChains>(model_), f};
    o = run_solve(kin, su);
  }
  qp_solves_ += o.qp_solves;

  // previous_angles[f] = the angles held before this solve; angles[f] = the answer.
  std::swap(previous_angles_[f], angles_[f]);
  // After a non-finite solve o.q still holds the start angles, so current and previous become
  // equal.
  angles_[f].assign(o.q.begin(), o.q.begin() + static_cast<std::ptrdiff_t>(n));
  FingerOutcome out;
  out.n = n;
  out.angles = o.q;
  if (o.non_finite) {
    // A target (or start) that cannot be measured: nothing moved, and no error can be told.
    out.position_error = std::numeric_limits<double>::quiet_NaN();
    out.orientation_error = std::numeric_limits<double>::quiet_NaN();
  } else {
    out.position_error = length_to_metres_ * o.dist;
    out.orientation_error = o.theta;
  }
  return out;
}

FingerSolveResult QpIkSolver::to_result(const FingerOutcome& o) {
  FingerSolveResult r;
  r.angles.assign(o.angles.begin(), o.angles.begin() + static_cast<std::ptrdiff_t>(o.n));
  r.position_error = o.position_error;
  r.orientation_error = o.orientation_error;
  return r;
}

FingerSolveResult QpIkSolver::solve_finger(std::size_t f, const Vec3& target_p, const Mat3& target_r,
                                           std::size_t budget, double v) {
  return to_result(solve_core(f, target_p, target_r, budget, v));
}

FingerSolveResult QpIkSolver::solve_finger_escalating(std::size_t f, const Vec3& target_p, const Mat3& target_r,
                                                      std::size_t budget, double threshold) {
  FingerSolveResult out;
  solve_escalating_into(f, target_p, target_r, budget, threshold, out);
  return out;
}

// Solves once with the normal step bound and, while the position error exceeds the threshold,
// retries with twice and then four times that bound. The result with the smallest position error
// is kept; the orientation error does not influence the choice.
void QpIkSolver::solve_escalating_into(std::size_t f, const Vec3& target_p, const Mat3& target_r, std::size_t budget,
                                       double threshold, FingerSolveResult& out) {
  const std::size_t n = finger_dof(f);
  // Taken before the first solve, which overwrites the angles, so that every attempt starts from
  // the same place.
  std::array<double, kN> saved{};
  std::copy_n(angles_[f].begin(), std::min(n, angles_[f].size()), saved.begin());
  const std::size_t saved_n = std::min(n, angles_[f].size());
  FingerOutcome best = solve_core(f, target_p, target_r, budget, config_.v_max);
  const std::pair<double, std::size_t> retries[2] = {{2.0 * config_.v_max, 36}, {4.0 * config_.v_max, 36}};
  for (const auto& [v, b] : retries) {
    if (best.position_error <= threshold) break;
    // This also makes the previous angles equal to the current ones, so only the first attempt
    // feels the finger's earlier motion.
    set_finger_angles_state(f, std::span<const double>(saved.data(), saved_n));
    const FingerOutcome r = solve_core(f, target_p, target_r, b, v);
    if (r.position_error < best.position_error) best = r;
  }
  // The last attempt need not be the best, so the state is set to the angles being returned. The
  // next solve then starts from them with no motion to continue.
  set_finger_angles_state(f, std::span<const double>(best.angles.data(), best.n));
  out.angles.assign(best.angles.begin(), best.angles.begin() + static_cast<std::ptrdiff_t>(best.n));
  out.position_error = best.position_error;
  out.orientation_error = best.orientation_error;
}

}  // namespace tovi_caliber
