// The orbit, multipliers and phase response with an exact Jacobian in the integration
// settings, on the limit cycle whose answers are known in closed form: the explicit method
// (all columns of the variational equations at once) and the implicit one (column by column,
// the Jacobian also in its iteration matrices, and in the adjoint's); each also with the
// Jacobian's pattern handed in (the products over its nonzero entries only), and the pattern
// with the Jacobian by differences.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "analysis/periodic.h"

using namespace analysis;

namespace {

constexpr double kOmega = 2 * std::numbers::pi / 24.3;

// r' = r (1 - r^2), theta' = omega, z' = -z / 5: the unit circle is a limit cycle of period
// 2 pi / omega with multipliers 1, exp(-2 T), exp(-T / 5) and Z = (-y, x, 0) / (omega r^2).
void circle(double, const Vector& u, Vector& du) {
  const double x = u[0], y = u[1], r2 = x * x + y * y;
  du[0] = x * (1 - r2) - kOmega * y;
  du[1] = y * (1 - r2) + kOmega * x;
  du[2] = -u[2] / 5;
}

long jacobianCalls = 0;

void circleJacobian(double, const Vector& u, Matrix& J) {
  ++jacobianCalls;
  const double x = u[0], y = u[1], r2 = x * x + y * y;
  J = Matrix::Zero(3, 3);
  J << 1 - r2 - 2 * x * x, -2 * x * y - kOmega, 0, -2 * x * y + kOmega, 1 - r2 - 2 * y * y, 0, 0, 0,
      -0.2;
}

struct Case {
  const char* method;
  double tol;  // on the period, the multipliers and the phase response
  bool exact = true;
  bool pattern = false;
};

// Where the circle's Jacobian can be nonzero: the (x, y) block and z on its own.
const std::vector<std::pair<int, int>> kCirclePattern{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 2}};

class ExactJacobianOrbit : public ::testing::TestWithParam<Case> {};

TEST_P(ExactJacobianOrbit, GivesTheKnownOrbitMultipliersAndPhaseResponse) {
  const double T = 2 * std::numbers::pi / kOmega;
  Integration in;
  in.method = GetParam().method;
  if (GetParam().exact) in.jacobian = circleJacobian;
  if (GetParam().pattern) in.jacobianPattern = kCirclePattern;
  const double tol = GetParam().tol;
  Vector guess(3);
  guess << 0.8, 0.3, 0.05;
  jacobianCalls = 0;
  const Orbit o = freeOrbit(circle, guess, 0.95 * T, in);
  EXPECT_EQ(jacobianCalls > 0, GetParam().exact);
  EXPECT_NEAR(o.period, T, tol * T);
  const auto mu = floquetMultipliers(o.monodromy);
  ASSERT_EQ(mu.size(), 3u);
  EXPECT_NEAR(std::abs(mu[0] - 1.0), 0, tol);
  EXPECT_NEAR(mu[1].real(), std::exp(-T / 5), tol);
  EXPECT_NEAR(mu[2].real(), std::exp(-2 * T), tol);

  const PhaseResponse pr = phaseResponse(circle, o, 240, in);
  double worst = 0;
  for (std::size_t k = 0; k < pr.z.size(); ++k) {
    const Vector& g = pr.gamma[k];
    Vector exact(3);
    exact << -g[1] / kOmega, g[0] / kOmega, 0;
    worst = std::max(worst, (pr.z[k] - exact).cwiseAbs().maxCoeff() * kOmega);
  }
  EXPECT_LT(worst, 10 * tol);
}

INSTANTIATE_TEST_SUITE_P(Methods, ExactJacobianOrbit,
                         ::testing::Values(Case{"ode45", 1e-8}, Case{"ode15s", 1e-6},
                                           Case{"ode45", 1e-8, true, true},
                                           Case{"ode15s", 1e-6, true, true},
                                           Case{"ode45", 1e-8, false, true}));

// With the pattern the monodromy is that of the dense products, to rounding; a pattern naming
// an entry outside the system is refused.
TEST(JacobianPattern, GivesTheDenseMonodromyAndRefusesAnEntryOutsideTheSystem) {
  Integration dense, sparse;
  dense.jacobian = sparse.jacobian = circleJacobian;
  sparse.jacobianPattern = kCirclePattern;
  Vector y0(3);
  y0 << 0.8, 0.3, 0.05;
  const Flow a = flowWithVariations(circle, 0, 10, y0, dense);
  const Flow b = flowWithVariations(circle, 0, 10, y0, sparse);
  EXPECT_LT((a.y - b.y).cwiseAbs().maxCoeff(), 1e-13);
  EXPECT_LT((a.phi - b.phi).cwiseAbs().maxCoeff(), 1e-12);
  sparse.jacobianPattern.push_back({3, 0});
  try {
    flowWithVariations(circle, 0, 10, y0, sparse);
    ADD_FAILURE() << "a pattern entry outside the system was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("(3, 0)"));
  }
}

}  // namespace
