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

}  // namespace

void box_qp_solve(std::size_t n, const QpMatrix& h, const QpVector& c, const QpVector& lb, const QpVector& ub,
                  QpVector& x) {
  if (n < 1 || n > kBoxQpMax) contract_violation("box_qp_solve: variable count out of range 1..5");
  std::array<int, kBoxQpMax> state{};
  for (std::size_t i = 0; i < n; ++i) {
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

  const std::size_t max_iter = 4 * n + 8;
  for (std::size_t iter = 0; iter < max_iter; ++iter) {
    std::array<std::size_t, kBoxQpMax> free_idx{};
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (state[i] == kFree) free_idx[m++] = i;
    }

    if (m > 0) {
      double mat[kBoxQpMax][kBoxQpMax];
      double rhs[kBoxQpMax];
      for (std::size_t j = 0; j < m; ++j) {
        const std::size_t g = free_idx[j];
        double b = -c[g];
        for (std::size_t k = 0; k < n; ++k) {
          if (state[k] != kFree) b -= h[g][k] * x[k];
        }
        rhs[j] = b;
        for (std::size_t l = 0; l < m; ++l) mat[j][l] = h[g][free_idx[l]];
      }
      double chol[kBoxQpMax][kBoxQpMax] = {};
      bool ok = true;
      for (std::size_t p = 0; p < m && ok; ++p) {
        double d = mat[p][p];
        for (std::size_t k = 0; k < p; ++k) d -= chol[p][k] * chol[p][k];
        // Written so that a NaN pivot also abandons the step.
        if (!(d > 1e-12)) {
          ok = false;
          break;
        }
        chol[p][p] = std::sqrt(d);
        for (std::size_t r = p + 1; r < m; ++r) {
          double s = mat[r][p];
          for (std::size_t k = 0; k < p; ++k) s -= chol[r][k] * chol[p][k];
          chol[r][p] = s / chol[p][p];
        }
      }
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
        std::size_t blocking = kBoxQpMax;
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
        if (blocking != kBoxQpMax) {
          x[blocking] = up ? ub[blocking] : lb[blocking];
          state[blocking] = up ? kAtUpper : kAtLower;
          continue;
        }
      }
    }

    // Multiplier check.
    double gr[kBoxQpMax];
    double scale = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) s += h[i][k] * x[k];
      s += c[i];
      gr[i] = s;
      if (!std::isnan(s) && std::fabs(s) > scale) scale = std::fabs(s);
    }
    const double tol = 1e-9 * scale;
    std::size_t release = kBoxQpMax;
    double best = tol;
    for (std::size_t i = 0; i < n; ++i) {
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
    if (release == kBoxQpMax) return;
    state[release] = kFree;
  }
}

}  // namespace tovi_caliber
