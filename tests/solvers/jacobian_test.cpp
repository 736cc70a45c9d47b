// The finite-difference Jacobian of the stiff methods: accurate over widely scaled states, with
// the increments it learns from one Jacobian making the next one more accurate.
#include "solvers/jacobian.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using solvers::Matrix;
using solvers::Vector;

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

}  // namespace
