/*
 * Drives lm_solve with small residual functions whose behaviour can be worked out by hand, and
 * checks the result, the counters in its report and the text it prints. A residual function fills
 * a ResidualSystem row by row: term() adds Jacobian entries to the open row, if a Jacobian is
 * wanted, and finish() closes the row with its residual. The tests go through run(), which
 * captures stderr during the solve.
 */
#include "tovi_caliber/lm.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <limits>
#include <string>

using namespace tovi_caliber;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

LmOptions opts() { return calibration_lm_options(); }

// r0 = x0 - 3, r1 = 2 (x1 + 1), r2 = 0.5 x0 x1 (a mild nonlinearity), plus an optional duplicate pair.
ResidualSystem toy(std::span<const double> x, bool jac) {
  // Terms must come before the finish() of their row. At (0, 0) the residuals are -3, 2 and 0, a
  // cost of 13.
  ResidualSystem rs(jac);
  if (jac) rs.term(0, 1.0);
  rs.finish(x[0] - 3.0);
  if (jac) {
    rs.term(1, 1.0);
    rs.term(1, 1.0);  // pairs with the same index add up
  }
  rs.finish(2.0 * (x[1] + 1.0));
  if (jac) {
    rs.term(0, 0.5 * x[1]);
    rs.term(1, 0.5 * x[0]);
  }
  rs.finish(0.5 * x[0] * x[1]);
  return rs;
}

struct Captured {
  tovi_core::Result<LmResult, std::string> result;
  std::string err;
};

Captured run(const ResidualFunction& fn, std::vector<double> x0, std::vector<double> lo, std::vector<double> hi,
             std::vector<std::uint64_t> fixed, LmOptions o = opts()) {
  testing::internal::CaptureStderr();
  auto r = lm_solve(fn, x0, lo, hi, fixed, o);
  // Braced initialisers are evaluated from left to right. The capture has to end here in any case,
  // because gtest allows one stderr capture at a time and the next run() starts another.
  return {std::move(r), testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(Lm, InputChecksInOrder) {
  struct Case {
    std::vector<double> x0, lo, hi;
    std::vector<std::uint64_t> fixed;
    const char* message;
  };
  // Cases with two faults pin down the order. A NaN in lower[0] is reported before the infinite
  // x0[1], so index 0 is checked first; crossed bounds come before x0 being outside them; and for
  // {3, 3} the range error comes before the duplicate.
  const Case cases[] = {
      {{0, 0}, {0}, {1, 1}, {}, "x0/lower length mismatch: 2 != 1"},
      {{0, 0}, {0, 0}, {1}, {}, "x0/upper length mismatch: 2 != 1"},
      {{0, kInf}, {kNan, 0}, {1, 1}, {}, "lower[0] is NaN"},
      {{0, kInf}, {0, 0}, {1, 1}, {}, "x0[1] is not finite: inf"},
      {{kNan, 0}, {0, 0}, {1, 1}, {}, "x0[0] is not finite: NaN"},
      {{0, 0}, {0, 0}, {kNan, 1}, {}, "upper[0] is NaN"},
      {{0.5, 0}, {1, 0}, {0.25, 1}, {}, "invalid bounds at index 0: lower 1 exceeds upper 0.25"},
      {{0, 2.5}, {0, -1}, {1, 1.5}, {}, "x0[1]=2.5 is outside bounds [-1, 1.5]"},
      {{0, 0}, {-kInf, -kInf}, {kInf, kInf}, {3, 3}, "fixed parameter index 3 out of bounds for full length 2"},
      {{0, 0}, {-kInf, -kInf}, {kInf, kInf}, {1, 1}, "duplicate fixed parameter index 1"},
      {{0, 0}, {-kInf, -kInf}, {kInf, kInf}, {2}, "fixed parameter index 2 out of bounds for full length 2"},
  };
  for (const auto& c : cases) {
    const auto out = run(toy, c.x0, c.lo, c.hi, c.fixed);
    ASSERT_FALSE(out.result.ok()) << c.message;
    EXPECT_EQ(out.result.error(), c.message);
    EXPECT_EQ(out.err, "");  // nothing is printed for a failure
  }
}

TEST(Lm, ConvergesWithInfiniteBoundsAndReportsDone) {
  const auto out = run(toy, {0, 0}, {-kInf, -kInf}, {kInf, kInf}, {});
  ASSERT_TRUE(out.result.ok()) << out.result.error();
  const LmResult& r = out.result.value();
  double cost = 0;
  for (double v : toy(r.x, false).residuals) cost += v * v;
  // Exact equality is intended: the reported cost must be the sum of squares at the returned x,
  // added in the same order, and not a predicted value or that of another step.
  EXPECT_EQ(r.cost, cost);
  EXPECT_EQ(r.report.final_cost, r.cost);
  EXPECT_GT(r.report.iterations, 0u);
  // At (3, -1) the residuals are 0, 0 and -1.5, a cost of 2.25, so the minimum cannot lie above
  // that.
  EXPECT_LT(r.cost, 2.3);
  // One trial evaluation per inner try, one Jacobian evaluation per accepted step plus the first.
  EXPECT_GE(r.report.residual_evals, r.report.jacobian_evals + r.report.iterations);
  EXPECT_EQ(r.report.jacobian_evals, r.report.iterations + 1);
  // The elapsed time varies between runs, so the text before it and the text after it are checked
  // separately.
  const std::string prefix = fmt::format("[lm] done: {} iters, {} residual evals ({} with Jacobian) in ",
                                         r.report.iterations, r.report.residual_evals, r.report.jacobian_evals);
  EXPECT_EQ(out.err.substr(0, prefix.size()), prefix);
  EXPECT_NE(out.err.find(fmt::format("s, final cost = {} ({})\n", numfmt::fixed(r.cost, 4), r.report.stop_reason)),
            std::string::npos)
      << out.err;
  // Without verbose, the summary is the sole line printed.
  EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1);
}

TEST(Lm, StartAtSolutionStopsOnGtol) {
  // r = x - 1 at x = 1.
  auto fn = [](std::span<const double> x, bool jac) {
    ResidualSystem rs(jac);
    if (jac) rs.term(0, 1.0);
    rs.finish(x[0] - 1.0);
    return rs;
  };
  const auto out = run(fn, {1.0}, {-kInf}, {kInf}, {});
  ASSERT_TRUE(out.result.ok());
  // The residual is 0 at the start, so the gradient is zero too: one evaluation with its Jacobian
  // is enough, and no step is tried.
  EXPECT_EQ(std::string(out.result->report.stop_reason), "gtol");
  EXPECT_EQ(out.result->report.iterations, 0u);
  EXPECT_EQ(out.result->report.residual_evals, 1u);
  EXPECT_EQ(out.result->report.jacobian_evals, 1u);
  // The 60 characters end in "0.", so this also expects the solve to take less than a second.
  EXPECT_EQ(out.err.substr(0, 60), "[lm] done: 0 iters, 1 residual evals (1 with Jacobian) in 0.");
}

TEST(Lm, EveryParameterFixedReturnsX0) {
  // The fixed indices are given out of order on purpose; they need not be sorted.
  const auto out = run(toy, {0.5, 0.25}, {-kInf, -kInf}, {kInf, kInf}, {1, 0});
  ASSERT_TRUE(out.result.ok());
  EXPECT_EQ(out.result->x, (std::vector<double>{0.5, 0.25}));
  EXPECT_EQ(std::string(out.result->report.stop_reason), "gtol");
  double cost = 0;
  for (double v : toy(std::vector<double>{0.5, 0.25}, false).residuals) cost += v * v;
  // The cost is still evaluated with nothing free to move: residuals -2.5, 2.5 and 0.0625 give
  // 12.50390625.
  EXPECT_EQ(out.result->cost, cost);
}

TEST(Lm, FixedEntriesKeepX0AndTheirColumnsAreIgnored) {
  const auto out = run(toy, {0.5, 0.25}, {-kInf, -kInf}, {kInf, kInf}, {1});
  ASSERT_TRUE(out.result.ok());
  // Compared exactly, since a fixed entry must be carried over and not recomputed.
  EXPECT_EQ(out.result->x[1], 0.25);
  EXPECT_NE(out.result->x[0], 0.5);
}

TEST(Lm, PinnedParameterStaysOnItsBound) {
  // Minimum at x0 = 3 beyond the upper bound 2: the trial clamps exactly onto 2.
  const auto out = run(toy, {0.0, 0.0}, {-kInf, -kInf}, {2.0, kInf}, {});
  ASSERT_TRUE(out.result.ok());
  // Exact, because clamping yields the bound itself and not a value close to it.
  EXPECT_EQ(out.result->x[0], 2.0);
  // Starting on the lower bound with the gradient pushing down: stays.
  auto fn = [](std::span<const double> x, bool jac) {
    ResidualSystem rs(jac);
    if (jac) rs.term(0, 1.0);
    rs.finish(x[0] + 5.0);
    if (jac) rs.term(1, 1.0);
    rs.finish(x[1] - 1.0);
    return rs;
  };
  // The first residual pulls x0 towards -5, below its bound of 0, while x1 is free to reach 1. A
  // parameter held at its bound must not stop the others from converging.
  const auto out2 = run(fn, {0.0, 0.0}, {0.0, -kInf}, {kInf, kInf}, {});
  ASSERT_TRUE(out2.result.ok());
  EXPECT_EQ(out2.result->x[0], 0.0);
  EXPECT_NEAR(out2.result->x[1], 1.0, 1e-9);
}

TEST(Lm, NoProgressFailsWithItsText) {
  // A Jacobian that points the wrong way: no step reduces the cost.
  auto fn = [](std::span<const double> x, bool jac) {
    ResidualSystem rs(jac);
    // The true derivative is +1. From x = 0 with residual -1, the wrong sign sends steps towards
    // negative x: at -0.5 the cost is 2.25 instead of 1. Every trial is rejected, until lambda
    // reaches its maximum.
    if (jac) rs.term(0, -1.0);
    rs.finish(x[0] - 1.0);
    return rs;
  };
  const auto out = run(fn, {0.0}, {-kInf}, {kInf}, {});
  ASSERT_FALSE(out.result.ok());
  EXPECT_EQ(out.result.error(),
            "LM made no progress from x0 (stopped on lambda_max, cost 1);          the residual system is likely "
            "ill-posed or contains non-finite values");
  EXPECT_EQ(out.err, "");
}

TEST(Lm, ResidualSystemErrors) {
  struct Case {
    ResidualFunction fn;
    const char* message;
  };
  const Case cases[] = {
      {[](std::span<const double>, bool jac) { return ResidualSystem(jac); }, "residual system is empty"},
      {[](std::span<const double> x, bool jac) {
         ResidualSystem rs(jac);
         // Pushing the residual directly bypasses finish(), so no Jacobian row is closed: one
         // residual against zero rows.
         rs.residuals.push_back(x[0]);
         return rs;
       },
       "Jacobian rows (0) do not match residual count (1)"},
      {[](std::span<const double> x, bool jac) {
         ResidualSystem rs(jac);
         // These cases start from a single parameter, so 0 is the sole valid column.
         if (jac) rs.term(7, 1.0);
         rs.finish(x[0]);
         return rs;
       },
       "Jacobian column 7 out of range for full length 1"},
      {[](std::span<const double>, bool jac) {
         ResidualSystem rs(jac);
         // The row is well formed, so the solver gets past the shape checks and fails on the cost
         // itself.
         rs.finish(kNan);
         return rs;
       },
       "initial cost is not finite (NaN); check the residual inputs for NaN/inf"},
  };
  for (const auto& c : cases) {
    const auto out = run(c.fn, {1.0}, {-kInf}, {kInf}, {});
    ASSERT_FALSE(out.result.ok()) << c.message;
    EXPECT_EQ(out.result.error(), c.message);
  }
}

TEST(Lm, FtolNeedsTwoSmallStepsInARow) {
  // Each accepted step of this residual reduces the cost by a small relative amount: with a huge
  // ftol every reduction is "small", so the solver stops after exactly two steps.
  LmOptions o = opts();
  // The cost is never negative, so a step can reduce it by at most its full value, a ratio of 1.
  // With a limit of 10, any accepted step counts as small.
  o.ftol = 10.0;
  o.lambda_init = 1e3;  // short steps
  const auto out = run(toy, {0.0, 0.0}, {-kInf, -kInf}, {kInf, kInf}, {}, o);
  ASSERT_TRUE(out.result.ok());
  EXPECT_EQ(std::string(out.result->report.stop_reason), "ftol");
  // One small step must not stop the solver, and the second in a row must.
  EXPECT_EQ(out.result->report.iterations, 2u);
  // maxiter 0 behaves like 1.
  o = opts();
  o.maxiter = 0;
  const auto one = run(toy, {0.0, 0.0}, {-kInf, -kInf}, {kInf, kInf}, {}, o);
  ASSERT_TRUE(one.result.ok());
  EXPECT_EQ(std::string(one.result->report.stop_reason), "maxiter");
  EXPECT_EQ(one.result->report.iterations, 1u);
}

TEST(Lm, VerboseWritesOneLinePerStep) {
  LmOptions o = opts();
  o.verbose = true;
  // Two steps give the lines for iter 0 and iter 1. The summary then says 2, as it counts steps
  // while the lines number them from zero.
  o.maxiter = 2;
  const auto out = run(toy, {0.0, 0.0}, {-kInf, -kInf}, {kInf, kInf}, {}, o);
  ASSERT_TRUE(out.result.ok());
  EXPECT_EQ(out.err.substr(0, 19), "[lm] iter   0  cost");
  EXPECT_NE(out.err.find("\n[lm] iter   1  cost "), std::string::npos);
  EXPECT_NE(out.err.find("\n[lm] done: 2 iters"), std::string::npos);
}
