// The calibration fit: one Levenberg-Marquardt step, the whole fit, and a full run_calibration,
// beside Ceres Solver's Levenberg-Marquardt on the same residual problem with the same analytic
// Jacobian (dense normal-equation Cholesky, the same bounds and frozen parameters).
#include <tovi_testing/synthetic_hand.hpp>

#include <tovi_caliber/calibration.hpp>
#include <tovi_caliber/lm.hpp>
#include <tovi_caliber/params.hpp>
#include <tovi_caliber/residuals.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#ifdef TOVI_BENCH_HAVE_CERES
#include <ceres/ceres.h>
#endif

using namespace tovi_caliber;
namespace syn = tovi_caliber::synthetic;

namespace {

constexpr std::size_t kFramesPerPose = 8;

// Standard error off while a timed loop runs (the solver prints one summary line per fit).
class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 2);
      ::close(null);
    }
  }
  ~QuietStderr() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

struct Fixture {
  RecordedPoses recording;
  CalibrationProblem problem;
  InitialParams init;

  Fixture() {
    const HandModel truth = syn::perturbed_model();
    const JointLimits limits = syn::builtin_limits();
    const auto angles = syn::true_angles(truth, limits);
    recording = syn::recording(truth, angles, false, kFramesPerPose);
    QuietStderr quiet;
    auto poses = transform_poses(recording, false).value();
    const HandModel tmpl = syn::builtin_model();
    auto ik = QpIkSolver::from_skeleton_chains(tmpl, limits, calibration_qp_config()).value();
    init = initial_params(tmpl, poses, limits, ik, kCalibrationIkBudget).value();
    problem = {tmpl, std::move(poses), CalibrationWeights{}, limits};
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_ResidualsWithJacobian(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(evaluate_residuals(f.init.x0, f.problem, true));
}
BENCHMARK(BM_ResidualsWithJacobian)->Unit(benchmark::kMicrosecond);

void run_lm(benchmark::State& state, std::uint64_t maxiter) {
  const Fixture& f = fixture();
  LmOptions o = calibration_lm_options();
  o.maxiter = maxiter;
  const ResidualFunction fn = [&](std::span<const double> x, bool jac) { return evaluate_residuals(x, f.problem, jac); };
  double cost = 0;
  std::uint64_t iters = 0;
  QuietStderr quiet;
  for (auto _ : state) {
    auto r = lm_solve(fn, f.init.x0, f.init.bounds.lower, f.init.bounds.upper, DEFAULT_FIXED_PARAMS, o);
    cost = r.value().cost;
    iters = r.value().report.iterations;
  }
  state.counters["cost"] = cost;
  state.counters["iters"] = static_cast<double>(iters);
}

// The first outer iteration: Jacobian evaluation, J^T J, damped solves and trial evaluations
// until one step is accepted, then the Jacobian at the new point.
void BM_LmOneIteration(benchmark::State& state) { run_lm(state, 1); }
BENCHMARK(BM_LmOneIteration)->Unit(benchmark::kMillisecond);

void BM_LmFullFit(benchmark::State& state) { run_lm(state, 300); }
BENCHMARK(BM_LmFullFit)->Unit(benchmark::kMillisecond);

// Everything the calibrate procedure waits for: pose averaging, IK initialisation, the fit, the
// URDF writer, the temporary file, the evaluation and the re-root (no report).
void BM_RunCalibration(benchmark::State& state) {
  const Fixture& f = fixture();
  ::unsetenv("CALIBER_REPORT_DIR");
  std::string grade;
  QuietStderr quiet;
  for (auto _ : state) {
    auto r = run_calibration(f.recording, false);
    grade = r.value().quality.quality_grade;
  }
  state.SetLabel("grade " + grade);
}
BENCHMARK(BM_RunCalibration)->Unit(benchmark::kMillisecond);

#ifdef TOVI_BENCH_HAVE_CERES
// The residual count changes with the hyperextended joints; Ceres needs a fixed count, so the
// system is padded with zero residuals (which leaves the cost unchanged).
class CalibrationCost : public ceres::CostFunction {
 public:
  CalibrationCost(const CalibrationProblem& p, std::size_t n) : problem_(p), n_(n) {
    mutable_parameter_block_sizes()->push_back(static_cast<std::int32_t>(n));
    set_num_residuals(static_cast<int>(kMaxResiduals));
  }
  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    const std::span<const double> x(parameters[0], n_);
    const bool jac = jacobians != nullptr && jacobians[0] != nullptr;
    const ResidualSystem rs = evaluate_residuals(x, problem_, jac);
    if (rs.residuals.size() > kMaxResiduals) return false;
    std::fill(residuals, residuals + kMaxResiduals, 0.0);
    std::copy(rs.residuals.begin(), rs.residuals.end(), residuals);
    if (jac) {
      double* j = jacobians[0];
      std::fill(j, j + kMaxResiduals * n_, 0.0);
      for (std::size_t i = 0; i < rs.row_count(); ++i)
        for (const JacobianEntry& e : rs.row(i)) j[i * n_ + e.index] += e.value;
    }
    return true;
  }
  static constexpr std::size_t kMaxResiduals = 296 + 15 * 6;

 private:
  const CalibrationProblem& problem_;
  std::size_t n_;
};

void BM_CeresFullFit(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::size_t n = f.init.x0.size();
  double cost = 0;
  int iters = 0;
  for (auto _ : state) {
    std::vector<double> x = f.init.x0;
    ceres::Problem::Options po;
    po.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    po.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(po);
    CalibrationCost cost_fn(f.problem, n);
    problem.AddResidualBlock(&cost_fn, nullptr, x.data());
    for (std::size_t i = 0; i < n; ++i) {
      problem.SetParameterLowerBound(x.data(), static_cast<int>(i), f.init.bounds.lower[i]);
      problem.SetParameterUpperBound(x.data(), static_cast<int>(i), f.init.bounds.upper[i]);
    }
    const std::vector<int> fixed(DEFAULT_FIXED_PARAMS.begin(), DEFAULT_FIXED_PARAMS.end());
    ceres::SubsetManifold subset(static_cast<int>(n), fixed);
    problem.SetManifold(x.data(), &subset);
    ceres::Solver::Options so;
    so.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
    so.linear_solver_type = ceres::DENSE_NORMAL_CHOLESKY;
    so.max_num_iterations = 300;
    so.function_tolerance = 1e-10;
    so.gradient_tolerance = 1e-9;
    so.parameter_tolerance = 1e-10;
    so.num_threads = 1;
    so.logging_type = ceres::SILENT;
    ceres::Solver::Summary summary;
    ceres::Solve(so, &problem, &summary);
    cost = 2.0 * summary.final_cost;  // Ceres reports half the sum of squares
    iters = static_cast<int>(summary.iterations.size());
  }
  state.counters["cost"] = cost;
  state.counters["iters"] = iters;
}
BENCHMARK(BM_CeresFullFit)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
