#include "tovi_caliber/box_qp.hpp"

#include "tovi_caliber/error.hpp"

#include <cmath>

namespace tovi_caliber {

namespace {

enum State : int { kFree = 0, kAtLower = 1, kAtUpper = 2, kFixed = 3 };

// max/min where a NaN operand yields the other operand.
double nan_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}
double nan_min(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}

// The solver for exactly N variables, so that every loop over the variables has a fixed trip count.
//
// The Cholesky factor of the free block is kept from one Newton step to the next. Column p of the
// factor depends only on H and on the free variables at positions 0..p, so while the leading free
// variables stay the same their columns (and the pivots' square roots) are those a fresh
// factorisation would compute, bit for bit; only the rows and columns after the first change are
// computed again.
template <std::size_t N>
void solve_fixed(const QpMatrix& h, const QpVector& c, const QpVector& lb, const QpVector& ub, QpVector& x) {
  int state[N];
  for (std::size_t i = 0; i < N; ++i) {
    const double p = nan_min(ub[i], nan_max(lb[i], 0.0));
    if (lb[i] > ub[i] + 1e-9) {
      x[i] = p;
      state[i] = kFixed;
    } else if (ub[i] - lb[i] <= 1e-9) {
      x[i] = (lb[i] + ub[i]) / 2.0;
      state[i] = kFixed;
    } else {
      x[i] = p;
      state[i] = kFree;
    }
  }

  // chol[r][p] for p <= r; factored_free[0..factored) are the free variables whose columns hold.
  // (Sized for five so that no bound check has to follow the free count.)
  double chol[kBoxQpMax][kBoxQpMax];
  for (std::size_t r = 0; r < N; ++r) {
    for (std::size_t k = 0; k < N; ++k) chol[r][k] = 0.0;
  }
  std::size_t factored_free[kBoxQpMax];
  std::size_t factored = 0;

  constexpr std::size_t max_iter = 4 * N + 8;
  for (std::size_t iter = 0; iter < max_iter; ++iter) {
    std::size_t free_idx[kBoxQpMax];
    std::size_t m = 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (state[i] == kFree) free_idx[m++] = i;
    }

    if (m > 0) {
      double rhs[kBoxQpMax];
      for (std::size_t j = 0; j < m; ++j) {
        const std::size_t g = free_idx[j];
        double b = -c[g];
        for (std::size_t k = 0; k < N; ++k) {
          if (state[k] != kFree) b -= h[g][k] * x[k];
        }
        rhs[j] = b;
      }
      // Columns that still hold: the common leading part of the old and new free lists.
      std::size_t keep = 0;
      while (keep < factored && keep < m && factored_free[keep] == free_idx[keep]) ++keep;
      // Rows after the kept block, in the kept columns (column by column, as in a fresh factor).
      for (std::size_t p = 0; p < keep; ++p) {
        const std::size_t gp = free_idx[p];
        for (std::size_t r = keep; r < m; ++r) {
          double s = h[free_idx[r]][gp];
          for (std::size_t k = 0; k < p; ++k) s -= chol[r][k] * chol[p][k];
          chol[r][p] = s / chol[p][p];
        }
      }
      bool ok = true;
      factored = keep;
      for (std::size_t p = keep; p < m; ++p) {
        const std::size_t gp = free_idx[p];
        double d = h[gp][gp];
        for (std::size_t k = 0; k < p; ++k) d -= chol[p][k] * chol[p][k];
        // Written so that a NaN pivot also abandons the step.
        if (!(d > 1e-12)) {
          ok = false;
          break;
        }
        chol[p][p] = std::sqrt(d);
        for (std::size_t r = p + 1; r < m; ++r) {
          double s = h[free_idx[r]][gp];
          for (std::size_t k = 0; k < p; ++k) s -= chol[r][k] * chol[p][k];
          chol[r][p] = s / chol[p][p];
        }
        factored = p + 1;
      }
      for (std::size_t j = 0; j < factored; ++j) factored_free[j] = free_idx[j];
      if (ok) {
        double y[kBoxQpMax], z[kBoxQpMax];
        for (std::size_t i = 0; i < m; ++i) {
          double s = rhs[i];
          for (std::size_t k = 0; k < i; ++k) s -= chol[i][k] * y[k];
          y[i] = s / chol[i][i];
        }
        for (std::size_t ii = m; ii-- > 0;) {
          double s = y[ii];
          for (std::size_t k = ii + 1; k < m; ++k) s -= chol[k][ii] * z[k];
          z[ii] = s / chol[ii][ii];
        }
        double t_min = 1.0;
        std::size_t blocking = N;
        bool up = false;
        for (std::size_t j = 0; j < m; ++j) {
          const std::size_t g = free_idx[j];
          const double delta = z[j] - x[g];
          double t;
          bool dir_up;
          if (delta > 1e-12) {
            t = (ub[g] - x[g]) / delta;
            dir_up = true;
          } else if (delta < -1e-12) {
            t = (lb[g] - x[g]) / delta;
            dir_up = false;
          } else {
            continue;
          }
          if (t < t_min) {
            t_min = t;
            blocking = g;
            up = dir_up;
          }
        }
        const double step = t_min > 0.0 ? t_min : 0.0;
        for (std::size_t j = 0; j < m; ++j) {
          const std::size_t g = free_idx[j];
          x[g] = x[g] + step * (z[j] - x[g]);
        }
        if (blocking != N) {
          x[blocking] = up ? ub[blocking] : lb[blocking];
          state[blocking] = up ? kAtUpper : kAtLower;
          continue;
        }
      }
    }

    // Multiplier check.
    double gr[N];
    double scale = 1.0;
    for (std::size_t i = 0; i < N; ++i) {
      double s = 0.0;
      for (std::size_t k = 0; k < N; ++k) s += h[i][k] * x[k];
      s += c[i];
      gr[i] = s;
      if (!std::isnan(s) && std::fabs(s) > scale) scale = std::fabs(s);
    }
    const double tol = 1e-9 * scale;
    std::size_t release = N;
    double best = tol;
    for (std::size_t i = 0; i < N; ++i) {
      double v;
      if (state[i] == kAtLower) {
        v = -gr[i];
      } else if (state[i] == kAtUpper) {
        v = gr[i];
      } else {
        continue;
      }
      if (v > best) {
        best = v;
        release = i;
      }
    }
    if (release == N) return;
    state[release] = kFree;
  }
}

}  // namespace

void box_qp_solve(std::size_t n, const QpMatrix& h, const QpVector& c, const QpVector& lb, const QpVector& ub,
                  QpVector& x) {
  switch (n) {
    case 1: return solve_fixed<1>(h, c, lb, ub, x);
    case 2: return solve_fixed<2>(h, c, lb, ub, x);
    case 3: return solve_fixed<3>(h, c, lb, ub, x);
    case 4: return solve_fixed<4>(h, c, lb, ub, x);
    case 5: return solve_fixed<5>(h, c, lb, ub, x);
    default: contract_violation("box_qp_solve: variable count out of range 1..5");
  }
}

}  // namespace tovi_caliber
