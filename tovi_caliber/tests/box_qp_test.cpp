/*
 * Checks box_qp_solve, which minimises half x'Hx plus c'x for up to five variables between lower
 * and upper bounds. The answers are held against hand-worked values, against the optimality
 * conditions at the returned point, and against a plain active-set method that factors its matrix
 * afresh at each step. That last comparison is by bytes, so reordering the solver's arithmetic can
 * fail it even when the answer is still optimal. The random problems come from fixed seeds, so a
 * trial number in a failure message names the same problem on each run.
 */
#include "tovi_caliber/box_qp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace tovi_caliber;

namespace {

// Only the leading n by n block gets ones; the rest of the fixed-size matrix stays zero.
QpMatrix identity(std::size_t n) {
  QpMatrix h{};
  for (std::size_t i = 0; i < n; ++i) h[i][i] = 1.0;
  return h;
}

TEST(BoxQp, EdgeCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::size_t n;
    QpMatrix h;
    QpVector c, lb, ub, want;
  };
  QpMatrix zero_diag = identity(2);
  zero_diag[0][0] = 0.0;
  QpMatrix coupled{};
  coupled[0] = {2, 1, 0, 0, 0};
  coupled[1] = {1, 2, 0, 0, 0};
  // Worked answers: the coupled case solves 2a + b = 1 and a + 2b = 1, so both are 1/3. The
  // degenerate bounds are 5e-10 apart, which pins x at their midpoint whatever c asks for. With
  // crossed bounds, zero is raised to lb 0.5 and then cut to ub 0.2, so ub wins.
  const Case cases[] = {
      {"identity projects zero", 3, identity(3), {0, 0, 0}, {0.5, -2, -3}, {1, 2, -1}, {0.5, 0, -1}},
      {"blocked at upper", 1, identity(1), {-3}, {-1}, {1}, {1}},
      {"blocked at lower", 1, identity(1), {3}, {-1}, {1}, {-1}},
      {"degenerate fixed at midpoint", 2, identity(2), {-5, -1}, {0.3, -1}, {0.3 + 5e-10, 1}, {0.3 + 2.5e-10, 1}},
      {"crossed fixed at ub", 1, identity(1), {-5}, {0.5}, {0.2}, {0.2}},
      {"interior minimiser", 2, coupled, {-1, -1}, {-10, -10}, {10, 10}, {1.0 / 3, 1.0 / 3}},
      // The first variable has no curvature: no Newton step is ever taken; x stays at the projection.
      {"zero diagonal", 2, zero_diag, {-1, -1}, {-1, -1}, {1, 1}, {0, 0}},
      {"NaN bound uses the other", 1, identity(1), {0}, {nan}, {-0.5}, {-0.5}},
  };
  for (const auto& c : cases) {
    // No case has 9 as its answer, so a solver that left one of the first n entries unwritten
    // would fail.
    QpVector x{9, 9, 9, 9, 9};
    box_qp_solve(c.n, c.h, c.c, c.lb, c.ub, x);
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_NEAR(x[i], c.want[i], 1e-12) << c.name << " x" << i;
  }
}

TEST(BoxQp, ReleasesABoundWhoseMultiplierHasTheWrongSign) {
  // Minimiser (1, -0.5) of a coupled problem; the first step hits x1 = 1 early, later x0 is released.
  QpMatrix h{};
  h[0] = {1, 0.9, 0, 0, 0};
  h[1] = {0.9, 1, 0, 0, 0};
  QpVector c{-0.55, 0.4, 0, 0, 0}, lb{-2, -2}, ub{2, 0.1};
  QpVector x{};
  box_qp_solve(2, h, c, lb, ub, x);
  // KKT: gradient zero on free variables, correct sign at bounds.
  const double g0 = h[0][0] * x[0] + h[0][1] * x[1] + c[0];
  const double g1 = h[1][0] * x[0] + h[1][1] * x[1] + c[1];
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_GE(x[i], lb[i]);
    EXPECT_LE(x[i], ub[i]);
  }
  const double g[2] = {g0, g1};
  for (std::size_t i = 0; i < 2; ++i) {
    // The margin keeps a value that rounding left beside a bound out of the zero-gradient check.
    if (x[i] > lb[i] + 1e-12 && x[i] < ub[i] - 1e-12) {
      EXPECT_NEAR(g[i], 0.0, 1e-9);
    }
    // At an upper bound the gradient may not be positive, since moving down into the box would
    // then lower the cost. The sign is reversed at a lower bound.
    if (x[i] == ub[i]) {
      EXPECT_LE(g[i], 1e-9);
    }
    if (x[i] == lb[i]) {
      EXPECT_GE(g[i], -1e-9);
    }
  }
}

TEST(BoxQp, RandomProblemsSatisfyKkt) {
  unsigned seed = 12345;
  auto rnd = [&] {
    // Unsigned arithmetic wraps, which the generator relies on. The low eight bits are dropped
    // because they repeat with short periods, and the next sixteen map 0 to -1 and 65535 to 1.
    seed = seed * 1103515245u + 12345u;
    return static_cast<double>((seed >> 8) & 0xffff) / 65535.0 * 2.0 - 1.0;
  };
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t n = 1 + static_cast<std::size_t>(trial % 5);
    double a[5][5];
    for (auto& row : a)
      for (double& v : row) v = rnd();
    QpMatrix h{};
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        // A times its transpose plus 0.1 on the diagonal is positive definite, so each problem has
        // exactly one minimiser.
        double s = i == j ? 0.1 : 0.0;
        for (std::size_t k = 0; k < n; ++k) s += a[i][k] * a[j][k];
        h[i][j] = s;
      }
    QpVector c{}, lb{}, ub{}, x{};
    for (std::size_t i = 0; i < n; ++i) {
      c[i] = 3 * rnd();
      // The bounds lie at least 0.01 on either side of zero, so no variable is degenerate or
      // crossed here.
      lb[i] = -std::fabs(rnd()) - 0.01;
      ub[i] = std::fabs(rnd()) + 0.01;
    }
    box_qp_solve(n, h, c, lb, ub, x);
    for (std::size_t i = 0; i < n; ++i) {
      double g = c[i];
      for (std::size_t k = 0; k < n; ++k) g += h[i][k] * x[k];
      ASSERT_GE(x[i], lb[i]);
      ASSERT_LE(x[i], ub[i]);
      // These comparisons are exact, so a blocked variable has to hold the bound's own value and
      // not one a rounding error away from it.
      if (x[i] > lb[i] && x[i] < ub[i]) {
      EXPECT_NEAR(g, 0.0, 1e-7) << trial;
    }
      if (x[i] == ub[i]) {
      EXPECT_LE(g, 1e-7) << trial;
    }
      if (x[i] == lb[i]) {
      EXPECT_GE(g, -1e-7) << trial;
    }
    }
  }
}

// The method written out plainly: every Newton step builds the reduced system and factors it
// afresh. The solver keeps the factor's leading columns between steps; its iterates must be these,
// bit for bit.
void reference_solve(std::size_t n, const QpMatrix& h, const QpVector& c, const QpVector& lb, const QpVector& ub,
                     QpVector& x) {
  // A NaN operand yields the other one, so a NaN bound acts as no bound in the projection. A tie
  // returns b, which settles the sign of a zero and so matters to the byte comparison.
  const auto nmax = [](double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : a > b ? a : b; };
  const auto nmin = [](double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : a < b ? a : b; };
  int state[5] = {};  // 0 free, 1 at lower, 2 at upper, 3 fixed
  for (std::size_t i = 0; i < n; ++i) {
    const double p = nmin(ub[i], nmax(lb[i], 0.0));
    // Bounds crossed by more than 1e-9 fix x at ub, and bounds no further apart than 1e-9 fix it
    // at the midpoint. State 3 is skipped by the release search below, so such a variable stays
    // put. A NaN bound fails both comparisons and leaves the variable free.
    if (lb[i] > ub[i] + 1e-9) {
      x[i] = p;
      state[i] = 3;
    } else if (ub[i] - lb[i] <= 1e-9) {
      x[i] = (lb[i] + ub[i]) / 2.0;
      state[i] = 3;
    } else {
      x[i] = p;
    }
  }
  // The cap ends the loop even if bounds keep being hit and released; for n = 5 it allows 28
  // passes, after which x is left as it stands.
  for (std::size_t iter = 0; iter < 4 * n + 8; ++iter) {
    std::size_t f[5], m = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (state[i] == 0) f[m++] = i;
    }
    bool newton_done = false;
    if (m > 0) {
      double mat[5][5], b[5], l[5][5] = {};
      for (std::size_t j = 0; j < m; ++j) {
        // Variables held at a value move to the right-hand side, leaving a system in the free ones
        // alone; f maps its rows back to full indices.
        b[j] = -c[f[j]];
        for (std::size_t k = 0; k < n; ++k) {
          if (state[k] != 0) b[j] -= h[f[j]][k] * x[k];
        }
        for (std::size_t q = 0; q < m; ++q) mat[j][q] = h[f[j]][f[q]];
      }
      bool ok = true;
      for (std::size_t p = 0; p < m && ok; ++p) {
        double d = mat[p][p];
        for (std::size_t k = 0; k < p; ++k) d -= l[p][k] * l[p][k];
        // Written as a negation so that a NaN pivot is refused along with small and negative ones.
        // No step is then taken, and control goes on to the gradient test with x unchanged.
        if (!(d > 1e-12)) {
          ok = false;
          break;
        }
        l[p][p] = std::sqrt(d);
        for (std::size_t r = p + 1; r < m; ++r) {
          double s = mat[r][p];
          for (std::size_t k = 0; k < p; ++k) s -= l[r][k] * l[p][k];
          l[r][p] = s / l[p][p];
        }
      }
      if (ok) {
        double y[5], z[5];
        for (std::size_t i = 0; i < m; ++i) {
          double s = b[i];
          for (std::size_t k = 0; k < i; ++k) s -= l[i][k] * y[k];
          y[i] = s / l[i][i];
        }
        for (std::size_t i = m; i-- > 0;) {
          double s = y[i];
          for (std::size_t k = i + 1; k < m; ++k) s -= l[k][i] * z[k];
          z[i] = s / l[i][i];
        }
        // A full step is 1, and 5 means no blocker because indices end at 4. With x = 0, target 3
        // and ub = 1, t is 1/3 and that variable blocks.
        double t_min = 1.0;
        std::size_t block = 5;
        bool up = false;
        for (std::size_t j = 0; j < m; ++j) {
          const double d = z[j] - x[f[j]];
          double t;
          if (d > 1e-12) {
            t = (ub[f[j]] - x[f[j]]) / d;
          } else if (d < -1e-12) {
            t = (lb[f[j]] - x[f[j]]) / d;
          } else {
            continue;
          }
          // The strict comparison gives ties to the lowest index. Another variable that reaches
          // its bound at the same t stays free and can block on a later pass with a step of zero.
          if (t < t_min) {
            t_min = t;
            block = f[j];
            up = d > 0;
          }
        }
        for (std::size_t j = 0; j < m; ++j) x[f[j]] = x[f[j]] + (t_min > 0.0 ? t_min : 0.0) * (z[j] - x[f[j]]);
        if (block != 5) {
          // Storing the bound itself removes the rounding error of the scaled step.
          x[block] = up ? ub[block] : lb[block];
          state[block] = up ? 2 : 1;
          newton_done = true;
        }
      }
    }
    // After a block the smaller free set is solved again before any bound is considered for
    // release.
    if (newton_done) continue;
    double gr[5], scale = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) s += h[i][k] * x[k];
      gr[i] = s + c[i];
      if (!std::isnan(gr[i]) && std::fabs(gr[i]) > scale) scale = std::fabs(gr[i]);
    }
    std::size_t release = 5;
    double best = 1e-9 * scale;
    for (std::size_t i = 0; i < n; ++i) {
      if (state[i] != 1 && state[i] != 2) continue;
      // Positive v means that moving off the bound into the box would lower the cost. Only the
      // variable with the largest v is released, one per pass, and it must exceed a tolerance that
      // grows with the largest gradient entry.
      const double v = state[i] == 1 ? -gr[i] : gr[i];
      if (v > best) {
        best = v;
        release = i;
      }
    }
    if (release == 5) return;
    state[release] = 0;
  }
}

// Random problems of every size that block, release and abandon Newton steps (an indefinite or
// singular H, degenerate and crossed bounds), in the shapes the IK's steps have: the solver's
// results equal the plain method's bit for bit.
TEST(BoxQp, KeptFactorGivesTheIteratesOfAFreshFactorisation) {
  unsigned seed = 777;
  auto rnd = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<double>((seed >> 8) & 0xffff) / 65535.0 * 2.0 - 1.0;
  };
  std::size_t differing = 0;
  for (int trial = 0; trial < 5000; ++trial) {
    const std::size_t n = 1 + static_cast<std::size_t>(trial % 5);
    // Size and kind repeat together every 20 trials, so each of the 20 pairs gets 250 of the 5000
    // trials.
    const int kind = (trial / 5) % 4;  // 0 well posed, 1 indefinite, 2 rank deficient, 3 odd bounds
    double a[5][5];
    for (auto& row : a)
      for (double& v : row) v = rnd();
    QpMatrix h{};
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        double s = i == j ? (kind == 1 ? -0.3 : kind == 2 ? 0.0 : 0.05) : 0.0;
        // The rank-deficient kind sums fewer columns: for n = 5 it uses 3, so H has rank 3 at most
        // and some pivots come out near zero.
        for (std::size_t k = 0; k < (kind == 2 ? n / 2 + 1 : n); ++k) s += a[i][k] * a[j][k];
        h[i][j] = s;
      }
    QpVector c{}, lb{}, ub{};
    for (std::size_t i = 0; i < n; ++i) {
      c[i] = 5 * rnd();
      lb[i] = -0.2 * std::fabs(rnd()) - 0.001;
      ub[i] = 0.2 * std::fabs(rnd()) + 0.001;
      // For n = 5, variables 1 and 4 get equal bounds and variable 2 gets bounds crossed by 0.1.
      if (kind == 3 && i % 3 == 1) ub[i] = lb[i];
      if (kind == 3 && i % 4 == 2) lb[i] = ub[i] + 0.1;
    }
    QpVector got{}, want{};
    box_qp_solve(n, h, c, lb, ub, got);
    reference_solve(n, h, c, lb, ub, want);
    // Comparing bytes tells 0.0 from -0.0, which == would not. Entries from n onwards are left
    // out.
    if (std::memcmp(got.data(), want.data(), n * sizeof(double)) != 0) {
      ++differing;
      ADD_FAILURE() << "trial " << trial << " n " << n << " kind " << kind;
    }
  }
  EXPECT_EQ(differing, 0u);
}

}  // namespace
