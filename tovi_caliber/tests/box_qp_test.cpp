#include "tovi_caliber/box_qp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tovi_caliber;

namespace {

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
    if (x[i] > lb[i] + 1e-12 && x[i] < ub[i] - 1e-12) {
      EXPECT_NEAR(g[i], 0.0, 1e-9);
    }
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
        double s = i == j ? 0.1 : 0.0;
        for (std::size_t k = 0; k < n; ++k) s += a[i][k] * a[j][k];
        h[i][j] = s;
      }
    QpVector c{}, lb{}, ub{}, x{};
    for (std::size_t i = 0; i < n; ++i) {
      c[i] = 3 * rnd();
      lb[i] = -std::fabs(rnd()) - 0.01;
      ub[i] = std::fabs(rnd()) + 0.01;
    }
    box_qp_solve(n, h, c, lb, ub, x);
    for (std::size_t i = 0; i < n; ++i) {
      double g = c[i];
      for (std::size_t k = 0; k < n; ++k) g += h[i][k] * x[k];
      ASSERT_GE(x[i], lb[i]);
      ASSERT_LE(x[i], ub[i]);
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

}  // namespace
