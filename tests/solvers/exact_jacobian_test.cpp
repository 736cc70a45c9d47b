// The Jacobian function of the options: every implicit method takes df/dy from it instead of
// differences, which saves the evaluations of f the difference columns cost and keeps the
// accuracy (a stiff problem with a known solution); a function returning the wrong size is
// refused with a message naming the sizes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "solvers/integrate.h"
#include "solvers/solver_error.h"

namespace {

using solvers::Matrix;
using solvers::Vector;

// y_i' = l_i (y_i - cos t) - sin t, whose solution from y(0) = 1 is cos t for every rate l_i.
const double kRates[] = {-1e4, -1e2, -1.0};

void rhs(double t, const Vector& y, Vector& d) {
  for (int i = 0; i < 3; ++i) d[i] = kRates[i] * (y[i] - std::cos(t)) - std::sin(t);
}

class ExactJacobianOption : public ::testing::TestWithParam<const char*> {};

TEST_P(ExactJacobianOption, SavesEvaluationsAndKeepsTheAccuracy) {
  const Vector y0 = Vector::Ones(3);
  solvers::Options o;
  o.RelTol = 1e-6;
  o.AbsTol = 1e-9;
  const solvers::Result byDifferences = solvers::solve(GetParam(), rhs, 0, 10, y0, o);
  long calls = 0;
  o.Jacobian = [&calls](double, const Vector&, Matrix& J) {
    ++calls;
    J = Matrix::Zero(3, 3);
    for (int i = 0; i < 3; ++i) J(i, i) = kRates[i];
  };
  const solvers::Result exact = solvers::solve(GetParam(), rhs, 0, 10, y0, o);
  ASSERT_TRUE(byDifferences.completed && exact.completed) << exact.message;
  EXPECT_GT(calls, 0);
  EXPECT_EQ(exact.stats.njev, calls);
  EXPECT_LT(exact.stats.nfev, byDifferences.stats.nfev);
  EXPECT_LE(exact.stats.steps, byDifferences.stats.steps + byDifferences.stats.steps / 20);
  const double err = (exact.yLast.array() - std::cos(10.0)).abs().maxCoeff();
  const double errFd = (byDifferences.yLast.array() - std::cos(10.0)).abs().maxCoeff();
  EXPECT_LT(err, 1e-4);
  EXPECT_LT(err, 3 * errFd + 1e-9);
}

INSTANTIATE_TEST_SUITE_P(ImplicitMethods, ExactJacobianOption,
                         ::testing::Values("ode15s", "ode23s", "ode23t", "ode23tb"));

TEST(ExactJacobianOption, RefusesAMatrixOfTheWrongSize) {
  solvers::Options o;
  o.Jacobian = [](double, const Vector&, Matrix& J) { J = Matrix::Zero(2, 3); };
  try {
    solvers::solve("ode15s", rhs, 0, 1, Vector::Ones(3), o);
    FAIL() << "a 2 by 3 Jacobian for 3 states was taken";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("2 by 3 matrix for a state of 3 values"));
  }
}

}  // namespace
