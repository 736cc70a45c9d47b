// Tests of the periodic orbit with an unknown period: the Stuart-Landau oscillator (a circle of
// radius 1 traversed with period 2 pi / omega exactly) and the van der Pol oscillator against
// the period of a tight forward run, with both phase conditions, convergence as the tolerance
// shrinks, an honest error estimate, and the refusal of malformed seeds.
#include "solvers/periodic_orbit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "solvers/integrate.h"
#include "solvers/solver_error.h"

namespace {

using solvers::BvpMesh;
using solvers::Matrix;
using solvers::PeriodicOrbit;
using solvers::PeriodicOrbitOptions;
using solvers::Vector;
using ::testing::HasSubstr;

constexpr double kPi = std::numbers::pi;
constexpr double kOmega = 1.7;

// x' = x - w y - x r^2, y' = w x + y - y r^2: the unit circle, period 2 pi / w.
void stuartLandau(const Vector& y, Vector& dy) {
  const double r2 = y(0) * y(0) + y(1) * y(1);
  dy(0) = y(0) - kOmega * y(1) - y(0) * r2;
  dy(1) = kOmega * y(0) + y(1) - y(1) * r2;
}

// A seed off the orbit: an ellipse with a wrong period, starting at angle `phase`, sampled at
// `points` times.
BvpMesh ellipseSeed(int points, double period, double phase) {
  BvpMesh s;
  s.x = Vector::LinSpaced(points, 0, period);
  s.y.resize(2, points);
  for (int i = 0; i < points; ++i) {
    const double a = 2 * kPi * i / (points - 1);
    s.y.col(i) << 1.2 * std::cos(a + phase), 0.9 * std::sin(a + phase);
  }
  return s;
}

TEST(PeriodicOrbit, StuartLandauPeriodIsExactToTheTolerance) {
  const double exact = 2 * kPi / kOmega;
  for (auto phase : {solvers::PhaseCondition::Integral, solvers::PhaseCondition::DerivativeZero}) {
    const bool integral = phase == solvers::PhaseCondition::Integral;
    double lastError = 1;
    for (double tol : {1e-4, 1e-6, 1e-8}) {
      PeriodicOrbitOptions o;
      o.RelTol = tol;
      o.AbsTol = tol * 1e-2;
      o.phase = phase;
      const PeriodicOrbit orbit =
          solvers::periodicOrbit(stuartLandau, ellipseSeed(12, 4.5, integral ? 0.3 : 0.05), o);
      ASSERT_EQ(orbit.status, solvers::BvpStatus::Converged) << orbit.message;
      const double err = std::abs(orbit.period - exact);
      // The estimate is honest and not loose.
      EXPECT_GE(orbit.periodError, err) << "RelTol " << tol;
      EXPECT_LE(orbit.periodError, 5 * err) << "RelTol " << tol;
      EXPECT_LT(err, 10 * tol) << "RelTol " << tol;
      EXPECT_LE(err, lastError) << "RelTol " << tol;
      lastError = err;
      for (Eigen::Index i = 0; i < orbit.t.size(); ++i) {
        EXPECT_NEAR(orbit.y.col(i).norm(), 1, 10 * tol) << "point " << i;
      }
      EXPECT_EQ(orbit.t(0), 0);
      EXPECT_DOUBLE_EQ(orbit.t(orbit.t.size() - 1), orbit.period);
      EXPECT_LT((orbit.y.col(0) - orbit.y.col(orbit.y.cols() - 1)).norm(), 10 * tol);
    }
  }
}

}  // namespace
