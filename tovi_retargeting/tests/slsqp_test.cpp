/*
 * Checks the bounded SLSQP minimizer on small analytic problems whose answers can be worked out by
 * hand, and then against Python's nlopt module. The objectives share one calling form: return the
 * value at x and, when g is not null, write the gradient into it. The list from problems() and the
 * script text describe the same runs in the same order, and the comparison pairs them by position.
 * Other tests cover evaluation limits, status codes, argument errors, exceptions and objectives
 * that return infinity or NaN.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tovi_retargeting/slsqp.hpp"
#include "tovi_testing/temp_home.hpp"

using namespace tovi_retargeting;

namespace {

// Minimum 0 at (1, 1). The start (-1.2, 1) used below gives a = 2.2 and b = -0.44, so the value is
// 4.84 + 19.36 = 24.2.
double rosenbrock(const double* x, double* g) {
  const double a = 1 - x[0], b = x[1] - x[0] * x[0];
  if (g) {
    g[0] = -2 * a - 400 * x[0] * b;
    g[1] = 200 * b;
  }
  return a * a + 100 * b * b;
}

// The first two entries lie outside the box from -1 to 1 used below, two lie exactly on its edge
// and two inside, so active, touching and inactive bounds all occur.
const std::array<double, 6> kCentre = {3, -2, 0.5, 1, -1, 0.25};

// A weighted sum of squares with no mixed terms. Each coordinate can be minimized alone, so the
// minimum inside a box is the centre clamped coordinate by coordinate.
double quad6(const double* x, double* g) {
  double f = 0;
  for (int i = 0; i < 6; ++i) {
    const double d = x[i] - kCentre[i];
    f += (i + 1) * d * d;
    if (g) g[i] = 2 * (i + 1) * d;
  }
  return f;
}

// Squared distance to (1, 2), the free minimum.
double circle(const double* x, double* g) {
  if (g) {
    g[0] = 2 * (x[0] - 1);
    g[1] = 2 * (x[1] - 2);
  }
  return (x[0] - 1) * (x[0] - 1) + (x[1] - 2) * (x[1] - 2);
}

// Inequality constraints hold when the function is at most 0, here x0 + x1 <= 1. The point (1, 2)
// breaks that by 2, so the constrained minimum of circle is its projection (0, 1), with value 2.
double halfplane(const double* x, double* g) {
  if (g) g[0] = g[1] = 1;
  return x[0] + x[1] - 1;
}

// Arguments of one minimize_bounded call, kept as data so that the comparison loop can run them
// all alike.
struct Problem {
  const char* name;
  ObjectiveFn f;
  std::vector<double> x0;
  std::vector<std::pair<double, double>> bounds;
  std::vector<ObjectiveFn> cons;
  int maxeval;
  StopTols tols;
};

// Entries must keep the order and numbers of the run(...) lines in kPython. In the tolerance
// initializer the third value is the absolute tolerance on f and the fourth the relative tolerance
// on x. A maxeval of 0 sets no evaluation limit, so quad6 stops by tolerance.
std::vector<Problem> problems() {
  std::vector<Problem> p;
  p.push_back({"rosen", rosenbrock, {-1.2, 1}, {{-2, 2}, {-1, 3}}, {}, 200, {{}, 0, 1e-12, 0}});
  p.push_back({"rosen3", rosenbrock, {-1.2, 1}, {{-2, 2}, {-1, 3}}, {}, 3, {{}, 0, 1e-12, 0}});
  p.push_back({"quad6", quad6, std::vector<double>(6, 0.0), std::vector<std::pair<double, double>>(6, {-1, 1}), {}, 0,
               {{}, 0, 1e-10, 0}});
  p.push_back({"circle", circle, {0, 0}, {{-5, 5}, {-5, 5}}, {halfplane}, 100, {{}, 0, 0, 1e-10}});
  return p;
}

// The same problems for Python's nlopt module; one line per problem: status f x...
const char* kPython = R"(import nlopt
def rosen(x, g):
    a = 1 - x[0]; b = x[1] - x[0] * x[0]
    if g.size > 0:
        g[0] = -2 * a - 400 * x[0] * b; g[1] = 200 * b
    return a * a + 100 * b * b
C = [3, -2, 0.5, 1, -1, 0.25]
def quad6(x, g):
    f = 0.0
    for i in range(6):
        d = x[i] - C[i]; f += (i + 1) * d * d
        if g.size > 0: g[i] = 2 * (i + 1) * d
    return f
def circle(x, g):
    if g.size > 0:
        g[0] = 2 * (x[0] - 1); g[1] = 2 * (x[1] - 2)
    return (x[0] - 1) ** 2 + (x[1] - 2) ** 2
def half(x, g):
    if g.size > 0:
        g[0] = 1.0; g[1] = 1.0
    return x[0] + x[1] - 1
def run(f, x0, lo, hi, cons, maxeval, ftol_abs, xtol_rel):
    o = nlopt.opt(nlopt.LD_SLSQP, len(x0))
    o.set_lower_bounds(lo); o.set_upper_bounds(hi)
    o.set_min_objective(f)
    for c in cons: o.add_inequality_constraint(c, 0.0)
    o.set_ftol_abs(ftol_abs); o.set_xtol_rel(xtol_rel); o.set_maxeval(maxeval)
    x = o.optimize(x0)
    print(o.last_optimize_result(), repr(o.last_optimum_value()), " ".join(repr(v) for v in x))
run(rosen, [-1.2, 1], [-2, -1], [2, 3], [], 200, 1e-12, 0)
run(rosen, [-1.2, 1], [-2, -1], [2, 3], [], 3, 1e-12, 0)
run(quad6, [0.0] * 6, [-1] * 6, [1] * 6, [], 0, 1e-10, 0)
run(circle, [0, 0], [-5, -5], [5, 5], [half], 100, 0, 1e-10)
)";

}  // namespace

TEST(Slsqp, MaxEvalOneReturnsStartPoint) {
  // Counted by the wrapper itself, so the limit is checked against real calls and not against a
  // number the minimizer reports.
  int evals = 0;
  ObjectiveFn f = [&](const double* x, double* g) {
    ++evals;
    return rosenbrock(x, g);
  };
  auto r = minimize_bounded(f, {0.5, 0.5}, {{-2, 2}, {-2, 2}}, {}, 1, StopTols{{}, 0, 1e-4, 0});
  EXPECT_EQ(r.status, MinimizeStatus::MaxEvalReached);
  // Running out of evaluations counts as success, since a usable point is returned.
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.x, (std::vector<double>{0.5, 0.5}));
  EXPECT_DOUBLE_EQ(r.value, rosenbrock(r.x.data(), nullptr));
  EXPECT_EQ(evals, 1);
}

TEST(Slsqp, EvaluationLimitBoundsTheRun) {
  for (int limit : {2, 5, 10}) {
    int evals = 0;
    ObjectiveFn f = [&](const double* x, double* g) {
      ++evals;
      return rosenbrock(x, g);
    };
    auto r = minimize_bounded(f, {-1.2, 1}, {{-2, 2}, {-1, 3}}, {}, limit, std::nullopt);
    EXPECT_EQ(r.status, MinimizeStatus::MaxEvalReached) << limit;
    EXPECT_EQ(evals, limit);
    // The best point seen is reported, so even two evaluations cannot give a value above the 24.2
    // of the start.
    EXPECT_LE(r.value, rosenbrock(std::vector<double>{-1.2, 1}.data(), nullptr));
  }
}

TEST(Slsqp, BoundedQuadraticConvergesToClippedCentre) {
  auto r = minimize_bounded(quad6, std::vector<double>(6, 0.0), std::vector<std::pair<double, double>>(6, {-1, 1}), {},
                            0, StopTols{{}, 0, 1e-12, 0});
  ASSERT_TRUE(r.success) << status_name(r.status);
  // The centre (3, -2, 0.5, 1, -1, 0.25) clamps to (1, -1, 0.5, 1, -1, 0.25).
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(r.x[i], std::clamp(kCentre[i], -1.0, 1.0), 1e-6) << i;
}

TEST(Slsqp, StatusNamesAndCodes) {
  const std::pair<int, const char*> table[] = {
      {1, "Success"},         {2, "StopValReached"}, {3, "FtolReached"},     {4, "XtolReached"},
      {5, "MaxEvalReached"},  {6, "MaxTimeReached"}, {-1, "Failure"},        {-2, "InvalidArgs"},
      {-3, "OutOfMemory"},    {-4, "RoundoffLimited"}, {-5, "ForcedStop"},   {0, "UnexpectedError"},
      {7, "UnexpectedError"}, {-6, "UnexpectedError"}};
  for (auto [code, name] : table) {
    EXPECT_EQ(status_name(status_from_code(code)), name) << code;
    // The successful codes are exactly 1 to 6. Code 0 and the codes beyond either end of the
    // table, 7 and -6, map to UnexpectedError and are not successes.
    EXPECT_EQ(is_success(status_from_code(code)), code >= 1 && code <= 6) << code;
  }
}

TEST(Slsqp, CallerErrorsThrowWithTheirMessage) {
  try {
    (void)minimize_bounded(rosenbrock, {0, 0}, {{-1, 1}}, {}, 10, std::nullopt);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Minimize Error: Bounds and x should have same size! Got 1 for bounds and 2 for x.");
  }
  // Here the bounds fit, so the call gets past that check and fails on the tolerance list, which
  // has one entry for two variables.
  try {
    (void)minimize_bounded(rosenbrock, {0, 0}, {{-1, 1}, {-1, 1}}, {}, 10, StopTols{{1e-3}, 0, 0, 0});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Minimize Error: xtol_abs should have x dim size (2), got 1");
  }
}

TEST(Slsqp, ObjectiveExceptionPropagates) {
  ObjectiveFn f = [](const double*, double*) -> double { throw std::runtime_error("boom"); };
  EXPECT_THROW((void)minimize_bounded(f, {0, 0}, {{-1, 1}, {-1, 1}}, {}, 10, std::nullopt), std::runtime_error);
}

TEST(Slsqp, NonFiniteValuesAreNeverBest) {
  // Infinite left of 0.3: the run must report a finite best value.
  ObjectiveFn f = [](const double* x, double* g) {
    // Returns without touching g, so on this side the minimizer gets no new gradient.
    if (x[0] < 0.3) return std::numeric_limits<double>::infinity();
    if (g) g[0] = 2 * x[0];
    return x[0] * x[0];
  };
  auto r = minimize_bounded(f, {0.9}, {{-1, 1}}, {}, 40, StopTols{{}, 0, 1e-12, 0});
  EXPECT_TRUE(std::isfinite(r.value));
  // Any point left of 0.3 has an infinite value, so a finite best value has to come from the right
  // side.
  EXPECT_GE(r.x[0], 0.3);
}

TEST(Slsqp, AgreesWithPythonNlopt) {
  const char* py = "/usr/bin/python3";
  if (!std::filesystem::exists(py)) GTEST_SKIP() << "no python3";
  tovi_testing::TempDir dir;
  const auto script = dir.path() / "cross.py";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python opens it.
  std::ofstream(script) << kPython;
  // Importing the module first gives a nonzero exit status when it is not installed, and the test
  // then skips. The import's error text is discarded.
  const std::string cmd = std::string(py) + " -c 'import nlopt' 2>/dev/null && " + py + " '" + script.string() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  // A line longer than the buffer arrives in pieces, which the append joins again.
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) text += buf;
  const int rc = pclose(pipe);
  if (rc != 0 || text.empty()) GTEST_SKIP() << "python3-nlopt not available";

  std::istringstream lines(text);
  for (const auto& p : problems()) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << p.name;
    std::istringstream in(line);
    int status = 0;
    double f = 0;
    in >> status >> f;
    std::vector<double> x(p.x0.size());
    for (auto& v : x) in >> v;
    auto r = minimize_bounded(p.f, p.x0, p.bounds, p.cons, p.maxeval, p.tols);
    // The enum values equal NLopt's own result codes, so the cast can be compared with the number
    // Python prints.
    EXPECT_EQ(static_cast<int>(r.status), status) << p.name;
    // Absolute for small values and relative for large ones: f = 2 allows a difference of 3e-12.
    EXPECT_NEAR(r.value, f, 1e-12 * (1 + std::fabs(f))) << p.name;
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(r.x[i], x[i], 1e-10) << p.name << " x" << i;
  }
}

TEST(Slsqp, StartOutsideBoundsIsRefused) {
  // NLopt checks the start point against the bounds before the first
  // evaluation; the retargeting solve always clamps its start point first.
  int evals = 0;
  ObjectiveFn f = [&](const double* x, double* g) {
    ++evals;
    return rosenbrock(x, g);
  };
  auto r = minimize_bounded(f, {3.0, 0.0}, {{-1, 1}, {-1, 1}}, {}, 10, std::nullopt);
  EXPECT_EQ(r.status, MinimizeStatus::InvalidArgs);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.x, (std::vector<double>{3.0, 0.0}));
  // The refusal comes before the objective is called at all.
  EXPECT_EQ(evals, 0);
}

TEST(Slsqp, NaNObjectiveNeverYieldsANaNPoint) {
  // Finite only at the start point: the run must report that point, not a NaN one.
  ObjectiveFn f = [](const double* x, double* g) {
    // Exact comparison works because 0.5 has an exact binary form and the start point reaches the
    // objective unchanged.
    if (x[0] == 0.5 && x[1] == 0.5) {
      if (g) g[0] = g[1] = 1.0;
      return 1.0;
    }
    if (g) g[0] = g[1] = std::numeric_limits<double>::quiet_NaN();
    return std::numeric_limits<double>::quiet_NaN();
  };
  auto r = minimize_bounded(f, {0.5, 0.5}, {{-1, 1}, {-1, 1}}, {}, 20, StopTols{{}, 0, 1e-4, 0});
  EXPECT_EQ(r.x, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(r.value, 1.0);

  // Never finite: a failure that keeps the start point.
  ObjectiveFn nan = [](const double*, double* g) {
    if (g) g[0] = g[1] = std::numeric_limits<double>::quiet_NaN();
    return std::numeric_limits<double>::quiet_NaN();
  };
  auto n = minimize_bounded(nan, {0.5, 0.5}, {{-1, 1}, {-1, 1}}, {}, 20, StopTols{{}, 0, 1e-4, 0});
  // Unlike the case above there is no finite value to fall back on, so the run must not claim
  // success.
  EXPECT_FALSE(n.success);
  EXPECT_EQ(n.x, (std::vector<double>{0.5, 0.5}));
}
