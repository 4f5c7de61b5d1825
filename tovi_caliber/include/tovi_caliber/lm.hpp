// Bounded Levenberg-Marquardt over the free entries of a parameter vector.
#pragma once

#include "tovi_caliber/residuals.hpp"

#include <tovi_core/result.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tovi_caliber {

struct LmOptions {
  std::uint64_t maxiter = 0;
  double ftol = 0.0;
  double xtol = 0.0;
  double gtol = 0.0;
  double lambda_init = 0.0;
  double lambda_max = 0.0;
  bool verbose = false;
};

/// The options of the calibration run.
LmOptions calibration_lm_options();

struct LmReport {
  const char* stop_reason = "";  // "gtol", "ftol", "xtol", "maxiter", "lambda_max"
  std::uint64_t iterations = 0;
  std::uint64_t residual_evals = 0;
  std::uint64_t jacobian_evals = 0;
  double final_cost = 0.0;
};

struct LmResult {
  std::vector<double> x;
  double cost = 0.0;
  LmReport report;
};

/// Residual function: full parameter vector and the Jacobian request flag.
using ResidualFunction = std::function<ResidualSystem(std::span<const double>, bool)>;

/// Minimises the plain sum of squared residuals in lower <= x <= upper with `fixed` held at x0.
/// Writes the "[lm] done: ..." line to standard error on success.
tovi_core::Result<LmResult, std::string> lm_solve(const ResidualFunction& residuals, std::span<const double> x0,
                                                  std::span<const double> lower, std::span<const double> upper,
                                                  std::span<const std::uint64_t> fixed, const LmOptions& options);

}  // namespace tovi_caliber
