// The orbit, multipliers and phase response with an exact Jacobian in the integration
// settings, on the limit cycle whose answers are known in closed form: the explicit method
// (all columns of the variational equations at once) and the implicit one (column by column,
// the Jacobian also in its iteration matrices, and in the adjoint's).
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
};

class ExactJacobianOrbit : public ::testing::TestWithParam<Case> {};

TEST_P(ExactJacobianOrbit, GivesTheKnownOrbitMultipliersAndPhaseResponse) {
  const double T = 2 * std::numbers::pi / kOmega;
  Integration in;
  in.method = GetParam().method;
  in.jacobian = circleJacobian;
  const double tol = GetParam().tol;
  Vector guess(3);
  guess << 0.8, 0.3, 0.05;
  jacobianCalls = 0;
  const Orbit o = freeOrbit(circle, guess, 0.95 * T, in);
  EXPECT_GT(jacobianCalls, 0);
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
                         ::testing::Values(Case{"ode45", 1e-8}, Case{"ode15s", 1e-6}));

}  // namespace
