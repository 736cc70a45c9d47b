// Behaviour of the stiff methods beyond accuracy: the finite-difference Jacobian, failures that
// must end in a warning rather than a hang (a solution that blows up, a right-hand side that
// turns into NaN), recovery where trial points leave the domain of f, MaxStep up to the span's end,
// integration backward in time, the dense output behind Refine, and the
// promise that each reported point is the right-hand side's latest evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "solvers/integrate.h"
#include "solvers/jacobian.h"
#include "solvers/solver_error.h"

namespace {

using solvers::Matrix;
using solvers::Vector;

const char* const kMethods[] = {"ode23s", "ode23t", "ode23tb", "ode15s"};

TEST(FiniteDifferenceJacobian, MatchesTheAnalyticJacobianOverWidelyScaledStates) {
  // f0 = 1e8 + y1 changes by less than its own rounding for the base increment of y1, so that
  // column must be formed again with a larger increment.
  auto f = [](double t, const Vector& y, Vector& d) {
    d[0] = 1e8 + y[1] + t;
    d[1] = y[0] * y[0] * 1e-6 + std::sin(y[2]);
    d[2] = y[0] * 1e3;
  };
  Vector y(3);
  y << 1e4, 1, 1e-3;
  Matrix exact(3, 3);
  exact << 0, 1, 0, 2e-6 * y[0], 0, std::cos(y[2]), 1e3, 0, 0;
  solvers::Problem p(f, 1e-6, 1e-9, 1, 3);
  Vector fy(3);
  p.eval(0, y, fy);
  solvers::FiniteDifferenceJacobian jac;
  jac.resize(3);
  Matrix J;
  auto worstError = [&] {
    return ((J - exact).cwiseAbs().array() / exact.cwiseAbs().array().max(1.0)).maxCoeff();
  };
  jac.compute(p, 0, y, fy, J);
  const double first = worstError();
  EXPECT_LT(first, 1e-3);
  EXPECT_EQ(p.stats.njev, 1);
  EXPECT_GE(p.stats.nfev, 1 + 3);  // f at y, one per column
  EXPECT_LE(p.stats.nfev, 1 + 6);  // and at most one retry per column
  // The increments learnt from the first Jacobian make the second one more accurate: the
  // column of y3 changed f by little more than its rounding, so its increment grows.
  jac.compute(p, 0, y, fy, J);
  EXPECT_LT(worstError(), first / 5);
  EXPECT_EQ(p.stats.njev, 2);
}

class StiffBehaviour : public ::testing::TestWithParam<const char*> {};

TEST_P(StiffBehaviour, StopsWithAWarningWhereTheSolutionBlowsUp) {
  // y' = y^2, y(0) = 1 has the solution 1 / (1 - t), which ends at t = 1.
  solvers::clearLastWarning();
  Vector y0(1);
  y0 << 1;
  auto f = [](double, const Vector& y, Vector& d) { d[0] = y[0] * y[0]; };
  auto r = solvers::solve(GetParam(), f, 0, 2, y0, solvers::Options{});
  EXPECT_FALSE(r.completed);
  EXPECT_NE(r.message.find("1"), std::string::npos) << r.message;
  EXPECT_EQ(solvers::lastWarning().identifier, solvers::kStepTooSmallId);
  EXPECT_EQ(solvers::lastWarning().message, r.message);
  EXPECT_GT(r.tLast, 0.99);
  EXPECT_LT(r.tLast, 1.0);
}

TEST_P(StiffBehaviour, StopsWithAWarningWhenTheRightHandSideTurnsIntoNaN) {
  solvers::clearLastWarning();
  Vector y0(2);
  y0 << 1, 1;
  long calls = 0;
  auto f = [&](double t, const Vector& y, Vector& d) {
    ++calls;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    d[0] = t < 0.5 ? -y[0] : nan;
    d[1] = -100 * (y[1] - y[0]);
  };
  auto r = solvers::solve(GetParam(), f, 0, 1, y0, solvers::Options{});
  EXPECT_FALSE(r.completed);
  EXPECT_FALSE(solvers::lastWarning().message.empty());
  EXPECT_LT(r.tLast, 0.5);
  EXPECT_TRUE(r.yLast.allFinite());
  EXPECT_LT(calls, 100000);
  EXPECT_EQ(calls, r.stats.nfev);  // every evaluation goes through the counter
}

TEST_P(StiffBehaviour, RecoversWhenATrialPointLeavesTheDomainOfTheRightHandSide) {
  // y1' = -sqrt(y1) is NaN for y1 < 0; y1 = (1 - t/2)^2 reaches 0 at t = 2, so near the end a
  // long trial step or a Jacobian column lands where f is not defined. The method must shrink
  // the step and form its Jacobian again at a good point, not give up.
  auto f = [](double, const Vector& y, Vector& d) {
    d[0] = y[0] >= 0 ? -std::sqrt(y[0]) : std::numeric_limits<double>::quiet_NaN();
    d[1] = -1000 * (y[1] - y[0]);
  };
  Vector y0(2);
  y0 << 1, 1;
  solvers::Options o;
  o.RelTol = 1e-6;
  o.AbsTol = 1e-8;
  auto r = solvers::solve(GetParam(), f, 0, 1.999, y0, o);
  ASSERT_TRUE(r.completed) << r.message;
  EXPECT_NEAR(r.yLast[0], 2.5e-7, 1e-7);
}

TEST_P(StiffBehaviour, IntegratesBackwardAndInterpolatesWithinTheTolerance) {
  // A rotation y = (cos t, -sin t) from 0 back to -6, five points per step.
  auto f = [](double, const Vector& y, Vector& d) {
    d[0] = y[1];
    d[1] = -y[0];
  };
  Vector y0(2);
  y0 << 1, 0;
  solvers::Options o;
  o.RelTol = 1e-6;
  o.AbsTol = 1e-9;
  o.Refine = 5;
  double prevT = 1, worst = 0;
  long reported = 0;
  o.outputFcn = [&](double t, const Vector& y, std::string_view flag) {
    if (flag == "done") return 0;
    EXPECT_LT(t, prevT);  // in the direction of integration
    prevT = t;
    ++reported;
    worst = std::max(worst, std::hypot(y[0] - std::cos(t), y[1] + std::sin(t)));
    return 0;
  };
  auto r = solvers::solve(GetParam(), f, 0, -6, y0, o);
  ASSERT_TRUE(r.completed) << r.message;
  EXPECT_EQ(r.tLast, -6);
  EXPECT_EQ(reported, r.count);
  EXPECT_EQ(r.count, 1 + 5 * r.stats.steps);
  EXPECT_LT(worst, 2e-4);
}

TEST_P(StiffBehaviour, KeepsEveryStepWithinMaxStepUpToTheEnd) {
  // A constant solution: every step is MaxStep = 0.3, and after 33 of them 0.31 remain, less
  // than 1.1 steps but more than MaxStep, which must not be taken in one step.
  auto f = [](double, const Vector&, Vector& d) { d[0] = 0; };
  Vector y0(1);
  y0 << 1;
  solvers::Options o;
  o.MaxStep = 0.3;
  double prevT = 0, longest = 0;
  o.outputFcn = [&](double t, const Vector&, std::string_view flag) {
    if (flag.empty()) longest = std::max(longest, t - prevT);
    prevT = t;
    return 0;
  };
  auto r = solvers::solve(GetParam(), f, 0, 10.21, y0, o);
  ASSERT_TRUE(r.completed) << r.message;
  EXPECT_EQ(r.tLast, 10.21);
  EXPECT_LE(longest, 0.3 * (1 + 1e-12));
  EXPECT_GE(r.stats.steps, 35);
}

TEST_P(StiffBehaviour, ReportsEveryPointRightAfterAnEvaluationThere) {
  // Jacobian columns and Newton iterates evaluate f elsewhere; the recorder copies what the
  // latest evaluation left, so it must have been at the reported point.
  double lastT = std::numeric_limits<double>::quiet_NaN();
  Vector lastY;
  auto f = [&](double t, const Vector& y, Vector& d) {
    lastT = t;
    lastY = y;
    d[0] = -50 * (y[0] - std::cos(t));
    d[1] = y[0] - y[1];
  };
  Vector y0(2);
  y0 << 0, 1;
  solvers::Options o;
  o.Refine = 3;
  long mismatches = 0, points = 0;
  o.outputFcn = [&](double t, const Vector& y, std::string_view flag) {
    if (flag == "done") return 0;
    ++points;
    if (!(t == lastT && y == lastY)) ++mismatches;
    return 0;
  };
  auto r = solvers::solve(GetParam(), f, 0, 3, y0, o);
  ASSERT_TRUE(r.completed) << r.message;
  EXPECT_GT(points, 10);
  EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(Stiff, StiffBehaviour, ::testing::ValuesIn(kMethods),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
