// Periodic orbits, multipliers and phase response on systems whose answers are known in closed
// form: a limit cycle with radial isochrons and a decoupled decaying direction, and a forced
// linear system.
#include "analysis/periodic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace analysis;
using ::testing::HasSubstr;

namespace {

constexpr double kOmega = 2 * std::numbers::pi / 24.3;  // period 24.3 h

// r' = r (1 - r^2), theta' = omega, z' = -z / 5 in Cartesian x, y and z: the unit circle is a
// limit cycle of period 2 pi / omega with multipliers 1, exp(-2 T) and exp(-T / 5); the phase
// is the angle, so Z = (-y, x, 0) / (omega r^2).
void circle(double, const Vector& u, Vector& du) {
  const double x = u[0], y = u[1], r2 = x * x + y * y;
  du[0] = x * (1 - r2) - kOmega * y;
  du[1] = y * (1 - r2) + kOmega * x;
  du[2] = -u[2] / 5;
}

TEST(Periodic, FreeOrbitPeriodMultipliersAndPhaseResponseOfAKnownCycle) {
  const double T = 2 * std::numbers::pi / kOmega;
  Vector guess(3);
  guess << 0.8, 0.3, 0.05;
  const Orbit o = freeOrbit(circle, guess, 0.9 * T, Integration{});
  EXPECT_NEAR(o.period, T, 1e-8 * T);
  EXPECT_NEAR(std::hypot(o.y0[0], o.y0[1]), 1, 1e-9);
  EXPECT_NEAR(o.y0[2], 0, 1e-10);

  const auto mu = floquetMultipliers(o.monodromy);
  ASSERT_EQ(mu.size(), 3u);
  EXPECT_NEAR(std::abs(mu[0] - 1.0), 0, 1e-8);
  EXPECT_NEAR(mu[1].real(), std::exp(-T / 5), 1e-8);
  EXPECT_NEAR(mu[2].real(), std::exp(-2 * T), 1e-8);

  const PhaseResponse pr = phaseResponse(circle, o, 240, Integration{});
  ASSERT_EQ(pr.z.size(), 241u);
  double worst = 0;
  for (std::size_t k = 0; k < pr.z.size(); ++k) {
    const Vector& g = pr.gamma[k];
    Vector exact(3);
    exact << -g[1] / kOmega, g[0] / kOmega, 0;
    worst = std::max(worst, (pr.z[k] - exact).cwiseAbs().maxCoeff() * kOmega);
  }
  EXPECT_LT(worst, 1e-7);
  EXPECT_LT(pr.normError, 1e-7);
  EXPECT_LT(pr.periodicError, 1e-7);
}

// y' = -y + cos t: the 2 pi-periodic solution (cos t + sin t) / 2, multiplier exp(-2 pi).
// The implicit methods integrate the variational equations one column at a time.
TEST(Periodic, MonodromyByColumnsWithAnImplicitMethod) {
  const double T = 2 * std::numbers::pi / kOmega;
  Vector guess(3);
  guess << 0.9, 0.2, 0.01;
  Integration in;
  in.method = "ode15s";
  in.relTol = 1e-9;
  in.absTol = 1e-11;
  const Orbit o = freeOrbit(circle, guess, T, in);
  EXPECT_NEAR(o.period, T, 1e-6 * T);
  const auto mu = floquetMultipliers(o.monodromy);
  EXPECT_NEAR(std::abs(mu[0] - 1.0), 0, 1e-6);
  EXPECT_NEAR(mu[1].real(), std::exp(-T / 5), 1e-6);
  EXPECT_NEAR(mu[2].real(), std::exp(-2 * T), 1e-6);
}

TEST(Periodic, ForcedOrbitOfALinearSystem) {
  const Rhs f = [](double t, const Vector& y, Vector& dy) { dy[0] = -y[0] + std::cos(t); };
  const double T = 2 * std::numbers::pi;
  const Orbit o = forcedOrbit(f, T, T, Vector::Constant(1, 3.0), Integration{});
  EXPECT_NEAR(o.y0[0], 0.5, 1e-10);
  EXPECT_NEAR(o.monodromy(0, 0), std::exp(-T), 1e-10);
}

TEST(Periodic, SearchesThatCannotSucceedSayWhy) {
  // At rest: no direction of flow, no orbit.
  const Rhs still = [](double, const Vector&, Vector& dy) { dy.setZero(); };
  EXPECT_THAT([&] { freeOrbit(still, Vector::Ones(2), 10, Integration{}); },
              testing::ThrowsMessage<std::runtime_error>(HasSubstr("at rest")));
  // A flow that moves but never comes back: the Newton corrections never settle.
  const Rhs drift = [](double, const Vector& y, Vector& dy) {
    dy[0] = 1;
    dy[1] = -y[1];
  };
  EXPECT_THAT([&] { freeOrbit(drift, Vector::Ones(2), 10, Integration{}); },
              testing::ThrowsMessage<std::runtime_error>(
                  testing::AnyOf(HasSubstr("did not converge"), HasSubstr("diverged"))));
}

}  // namespace
