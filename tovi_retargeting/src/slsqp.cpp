/*
 * Wraps NLopt's SLSQP solver behind C++ callables, vectors and a status type. minimize_bounded
 * sets up one solver per call, and NLopt calls back through trampoline for the objective and the
 * constraints. Exceptions thrown by those callables are stored, the solver is stopped, and the
 * exception is rethrown once NLopt has returned. The lowest finite objective value met on the way
 * is kept as a fallback for a run that ends on a non-finite result.
 */
#include "tovi_retargeting/slsqp.hpp"

#include <fmt/format.h>
#include <nlopt.h>

#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>

namespace tovi_retargeting {

// Relies on NLopt's convention that positive codes are successes and negative ones failures;
// stopping at the evaluation limit counts as success.
bool is_success(MinimizeStatus s) { return static_cast<int>(s) > 0; }

std::string_view status_name(MinimizeStatus s) {
  switch (s) {
    case MinimizeStatus::Success: return "Success";
    case MinimizeStatus::StopValReached: return "StopValReached";
    case MinimizeStatus::FtolReached: return "FtolReached";
    case MinimizeStatus::XtolReached: return "XtolReached";
    case MinimizeStatus::MaxEvalReached: return "MaxEvalReached";
    case MinimizeStatus::MaxTimeReached: return "MaxTimeReached";
    case MinimizeStatus::Failure: return "Failure";
    case MinimizeStatus::InvalidArgs: return "InvalidArgs";
    case MinimizeStatus::OutOfMemory: return "OutOfMemory";
    case MinimizeStatus::RoundoffLimited: return "RoundoffLimited";
    case MinimizeStatus::ForcedStop: return "ForcedStop";
    case MinimizeStatus::UnexpectedError: return "UnexpectedError";
  }
  return "UnexpectedError";
}

// The range is tested before the cast so that an unknown code such as 0 or 7 becomes
// UnexpectedError, not an unnamed enum value.
MinimizeStatus status_from_code(int code) {
  if ((code >= 1 && code <= 6) || (code <= -1 && code >= -5)) return static_cast<MinimizeStatus>(code);
  return MinimizeStatus::UnexpectedError;
}

namespace {

// The best finite objective value seen, kept beside the optimizer's own record.
struct BestPoint {
  double value = std::numeric_limits<double>::infinity();
  std::vector<double> x;
};

// Holds borrowed pointers only. What they point to lives in minimize_bounded or its caller and
// must outlast the nlopt_optimize call.
struct Callback {
  const ObjectiveFn* fn;
  nlopt_opt opt;
  std::exception_ptr* error;
  BestPoint* best;  // objective only
};

bool all_finite(const std::vector<double>& v) {
  for (double d : v) {
    if (!std::isfinite(d)) return false;
  }
  return true;
}

double trampoline(unsigned n, const double* x, double* grad, void* data) {
  auto* cb = static_cast<Callback*>(data);
  try {
    const double f = (*cb->fn)(x, grad);
    // The isfinite test keeps negative infinity from becoming the best value. The point is copied
    // because x belongs to NLopt and may change after the callback.
    if (cb->best && std::isfinite(f) && f < cb->best->value) {
      cb->best->value = f;
      cb->best->x.assign(x, x + n);
    }
    return f;
  } catch (...) {
    // Exceptions must not cross the optimizer's C frames: stop it and rethrow later.
    if (!*cb->error) *cb->error = std::current_exception();
    nlopt_force_stop(cb->opt);
    return std::numeric_limits<double>::infinity();
  }
}

struct OptDeleter {
  void operator()(nlopt_opt o) const { nlopt_destroy(o); }
};

}  // namespace

// Minimizes from x0 within the bounds, treating each constraint as satisfied when its value is at
// most 0. Size mismatches throw, while solver trouble is reported through the outcome's status.
// The callables must write the gradient when its pointer is not null.
MinimizeOutcome minimize_bounded(const ObjectiveFn& objective, const std::vector<double>& x0,
                                 const std::vector<std::pair<double, double>>& bounds,
                                 const std::vector<ObjectiveFn>& inequality_constraints, std::int32_t maxeval,
                                 const std::optional<StopTols>& tols) {
  const std::size_t n = x0.size();
  MinimizeOutcome out;
  out.x = x0;
  if (bounds.size() != n) {
    throw std::invalid_argument(fmt::format(
        "Minimize Error: Bounds and x should have same size! Got {} for bounds and {} for x.", bounds.size(), n));
  }
  std::vector<double> lower(n), upper(n);
  for (std::size_t i = 0; i < n; ++i) {
    lower[i] = bounds[i].first;
    upper[i] = bounds[i].second;
  }
  if (tols && !tols->xtol_abs.empty() && tols->xtol_abs.size() != n) {
    throw std::invalid_argument(
        fmt::format("Minimize Error: xtol_abs should have x dim size ({}), got {}", n, tols->xtol_abs.size()));
  }

  // Ownership by unique_ptr frees the solver on each way out, including the rethrow below.
  std::unique_ptr<nlopt_opt_s, OptDeleter> opt(nlopt_create(NLOPT_LD_SLSQP, static_cast<unsigned>(n)));
  if (!opt) {
    out.status = MinimizeStatus::OutOfMemory;
    out.value = std::numeric_limits<double>::infinity();
    return out;
  }
  std::exception_ptr error;
  BestPoint best_seen;
  Callback obj_cb{&objective, opt.get(), &error, &best_seen};
  std::vector<Callback> con_cbs;
  con_cbs.reserve(inequality_constraints.size());
  for (const auto& c : inequality_constraints) con_cbs.push_back(Callback{&c, opt.get(), &error, nullptr});

  nlopt_set_lower_bounds(opt.get(), lower.data());
  nlopt_set_upper_bounds(opt.get(), upper.data());
  nlopt_set_min_objective(opt.get(), trampoline, &obj_cb);
  // The solver keeps the address of each element, so con_cbs must not grow or move from here on.
  for (auto& cb : con_cbs) nlopt_add_inequality_constraint(opt.get(), trampoline, &cb, 0.0);
  // Minus infinity switches off stopping at a target value.
  nlopt_set_stopval(opt.get(), -std::numeric_limits<double>::infinity());
  const StopTols t = tols.value_or(StopTols{});
  nlopt_set_ftol_rel(opt.get(), t.ftol_rel);
  nlopt_set_ftol_abs(opt.get(), t.ftol_abs);
  nlopt_set_xtol_rel(opt.get(), t.xtol_rel);
  if (!t.xtol_abs.empty()) nlopt_set_xtol_abs(opt.get(), t.xtol_abs.data());
  // NLopt reads a maxeval of zero or less as no limit, just as the zero maxtime below means no
  // time limit.
  nlopt_set_maxeval(opt.get(), maxeval);
  nlopt_set_maxtime(opt.get(), 0.0);

  double best = std::numeric_limits<double>::infinity();
  const int code = nlopt_optimize(opt.get(), out.x.data(), &best);
  // A stored exception takes priority over the code, which would merely say that the run was
  // stopped by force.
  if (error) std::rethrow_exception(error);
  out.status = status_from_code(code);
  out.value = best;
  // The optimizer can end on a point whose value was NaN (it then reports that
  // point, even with a success status). Never hand such a point on: fall back
  // to the best finite evaluation, or call the run a failure when there was none.
  if (!all_finite(out.x) || !std::isfinite(out.value)) {
    // best_seen ignores constraints, so its point could break one; it is used only when there are
    // none. The status stays as NLopt gave it, so a failed run remains a failure even with a
    // usable point.
    if (!best_seen.x.empty() && inequality_constraints.empty()) {
      out.x = best_seen.x;
      out.value = best_seen.value;
    } else if (!all_finite(out.x)) {
      out.x = x0;
      out.value = std::numeric_limits<double>::infinity();
      if (is_success(out.status)) out.status = MinimizeStatus::Failure;
    }
  }
  out.success = is_success(out.status);
  return out;
}

}  // namespace tovi_retargeting
