// The collocation with the derivatives of f given instead of differences: an eigenvalue
// problem whose unknown parameter enters f (df/dp), and the periodic orbit of a cycle known in
// closed form (period as the unknown, with the phase state's row), both to the same answers
// as with differences, at fewer evaluations of f; a Jacobian of the wrong size is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "solvers/bvp4c.h"
#include "solvers/periodic_orbit.h"
#include "solvers/solver_error.h"

namespace {

using solvers::BvpMesh;
using solvers::Matrix;
using solvers::Vector;

constexpr double kPi = std::numbers::pi;

BvpMesh guessOn(double a, double b, int points, int k) {
  BvpMesh g;
  g.x = Vector::LinSpaced(points, a, b);
  g.y.resize(2, points);
  for (int i = 0; i < points; ++i) {
    g.y.col(i) << 0.8 * std::sin(k * g.x(i)) / k, 0.8 * std::cos(k * g.x(i));
  }
  return g;
}

// y'' = -p y, y(0) = y(pi) = 0, y'(0) = 1: p = k^2, y = sin(k x) / k.
void eigenRhs(double, const Vector& y, const Vector& p, Vector& dy) {
  dy(0) = y(1);
  dy(1) = -p(0) * y(0);
}
void eigenBc(const Vector& ya, const Vector& yb, const Vector&, Vector& r) {
  r(0) = ya(0);
  r(1) = yb(0);
  r(2) = ya(1) - 1;
}

TEST(CollocationJacobian, UnknownParameterWithTheDerivativesOfF) {
  long calls = 0;
  const solvers::BvpJacFunP jac = [&calls](double, const Vector& y, const Vector& p, Matrix& J,
                                           Matrix& Jp) {
    ++calls;
    J.resize(2, 2);
    J << 0, 1, -p(0), 0;
    Jp.resize(2, 1);
    Jp << 0, -y(0);
  };
  for (int k : {1, 2, 3}) {
    solvers::BvpOptions o;
    o.RelTol = 1e-7;
    o.AbsTol = 1e-9;
    solvers::BvpStats byDifferences, exact;
    const solvers::BvpSolution d = solvers::bvp4c(eigenRhs, eigenBc, guessOn(0, kPi, 10, k),
                                                  Vector{{0.85 * k * k}}, o, &byDifferences);
    o.FJacobianP = jac;
    calls = 0;
    const solvers::BvpSolution s = solvers::bvp4c(eigenRhs, eigenBc, guessOn(0, kPi, 10, k),
                                                  Vector{{0.85 * k * k}}, o, &exact);
    ASSERT_EQ(s.status, solvers::BvpStatus::Converged) << s.message;
    EXPECT_NEAR(s.parameters(0), k * k, 1e-6 * k * k) << "k " << k;
    EXPECT_NEAR(s.parameters(0), d.parameters(0), 1e-7 * k * k) << "k " << k;
    EXPECT_GT(calls, 0);
    EXPECT_LT(exact.nfev, byDifferences.nfev) << "k " << k;
  }
}

TEST(CollocationJacobian, RefusesDerivativesOfTheWrongSize) {
  solvers::BvpOptions o;
  o.FJacobianP = [](double, const Vector&, const Vector&, Matrix& J, Matrix& Jp) {
    J = Matrix::Zero(2, 2);
    Jp = Matrix::Zero(2, 2);
  };
  try {
    solvers::bvp4c(eigenRhs, eigenBc, guessOn(0, kPi, 10, 1), Vector{{1.0}}, o);
    ADD_FAILURE() << "accepted";
  } catch (const solvers::SolverError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("2 by 2 and 2 by 2 matrices for 2 states and 1"));
  }
}

constexpr double kOmega = 2 * kPi / 24.3;

// r' = r (1 - r^2), theta' = omega: the unit circle, period 2 pi / omega.
void circle(const Vector& u, Vector& du) {
  const double x = u[0], y = u[1], r2 = x * x + y * y;
  du[0] = x * (1 - r2) - kOmega * y;
  du[1] = y * (1 - r2) + kOmega * x;
}

TEST(CollocationJacobian, PeriodicOrbitWithTheExactJacobian) {
  const double T = 2 * kPi / kOmega;
  BvpMesh seed;
  const int N = 40;
  seed.x = Vector::LinSpaced(N, 0, 1.05 * T);
  seed.y.resize(2, N);
  for (int i = 0; i < N; ++i) {
    const double a = 2 * kPi * seed.x(i) / (1.05 * T);
    seed.y.col(i) << 0.9 * std::cos(a), 0.9 * std::sin(a);
  }
  solvers::PeriodicOrbitOptions o;
  o.RelTol = 1e-8;
  o.AbsTol = 1e-10;
  const solvers::PeriodicOrbit byDifferences = solvers::periodicOrbit(circle, seed, o);
  long calls = 0;
  o.jacobian = [&calls](const Vector& u, Matrix& J) {
    ++calls;
    const double x = u[0], y = u[1], r2 = x * x + y * y;
    J.resize(2, 2);
    J << 1 - r2 - 2 * x * x, -2 * x * y - kOmega, -2 * x * y + kOmega, 1 - r2 - 2 * y * y;
  };
  const solvers::PeriodicOrbit exact = solvers::periodicOrbit(circle, seed, o);
  ASSERT_EQ(exact.status, solvers::BvpStatus::Converged) << exact.message;
  EXPECT_GT(calls, 0);
  EXPECT_NEAR(exact.period, T, 1e-7 * T);
  EXPECT_NEAR(exact.period, byDifferences.period, 1e-9 * T);
  EXPECT_LT(exact.stats.nfev, byDifferences.stats.nfev);
  EXPECT_TRUE(std::isfinite(exact.periodError));
  EXPECT_LT(exact.periodError, 1e-6 * T);
}

}  // namespace
