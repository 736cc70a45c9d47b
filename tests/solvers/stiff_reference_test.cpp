// The stiff methods on two classic stiff problems: Van der Pol with mu = 1000 over [0, 3000]
// and Robertson's chemical kinetics over [0, 1e5]. Each must finish in a few thousand steps at
// most (an explicit method needs millions) with a final state close to a reference computed
// independently at RelTol 1e-13 by a BDF code.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "solvers/integrate.h"

namespace {

using solvers::Vector;

void vanDerPol(double, const Vector& y, Vector& dy) {
  dy[0] = y[1];
  dy[1] = 1000 * (1 - y[0] * y[0]) * y[1] - y[0];
}

void robertson(double, const Vector& y, Vector& dy) {
  dy[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
  dy[2] = 3e7 * y[1] * y[1];
  dy[1] = -dy[0] - dy[2];
}

struct Problem {
  const char* name;
  solvers::Rhs f;
  double tEnd;
  Vector y0, reference;
  double absTol;
};

Problem vanDerPolProblem() {
  Vector y0(2), ref(2);
  y0 << 2, 0;
  ref << -1.5106069364525692, 0.0011783800011248731;
  return {"VanDerPol", vanDerPol, 3000, y0, ref, 1e-6};
}

Problem robertsonProblem() {
  Vector y0(3), ref(3);
  y0 << 1, 0, 0;
  ref << 0.017865921142234995, 7.2747514684925222e-08, 0.98213400611024659;
  return {"Robertson", robertson, 1e5, y0, ref, 1e-12};
}

struct Case {
  const char* method;
  double relTol;
  long maxSteps[2];    // Van der Pol, Robertson
  double maxError[2];  // largest |y - ref| / max(|ref|, AbsTol / RelTol), in units of RelTol
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.method; }

class StiffReference : public ::testing::TestWithParam<Case> {};

TEST_P(StiffReference, SolvesInFewStepsToTheTolerance) {
  const Case& c = GetParam();
  const Problem problems[] = {vanDerPolProblem(), robertsonProblem()};
  for (int i = 0; i < 2; ++i) {
    const Problem& p = problems[i];
    solvers::Options o;
    o.RelTol = c.relTol;
    o.AbsTol = p.absTol;
    auto r = solvers::solve(c.method, p.f, 0, p.tEnd, p.y0, o);
    ASSERT_TRUE(r.completed) << p.name << ": " << r.message;
    const Vector scale = p.reference.cwiseAbs().cwiseMax(p.absTol / c.relTol);
    const double err = (r.yLast - p.reference).cwiseAbs().cwiseQuotient(scale).maxCoeff();
    std::printf("%s %s: %ld steps, %ld failed, %ld f, %ld J, %ld LU, error %.3g RelTol\n", c.method,
                p.name, r.stats.steps, r.stats.failedSteps, r.stats.nfev, r.stats.njev,
                r.stats.ndecomp, err / c.relTol);
    EXPECT_LE(r.stats.steps, c.maxSteps[i]) << p.name;
    EXPECT_LE(err / c.relTol, c.maxError[i]) << p.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Stiff, StiffReference,
                         ::testing::Values(Case{"ode23s", 1e-5, {5000, 5000}, {100, 10}},
                                           Case{"ode23t", 1e-5, {5000, 5000}, {300, 60}},
                                           Case{"ode23tb", 1e-5, {5000, 5000}, {200, 50}},
                                           Case{"ode15s", 1e-6, {5000, 5000}, {200, 40}}),
                         [](const auto& info) { return std::string(info.param.method); });

}  // namespace
