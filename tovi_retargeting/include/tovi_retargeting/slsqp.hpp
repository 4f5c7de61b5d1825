#pragma once
// Bounded minimisation with SLSQP (NLopt's LD_SLSQP) behind a small front that
// checks its arguments, sets the stop criteria and maps the outcome.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tovi_retargeting {

enum class MinimizeStatus : int {
  Success = 1,
  StopValReached = 2,
  FtolReached = 3,
  XtolReached = 4,
  MaxEvalReached = 5,
  MaxTimeReached = 6,
  Failure = -1,
  InvalidArgs = -2,
  OutOfMemory = -3,
  RoundoffLimited = -4,
  ForcedStop = -5,
  UnexpectedError = 0,
};

bool is_success(MinimizeStatus s);
// "Success", "FtolReached", ..., "Failure", "InvalidArgs", "UnexpectedError".
std::string_view status_name(MinimizeStatus s);
// Maps an optimizer result code; unknown codes are UnexpectedError.
MinimizeStatus status_from_code(int code);

// Objective or constraint: value at x; fills grad (x.size() entries) when it is not null.
using ObjectiveFn = std::function<double(const double* x, double* grad)>;

struct StopTols {
  std::vector<double> xtol_abs;  // empty: no absolute x test
  double ftol_rel = 0.0;
  double ftol_abs = 0.0;
  double xtol_rel = 0.0;
};

struct MinimizeOutcome {
  bool success = false;
  MinimizeStatus status = MinimizeStatus::UnexpectedError;
  std::vector<double> x;  // best point of the run
  double value = 0.0;
};

// Inequality constraints hold where their value is <= 0. maxeval <= 0 means no limit.
// Mismatched sizes of bounds or xtol_abs are caller errors and throw std::invalid_argument.
MinimizeOutcome minimize_bounded(const ObjectiveFn& objective, const std::vector<double>& x0,
                                 const std::vector<std::pair<double, double>>& bounds,
                                 const std::vector<ObjectiveFn>& inequality_constraints, std::int32_t maxeval,
                                 const std::optional<StopTols>& tols);

}  // namespace tovi_retargeting
