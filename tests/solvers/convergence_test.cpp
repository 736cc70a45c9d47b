// Convergence of every method on a problem with a known solution: over a sweep of tolerances the
// global error at the end and that of the dense output must fall with the number of steps N like
// N^-p, p the order of the method table for the fixed-order methods, and at least the row's
// bound for the variable-order ones. ode113's order choice must climb to high orders at tight
// tolerances and come down again where the high orders are unstable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "solvers/adams.h"
#include "solvers/integrate.h"
#include "solvers/methods.h"
#include "test_problems.h"

namespace {

using solvers::Options;
using solvers::Vector;

struct OrderCase {
  const char* method;
  const char* problem;     // "oscillator" or "stiffDecay"
  double tolFrom, tolTo;   // decades of RelTol, AbsTol = RelTol / 100
  double variableBound;    // variable order: the least slope expected
  double denseOrderBound;  // the least slope of the dense output's error
};

struct Trial {
  double steps;
  double endError;    // at the span's end
  double denseError;  // largest over samples taken from the interpolant inside steps
};

Trial run(const OrderCase& c, double relTol) {
  const test_problems::KnownProblem p = std::string(c.problem) == "oscillator"
                                            ? test_problems::oscillator()
                                            : test_problems::stiffDecay();
  Options o;
  o.RelTol = relTol;
  o.AbsTol = relTol * 1e-2;
  // The samples stay clear of the first 0.05, where the fast mode of the stiff problem decays.
  for (int i = 1; i < 1000; ++i) o.sampleTimes.push_back(p.t0 + 0.05 + 9.95 * (i + 0.37) / 1000);
  double dense = 0;
  o.sampleFcn = [&](double t, const Vector& y) {
    dense = std::max(dense, (y - p.exact(t)).cwiseAbs().maxCoeff());
  };
  auto r = solvers::solve(c.method, p.f, p.t0, p.t1, p.y0, o);
  EXPECT_TRUE(r.completed) << r.message;
  return {static_cast<double>(r.stats.steps), (r.yLast - p.exact(p.t1)).cwiseAbs().maxCoeff(),
          dense};
}

class Convergence : public ::testing::TestWithParam<OrderCase> {};

TEST_P(Convergence, ErrorFallsAtTheMethodsOrder) {
  const OrderCase& c = GetParam();
  const solvers::Method* method = solvers::findMethod(c.method);
  ASSERT_NE(method, nullptr);
  const bool variable = method->kind == solvers::Kind::kMultistep;
  std::vector<Trial> runs;
  std::vector<double> steps, endErrors, denseErrors;
  for (double e = c.tolFrom; e <= c.tolTo + 1e-9; e += 1) {
    runs.push_back(run(c, std::pow(10.0, -e)));
    const Trial& t = runs.back();
    std::printf("%s RelTol 1e-%g: %g steps, end error %.3g, dense error %.3g\n", c.method, e,
                t.steps, t.endError, t.denseError);
    steps.push_back(t.steps);
    endErrors.push_back(t.endError);
    denseErrors.push_back(t.denseError);
  }
  const double pEnd = test_problems::fittedOrder(steps, endErrors);
  const double pDense = test_problems::fittedOrder(steps, denseErrors);
  std::printf("%s: observed order %.2f, dense %.2f\n", c.method, pEnd, pDense);
  if (variable) {
    EXPECT_GE(pEnd, c.variableBound);
  } else {
    EXPECT_NEAR(pEnd, method->order, 0.5);
  }
  EXPECT_GE(pDense, c.denseOrderBound);
  // The error follows the tolerance: every decade for the one-step methods, every two decades
  // for the multistep ones, whose order changes make single decades uneven.
  const std::size_t gap = variable ? 2 : 1;
  for (std::size_t i = gap; i < runs.size(); ++i) {
    EXPECT_LT(runs[i].endError, runs[i - gap].endError) << i;
  }
}

const OrderCase kOrderCases[] = {
    {"ode45", "oscillator", 4, 10, 0, 3.5},  {"ode23", "oscillator", 3, 8, 0, 2.5},
    {"ode113", "oscillator", 6, 13, 8, 7.5}, {"ode23s", "stiffDecay", 4, 8, 0, 1.5},
    {"ode23t", "stiffDecay", 4, 8, 0, 1.5},  {"ode23tb", "stiffDecay", 4, 8, 0, 1.5},
    {"ode15s", "stiffDecay", 7, 11, 4, 3.5},
};

INSTANTIATE_TEST_SUITE_P(Methods, Convergence, ::testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return std::string(info.param.method); });

TEST(ConvergenceTable, CoversEveryMethod) {
  for (const solvers::Method& m : solvers::kMethods) {
    const bool found = std::any_of(std::begin(kOrderCases), std::end(kOrderCases),
                                   [&](const OrderCase& c) { return m.keyword == c.method; });
    EXPECT_TRUE(found) << m.keyword << " has no convergence case";
  }
}

// The orders ode113 takes, step by step, and whether the step before each was retried.
struct OrderHistory {
  std::vector<int> orders;
  std::vector<bool> retried;
};

OrderHistory adamsOrders(const test_problems::KnownProblem& p, double tol) {
  solvers::AdamsStepper s;
  solvers::Problem prob(p.f, tol, tol * 1e-2, 1, static_cast<std::size_t>(p.y0.size()));
  Vector f0(p.y0.size());
  prob.eval(p.t0, p.y0, f0);
  const solvers::StepLimits lim{p.t1 - p.t0, p.t1};
  s.start(prob, p.t0, p.y0, f0, lim);
  OrderHistory h;
  long failed = 0;
  while (s.t() < p.t1 && s.step(lim)) {
    h.orders.push_back(s.lastOrder());
    h.retried.push_back(prob.stats.failedSteps != failed);
    failed = prob.stats.failedSteps;
  }
  return h;
}

TEST(Ode113Order, ClimbsToHighOrderAtTightTolerance) {
  const OrderHistory h = adamsOrders(test_problems::oscillator(), 1e-12);
  const int highest = *std::max_element(h.orders.begin(), h.orders.end());
  std::printf("RelTol 1e-12: highest order %d over %zu steps\n", highest, h.orders.size());
  EXPECT_GE(highest, 8);
}

// On the stiff problem the high orders, whose stability regions are small, cannot follow the
// step the slow mode allows: after an accepted step the order choice must go down again, not
// only when a step fails.
TEST(Ode113Order, LowersTheOrderAfterAcceptedSteps) {
  const OrderHistory h = adamsOrders(test_problems::stiffDecay(), 1e-7);
  int lowered = 0;
  for (std::size_t i = 1; i < h.orders.size(); ++i) {
    if (h.orders[i] < h.orders[i - 1] && !h.retried[i]) ++lowered;
  }
  std::printf("RelTol 1e-7: %d of %zu steps lowered the order after an accepted step\n", lowered,
              h.orders.size());
  EXPECT_GE(lowered, 10);
}

}  // namespace
