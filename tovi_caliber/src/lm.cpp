/*
 * Minimises a sum of squared residuals inside box bounds with a Levenberg-Marquardt loop. Each
 * outer pass builds the normal equations at x, and the inner loop raises the damping lambda until
 * a trial step lowers the cost or lambda passes its limit. The solver works on the free
 * parameters, while the residual function and its Jacobian use full-length indexing; proj and
 * pos_of translate between the two. At the top of each pass x, cost and sys must describe the same
 * point, which is why sys is evaluated again after a step is taken.
 */
#include "tovi_caliber/lm.hpp"

#include "tovi_caliber/math.hpp"
#include "tovi_caliber/params.hpp"

#include <fmt/format.h>

#include <Eigen/Core>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace tovi_caliber {

// The values are positional, so they have to follow the member order of LmOptions.
LmOptions calibration_lm_options() { return {300, 1e-10, 1e-10, 1e-9, 1e-3, 1e12, false}; }

namespace {

using tovi_core::make_err;
using numfmt::display;

// In-place Cholesky of the lower triangle of a (row-major n x n); false when a pivot is not > 0.
bool cholesky(std::vector<double>& a, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    double* rj = a.data() + j * n;
    double d = rj[j];
    for (std::size_t k = 0; k < j; ++k) d -= rj[k] * rj[k];
    // The negated test also refuses a NaN pivot.
    if (!(d > 0.0)) return false;
    const double ljj = std::sqrt(d);
    rj[j] = ljj;
    for (std::size_t i = j + 1; i < n; ++i) {
      double* ri = a.data() + i * n;
      double s = ri[j];
      for (std::size_t k = 0; k < j; ++k) s -= ri[k] * rj[k];
      ri[j] = s / ljj;
    }
  }
  return true;
}

// Solves in place with the factor from cholesky: forward with L, then backward with its transpose,
// read from the same lower triangle. With L = 2, 1, 2 and b = (8, 12), the first pass gives (4, 4)
// and the second (1, 2).
void cholesky_solve(const std::vector<double>& l, std::size_t n, std::vector<double>& b) {
  for (std::size_t i = 0; i < n; ++i) {
    const double* ri = l.data() + i * n;
    double s = b[i];
    for (std::size_t k = 0; k < i; ++k) s -= ri[k] * b[k];
    b[i] = s / ri[i];
  }
  // The decrement inside the test lets the unsigned index reach 0 without wrapping, and n = 0
  // skips the loop.
  for (std::size_t ii = n; ii-- > 0;) {
    double s = b[ii];
    for (std::size_t k = ii + 1; k < n; ++k) s -= l[k * n + ii] * b[k];
    b[ii] = s / l[ii * n + ii];
  }
}

double sum_sq(const std::vector<double>& r) {
  double c = 0.0;
  for (const double v : r) c += v * v;
  return c;
}

}  // namespace

tovi_core::Result<LmResult, std::string> lm_solve(const ResidualFunction& fn, std::span<const double> x0,
                                                  std::span<const double> lower, std::span<const double> upper,
                                                  std::span<const std::uint64_t> fixed, const LmOptions& opt) {
  const std::size_t n = x0.size();
  if (lower.size() != n) return make_err(fmt::format("x0/lower length mismatch: {} != {}", n, lower.size()));
  if (upper.size() != n) return make_err(fmt::format("x0/upper length mismatch: {} != {}", n, upper.size()));
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x0[i])) return make_err(fmt::format("x0[{}] is not finite: {}", i, display(x0[i])));
    // Bounds are tested for NaN but not for being finite, so an infinite bound can stand for no
    // limit.
    if (std::isnan(lower[i])) return make_err(fmt::format("lower[{}] is NaN", i));
    if (std::isnan(upper[i])) return make_err(fmt::format("upper[{}] is NaN", i));
    if (upper[i] < lower[i])
      return make_err(fmt::format("invalid bounds at index {}: lower {} exceeds upper {}", i, display(lower[i]),
                                  display(upper[i])));
    if (x0[i] < lower[i] || x0[i] > upper[i])
      return make_err(fmt::format("x0[{}]={} is outside bounds [{}, {}]", i, display(x0[i]), display(lower[i]),
                                  display(upper[i])));
  }
  {
    std::vector<bool> mark(n, false);
    for (const std::uint64_t idx : fixed) {
      if (idx >= n) return make_err(fmt::format("fixed parameter index {} out of bounds for full length {}", idx, n));
      if (mark[idx]) return make_err(fmt::format("duplicate fixed parameter index {}", idx));
      mark[idx] = true;
    }
  }
  const ParameterProjection proj(x0, fixed);
  std::vector<double> x = proj.reduce(x0);
  const std::vector<double> lo = proj.reduce(lower);
  const std::vector<double> hi = proj.reduce(upper);
  const std::size_t nf = proj.free_count();
  // Free position of every full index (npos for fixed ones).
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::vector<std::size_t> pos_of(n, npos);
  for (std::size_t k = 0; k < nf; ++k) pos_of[proj.free_indices()[k]] = k;

  const auto clock_start = std::chrono::steady_clock::now();
  LmReport rep;
  // Each call is counted. A step that is taken costs two: the trial without a Jacobian, then the
  // same point again with one.
  auto evaluate = [&](const std::vector<double>& reduced, bool jac) {
    ++rep.residual_evals;
    if (jac) ++rep.jacobian_evals;
    const std::vector<double> full = proj.expand(reduced);
    return fn(full, jac);
  };

  ResidualSystem sys = evaluate(x, true);
  double cost = sum_sq(sys.residuals);
  if (!std::isfinite(cost))
    return make_err(
        fmt::format("initial cost is not finite ({}); check the residual inputs for NaN/inf", display(cost)));

  double lambda = opt.lambda_init;
  double nu = 2.0;
  std::uint64_t k = 0, small = 0;
  const char* reason = nullptr;

  Eigen::MatrixXd jd;
  Eigen::VectorXd g;
  Eigen::MatrixXd h;
  std::vector<double> a, rhs, trial(nf), dx(nf);
  std::vector<std::size_t> active;
  for (;;) {
    const std::size_t m = sys.residuals.size();
    if (m == 0) return make_err(std::string("residual system is empty"));
    if (sys.row_count() != m)
      return make_err(fmt::format("Jacobian rows ({}) do not match residual count ({})", sys.row_count(), m));
    jd.setZero(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(nf));
    for (std::size_t i = 0; i < m; ++i) {
      for (const JacobianEntry& e : sys.row(i)) {
        if (e.index >= n) return make_err(fmt::format("Jacobian column {} out of range for full length {}", e.index, n));
        const std::size_t p = pos_of[e.index];
        // Columns of fixed parameters are dropped, which holds those parameters still.
        if (p == npos) continue;
        // Adds instead of assigning, so several entries for one column in a row are summed.
        jd(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(p)) += e.value;
      }
    }
    const Eigen::Map<const Eigen::VectorXd> r(sys.residuals.data(), static_cast<Eigen::Index>(m));
    h.setZero(static_cast<Eigen::Index>(nf), static_cast<Eigen::Index>(nf));
    if (nf > 0) {
      g.noalias() = jd.transpose() * r;
      h.selfadjointView<Eigen::Lower>().rankUpdate(jd.transpose());
      // rankUpdate fills just the lower half; the mirror is needed because h * dxv below reads the
      // full matrix.
      h.triangularView<Eigen::StrictlyUpper>() = h.transpose();
    } else {
      // With no free parameters the gradient norm stays 0, so a positive gtol ends the loop at
      // once and x0 is returned.
      g.resize(0);
    }

    active.clear();
    double gnorm = 0.0;
    for (std::size_t j = 0; j < nf; ++j) {
      const double gj = g[static_cast<Eigen::Index>(j)];
      // A parameter on a bound is left out when descent would push it further outside. At x = lo
      // with gj = 3, lowering the cost means lowering x, so it is pinned; with gj = -3 it stays
      // active.
      const bool pinned = (x[j] <= lo[j] && gj > 0.0) || (x[j] >= hi[j] && gj < 0.0);
      if (pinned) continue;
      active.push_back(j);
      if (!std::isnan(gj)) gnorm = std::max(gnorm, std::fabs(gj));
    }
    if (gnorm < opt.gtol) {
      reason = "gtol";
      break;
    }
    const std::size_t na = active.size();
    std::vector<double> diag(na);
    for (std::size_t i = 0; i < na; ++i) {
      const double d = h(static_cast<Eigen::Index>(active[i]), static_cast<Eigen::Index>(active[i]));
      // The floor keeps damping effective for a parameter with no influence on the residuals: a
      // zero diagonal with lambda 1e-3 still gets a pivot of 1e-13.
      diag[i] = std::isnan(d) ? 1e-10 : std::max(d, 1e-10);
    }
    bool accepted = false;
    while (!accepted) {
      // Copied afresh on each attempt because cholesky overwrites a. active is ascending, so the
      // entries taken come from the lower half of h.
      a.resize(na * na);
      for (std::size_t i = 0; i < na; ++i)
        for (std::size_t j = 0; j <= i; ++j)
          a[i * na + j] = h(static_cast<Eigen::Index>(active[i]), static_cast<Eigen::Index>(active[j]));
      for (std::size_t i = 0; i < na; ++i) a[i * na + i] += lambda * diag[i];
      if (!cholesky(a, na)) {
        lambda *= 10.0;
        if (lambda > opt.lambda_max) {
          reason = "lambda_max";
          break;
        }
        continue;
      }
      rhs.resize(na);
      for (std::size_t i = 0; i < na; ++i) rhs[i] = -g[static_cast<Eigen::Index>(active[i])];
      cholesky_solve(a, na, rhs);
      trial = x;
      for (std::size_t i = 0; i < na; ++i) {
        const std::size_t j = active[i];
        // Clamping keeps each trial within the bounds, so fn is not called outside them.
        trial[j] = std::min(std::max(x[j] + rhs[i], lo[j]), hi[j]);
      }
      double step = 0.0;
      for (std::size_t j = 0; j < nf; ++j) {
        // Measured after clamping, so pred and the xtol test refer to the move really made.
        dx[j] = trial[j] - x[j];
        step = std::max(step, std::fabs(dx[j]));
      }
      const Eigen::Map<const Eigen::VectorXd> dxv(dx.data(), static_cast<Eigen::Index>(nf));
      // Predicted change of the cost under the linear model. The cost has no factor 1/2, hence the
      // 2 on g; a negative value means a decrease is expected.
      const double pred = 2.0 * g.dot(dxv) + dxv.dot(h * dxv);
      ResidualSystem tsys = evaluate(trial, false);
      const double tcost = sum_sq(tsys.residuals);
      const double ared = cost - tcost;
      const double rho = pred < 0.0 ? ared / (-pred) : 1.0;
      // A NaN trial cost fails this comparison and is treated as a rejected step.
      if (ared > 0.0 && rho > 0.0) {
        const double t = 2.0 * rho - 1.0;
        // rho compares the real decrease with the predicted one. At rho = 1 lambda falls to a
        // third, at 0.5 it is unchanged, and at 0.25 it grows by 1.125.
        lambda = std::max(lambda * std::max(1.0 / 3.0, 1.0 - t * t * t), 1e-15);
        nu = 2.0;
        // Must run before cost is replaced, since it compares against the old cost. Two tiny gains
        // in a row are needed to stop on ftol; a larger one resets the count.
        small = ared < opt.ftol * cost ? small + 1 : 0;
        x = trial;
        cost = tcost;
        if (opt.verbose)
          std::fputs(fmt::format("[lm] iter {:3}  cost {}  rho {}  lambda {}  step {}\n", k, numfmt::fixed(cost, 6),
                                 numfmt::fixed(rho, 3), numfmt::exp(lambda, 2), numfmt::exp(step, 2))
                         .c_str(),
                     stderr);
        if (small >= 2)
          reason = "ftol";
        else if (step < opt.xtol)
          reason = "xtol";
        accepted = true;
      } else {
        // Rejections in a row grow lambda ever faster, by 2, then 4, then 8: from 1e-3 to 2e-3,
        // 8e-3 and 6.4e-2.
        lambda *= nu;
        if (lambda > opt.lambda_max) {
          reason = "lambda_max";
          break;
        }
        nu *= 2.0;
      }
    }
    // x and cost still hold the last accepted point, so if earlier steps succeeded it is returned
    // as a normal result.
    if (!accepted) break;
    sys = evaluate(x, true);
    ++k;
    if (reason != nullptr) break;
    if (k >= opt.maxiter) {
      reason = "maxiter";
      break;
    }
  }
  // k counts accepted steps. Zero is fine when x0 already meets gtol; otherwise no step lowered
  // the cost, which is an error.
  if (k == 0 && std::string_view(reason) != "gtol")
    return make_err(fmt::format(
        "LM made no progress from x0 (stopped on {}, cost {});          the residual system is likely ill-posed or "
        "contains non-finite values",
        reason, display(cost)));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count();
  std::fputs(fmt::format("[lm] done: {} iters, {} residual evals ({} with Jacobian) in {}s, final cost = {} ({})\n", k,
                         rep.residual_evals, rep.jacobian_evals, numfmt::fixed(secs, 2), numfmt::fixed(cost, 4),
                         reason)
                 .c_str(),
             stderr);
  rep.stop_reason = reason;
  rep.iterations = k;
  rep.final_cost = cost;
  LmResult out;
  // Puts the fixed values back, so the result has the same length and order as x0.
  out.x = proj.expand(x);
  out.cost = cost;
  out.report = rep;
  return out;
}

}  // namespace tovi_caliber
