// How each method's error tracks its tolerance and what it spends, pinned per method and
// tolerance on problems whose solutions are known, and on two classic stiff problems against
// references. The recorded figures are today's; the margins let a refactor that keeps step
// counts within a few percent pass, and fail a wrong error constant (every method's local error
// moves with it by a factor near 2 when the constant is off by 2) or an order choice that no
// longer lowers or raises the order (the cost moves by far more than the margin).
//
// Every run prints its row in the syntax of the tables below, so a deliberate change of a method
// is recorded by pasting the new rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "solvers/integrate.h"
#include "test_problems.h"

namespace {

using solvers::Options;
using solvers::Vector;

// Margins around the recorded figures.
constexpr double kEvalMargin = 0.10;       // f evaluations: within 10 % either way
constexpr double kBudgetMargin = 0.15;     // Jacobians and LU factorisations: at most 15 % more
constexpr double kMedianFactor = 1.3;      // median local error: within a factor 1.3 either way
constexpr double kErrorBoundFactor = 1.5;  // largest local and global errors: at most 1.5 times

struct CostCase {
  const char* method;
  const char* problem;  // "oscillator" or "stiffDecay"
  double relTol;        // AbsTol is RelTol / 100
  long nfev, njev, ndecomp;
  double localMedian;  // median over steps of the local error, in units of RelTol
  double localMax;     // largest local error of a step, in units of RelTol
  double globalError;  // largest error at the end and at 399 interior samples, units of RelTol
};

void PrintTo(const CostCase& c, std::ostream* os) {
  *os << c.method << " " << c.problem << " " << c.relTol;
}

struct Measured {
  solvers::Result result;
  double localMedian = 0, localMax = 0, globalError = 0;
};

// The local error of a step is the distance of its end from the exact solution through its
// start, in the weighted norm of the error test (max over components of |error| / max(|y|,
// |ynew|, AbsTol / RelTol)); the global error is the absolute distance from the solution through
// y0 (the states are of size 1).
Measured measure(const CostCase& c) {
  const test_problems::KnownProblem p = std::string(c.problem) == "oscillator"
                                            ? test_problems::oscillator()
                                            : test_problems::stiffDecay();
  Options o;
  o.RelTol = c.relTol;
  o.AbsTol = c.relTol * 1e-2;
  const double threshold = o.AbsTol / o.RelTol;
  std::vector<double> local;
  double ta = p.t0;
  Vector ya = p.y0;
  o.outputFcn = [&](double t, const Vector& y, std::string_view flag) {
    if (!flag.empty()) return 0;
    const Vector exact = p.flow(ta, t, ya);
    double e = 0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
      const double denom = std::max({std::abs(ya[i]), std::abs(y[i]), threshold});
      e = std::max(e, std::abs(y[i] - exact[i]) / denom);
    }
    local.push_back(e / c.relTol);
    ta = t;
    ya = y;
    return 0;
  };
  Measured m;
  for (int i = 1; i < 400; ++i) o.sampleTimes.push_back(p.t0 + (p.t1 - p.t0) * (i + 0.37) / 400);
  o.sampleFcn = [&](double t, const Vector& y) {
    m.globalError = std::max(m.globalError, (y - p.exact(t)).cwiseAbs().maxCoeff() / c.relTol);
  };
  m.result = solvers::solve(c.method, p.f, p.t0, p.t1, p.y0, o);
  m.globalError =
      std::max(m.globalError, (m.result.yLast - p.exact(p.t1)).cwiseAbs().maxCoeff() / c.relTol);
  std::sort(local.begin(), local.end());
  if (!local.empty()) {
    m.localMedian = local[local.size() / 2];
    m.localMax = local.back();
  }
  const auto& s = m.result.stats;
  std::printf("    {\"%s\", \"%s\", %g, %ld, %ld, %ld, %.3g, %.3g, %.3g},\n", c.method, c.problem,
              c.relTol, s.nfev, s.njev, s.ndecomp, m.localMedian, m.localMax, m.globalError);
  return m;
}

// One run per case, shared by the tests of the case.
const Measured& run(const CostCase& c) {
  static std::map<std::string, Measured> runs;
  char key[128];
  std::snprintf(key, sizeof key, "%s %s %g", c.method, c.problem, c.relTol);
  auto found = runs.find(key);
  if (found == runs.end()) found = runs.emplace(key, measure(c)).first;
  return found->second;
}

// Today's figures: steps, f evaluations (the re-evaluations at reported points included),
// Jacobians, LU factorisations and errors of each method.
const CostCase kCases[] = {
    {"ode45", "oscillator", 1e-4, 163, 0, 0, 0.0332, 0.107, 0.697},
    {"ode45", "oscillator", 1e-7, 577, 0, 0, 0.00587, 0.0175, 0.537},
    {"ode45", "oscillator", 1e-10, 2323, 0, 0, 0.00117, 0.00903, 0.481},
    {"ode45", "stiffDecay", 1e-4, 19255, 0, 0, 0.269, 1.1, 0.867},
    {"ode45", "stiffDecay", 1e-7, 32911, 0, 0, 0.227, 0.627, 0.276},
    {"ode23", "oscillator", 1e-4, 403, 0, 0, 0.0238, 0.141, 3.67},
    {"ode23", "oscillator", 1e-7, 3811, 0, 0, 0.00201, 0.0139, 3.31},
    {"ode23", "stiffDecay", 1e-4, 12004, 0, 0, 1.11, 1.77, 1.25},
    {"ode23", "stiffDecay", 1e-7, 23191, 0, 0, 1.13, 1.51, 1.74},
    {"ode113", "oscillator", 1e-4, 79, 0, 0, 0.0631, 1.35, 2.24},
    {"ode113", "oscillator", 1e-7, 164, 0, 0, 0.00946, 2.3, 0.975},
    {"ode113", "oscillator", 1e-10, 255, 0, 0, 0.01, 0.269, 0.239},
    {"ode113", "stiffDecay", 1e-4, 13414, 0, 0, 0.521, 8.82, 9.83},
    {"ode113", "stiffDecay", 1e-7, 13694, 0, 0, 0.507, 10.1, 7.37},
    {"ode23s", "oscillator", 1e-4, 963, 156, 169, 0.45, 0.999, 20.9},
    {"ode23s", "oscillator", 1e-7, 9601, 1600, 1600, 0.509, 0.666, 198},
    {"ode23s", "stiffDecay", 1e-4, 3528, 705, 706, 0.164, 0.471, 0.195},
    {"ode23s", "stiffDecay", 1e-7, 55303, 11058, 11064, 0.418, 0.707, 0.708},
    {"ode23t", "oscillator", 1e-4, 470, 1, 197, 0.45, 0.982, 27.6},
    {"ode23t", "oscillator", 1e-7, 4554, 1, 2020, 0.51, 0.613, 260},
    {"ode23t", "stiffDecay", 1e-4, 400, 1, 165, 0.431, 1.68, 4.18},
    {"ode23t", "stiffDecay", 1e-7, 3809, 1, 1695, 0.503, 0.802, 40.6},
    {"ode23tb", "oscillator", 1e-4, 750, 1, 153, 0.429, 0.994, 22},
    {"ode23tb", "oscillator", 1e-7, 7288, 1, 1586, 0.509, 0.649, 205},
    {"ode23tb", "stiffDecay", 1e-4, 572, 1, 127, 0.435, 0.897, 3.32},
    {"ode23tb", "stiffDecay", 1e-7, 5693, 1, 1319, 0.506, 0.922, 32.1},
    {"ode15s", "oscillator", 1e-4, 201, 1, 25, 0.282, 1.15, 10.4},
    {"ode15s", "oscillator", 1e-7, 433, 1, 35, 0.416, 1.03, 36.4},
    {"ode15s", "oscillator", 1e-10, 1147, 1, 42, 0.452, 1.03, 153},
    {"ode15s", "stiffDecay", 1e-4, 264, 1, 39, 0.121, 1.59, 1.28},
    {"ode15s", "stiffDecay", 1e-7, 577, 1, 52, 0.328, 1.25, 3.66},
    {"ode15s", "stiffDecay", 1e-10, 1556, 1, 61, 0.446, 1.13, 9.79},
};

// "1em4" for 1e-4: test names allow letters, digits and underscores only.
std::string tolName(double relTol) {
  char tol[16];
  std::snprintf(tol, sizeof tol, "%.0e", relTol);
  std::string name;
  for (const char* ch = tol; *ch; ++ch) {
    if (*ch == '-') {
      name += 'm';
    } else if (*ch != '+' && !(*ch == '0' && ch[-1] == '-')) {
      name += *ch;
    }
  }
  return name;
}

std::string caseName(const CostCase& c) {
  std::string name = std::string(c.method) + "_" + c.problem + "_";
  return name + tolName(c.relTol);
}

class AccuracyAndCost : public ::testing::TestWithParam<CostCase> {};

TEST_P(AccuracyAndCost, LocalErrorTracksTheTolerance) {
  const CostCase& c = GetParam();
  const Measured& m = run(c);
  ASSERT_TRUE(m.result.completed) << m.result.message;
  EXPECT_GE(m.localMedian, c.localMedian / kMedianFactor);
  EXPECT_LE(m.localMedian, c.localMedian * kMedianFactor);
  EXPECT_LE(m.localMax, c.localMax * kErrorBoundFactor);
}

TEST_P(AccuracyAndCost, GlobalErrorStaysWithinItsBound) {
  const CostCase& c = GetParam();
  const Measured& m = run(c);
  ASSERT_TRUE(m.result.completed) << m.result.message;
  EXPECT_LE(m.globalError, c.globalError * kErrorBoundFactor);
}

TEST_P(AccuracyAndCost, SpendsTheRecordedEvaluations) {
  const CostCase& c = GetParam();
  const auto& s = run(c).result.stats;
  EXPECT_GE(s.nfev, c.nfev * (1 - kEvalMargin));
  EXPECT_LE(s.nfev, c.nfev * (1 + kEvalMargin));
  EXPECT_LE(s.njev, c.njev * (1 + kBudgetMargin) + 1);
  EXPECT_LE(s.ndecomp, c.ndecomp * (1 + kBudgetMargin) + 1);
}

INSTANTIATE_TEST_SUITE_P(KnownSolutions, AccuracyAndCost, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return caseName(info.param); });

TEST(AccuracyAndCostTable, CoversEveryMethod) {
  for (const solvers::Method& m : solvers::kMethods) {
    const bool found = std::any_of(std::begin(kCases), std::end(kCases),
                                   [&](const CostCase& c) { return m.keyword == c.method; });
    EXPECT_TRUE(found) << m.keyword << " has no recorded accuracy and cost";
  }
}

// ---- stiff reference problems ----

// Van der Pol with mu = 1000 over [0, 3000] and Robertson's chemical kinetics over [0, 1e5]:
// each stiff method must solve them in a few thousand steps at most (an explicit method needs
// millions) with a final state close to a reference computed independently at RelTol 1e-13 by
// a BDF code. The sharp turns of Van der Pol and the long quiet tail of Robertson need the
// order and step choice to lower as well as raise.
struct StiffProblem {
  solvers::Rhs f;
  double tEnd;
  Vector y0, reference;
  double absTol;
};

StiffProblem stiffProblem(const std::string& name) {
  if (name == "VanDerPol") {
    Vector y0(2), ref(2);
    y0 << 2, 0;
    ref << -1.5106069364525692, 0.0011783800011248731;
    return {[](double, const Vector& y, Vector& dy) {
              dy[0] = y[1];
              dy[1] = 1000 * (1 - y[0] * y[0]) * y[1] - y[0];
            },
            3000, y0, ref, 1e-6};
  }
  Vector y0(3), ref(3);
  y0 << 1, 0, 0;
  ref << 0.017865921142234995, 7.2747514684925222e-08, 0.98213400611024659;
  return {[](double, const Vector& y, Vector& dy) {
            dy[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
            dy[2] = 3e7 * y[1] * y[1];
            dy[1] = -dy[0] - dy[2];
          },
          1e5, y0, ref, 1e-12};
}

struct ReferenceCase {
  const char* method;
  const char* problem;  // "VanDerPol" or "Robertson"
  double relTol;
  long steps, nfev, njev, ndecomp;
  double error;  // largest |y - ref| / max(|ref|, AbsTol / RelTol), in units of RelTol
};

void PrintTo(const ReferenceCase& c, std::ostream* os) {
  *os << c.method << " " << c.problem << " " << c.relTol;
}

const ReferenceCase kReferenceCases[] = {
    {"ode23s", "VanDerPol", 1e-3, 743, 3764, 743, 759, 5.13},
    {"ode23s", "VanDerPol", 1e-6, 3426, 17152, 3426, 3434, 123},
    {"ode23s", "Robertson", 1e-3, 184, 1108, 184, 184, 0.807},
    {"ode23s", "Robertson", 1e-6, 3378, 20270, 3378, 3378, 11.9},
    {"ode23t", "VanDerPol", 1e-3, 662, 2114, 52, 718, 29.9},
    {"ode23t", "VanDerPol", 1e-6, 4461, 9965, 54, 4519, 166},
    {"ode23t", "Robertson", 1e-3, 145, 400, 7, 151, 3.53},
    {"ode23t", "Robertson", 1e-6, 978, 2925, 18, 996, 47},
    {"ode23tb", "VanDerPol", 1e-3, 531, 2755, 41, 575, 14.2},
    {"ode23tb", "VanDerPol", 1e-6, 3522, 14500, 19, 3542, 21.3},
    {"ode23tb", "Robertson", 1e-3, 116, 539, 5, 121, 3.16},
    {"ode23tb", "Robertson", 1e-6, 774, 3927, 10, 783, 40.8},
    {"ode15s", "VanDerPol", 1e-3, 668, 2112, 38, 421, 27.7},
    {"ode15s", "VanDerPol", 1e-6, 1262, 3070, 25, 532, 68.2},
    {"ode15s", "Robertson", 1e-3, 165, 414, 5, 59, 0.513},
    {"ode15s", "Robertson", 1e-6, 368, 913, 6, 81, 12.9},
};

class StiffReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(StiffReference, SolvesToTheToleranceWithinTheBudget) {
  const ReferenceCase& c = GetParam();
  const StiffProblem p = stiffProblem(c.problem);
  Options o;
  o.RelTol = c.relTol;
  o.AbsTol = p.absTol;
  const auto r = solvers::solve(c.method, p.f, 0, p.tEnd, p.y0, o);
  ASSERT_TRUE(r.completed) << r.message;
  const Vector scale = p.reference.cwiseAbs().cwiseMax(p.absTol / c.relTol);
  const double err = (r.yLast - p.reference).cwiseAbs().cwiseQuotient(scale).maxCoeff() / c.relTol;
  const auto& s = r.stats;
  std::printf("    {\"%s\", \"%s\", %g, %ld, %ld, %ld, %ld, %.3g},\n", c.method, c.problem,
              c.relTol, s.steps, s.nfev, s.njev, s.ndecomp, err);
  EXPECT_LE(s.steps, c.steps * (1 + kEvalMargin));
  EXPECT_GE(s.nfev, c.nfev * (1 - kEvalMargin));
  EXPECT_LE(s.nfev, c.nfev * (1 + kEvalMargin));
  EXPECT_LE(s.njev, c.njev * (1 + kBudgetMargin) + 1);
  EXPECT_LE(s.ndecomp, c.ndecomp * (1 + kBudgetMargin) + 1);
  EXPECT_LE(err, c.error * kErrorBoundFactor);
}

INSTANTIATE_TEST_SUITE_P(Stiff, StiffReference, ::testing::ValuesIn(kReferenceCases),
                         [](const auto& info) {
                           return std::string(info.param.method) + "_" + info.param.problem + "_" +
                                  tolName(info.param.relTol);
                         });

TEST(StiffReferenceTable, CoversEveryStiffMethod) {
  for (const solvers::Method& m : solvers::kMethods) {
    if (m.family != solvers::Family::kStiff) continue;
    const bool found = std::any_of(std::begin(kReferenceCases), std::end(kReferenceCases),
                                   [&](const ReferenceCase& c) { return m.keyword == c.method; });
    EXPECT_TRUE(found) << m.keyword << " has no recorded stiff reference run";
  }
}

}  // namespace
