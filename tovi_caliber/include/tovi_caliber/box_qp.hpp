// Box-constrained convex QP in at most 5 variables (primal active set):
//   minimise 1/2 x^T H x + c^T x  subject to  lb <= x <= ub.
#pragma once

#include <array>
#include <cstddef>

namespace tovi_caliber {

inline constexpr std::size_t kBoxQpMax = 5;
using QpMatrix = std::array<std::array<double, kBoxQpMax>, kBoxQpMax>;
using QpVector = std::array<double, kBoxQpMax>;

/// Solves into x (n in 1..5; entries beyond n are untouched). No allocation, no error result.
void box_qp_solve(std::size_t n, const QpMatrix& h, const QpVector& c, const QpVector& lb, const QpVector& ub,
                  QpVector& x);

}  // namespace tovi_caliber
