// Tests of the periodic orbit with an unknown period: the Stuart-Landau oscillator (a circle of
// radius 1 traversed with period 2 pi / omega exactly) and the van der Pol oscillator against
// the period of a tight forward run, with both phase conditions, convergence as the tolerance
// shrinks, an honest error estimate, and the refusal of malformed seeds.
#include "solvers/periodic_orbit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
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
      EXPECT_NEAR(orbit.periodError, err, 0.2 * err) << "RelTol " << tol;
      // The mesh follows the orbit's needs, not the phase condition's (N ~ tol^(-1/4)).
      EXPECT_LT(orbit.t.size(), 3 * std::pow(tol, -0.25)) << "RelTol " << tol;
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

// ---- Van der Pol, mu = 1, against a forward run --------------------------------------------

void vanDerPol(const Vector& y, Vector& dy) {
  dy(0) = y(1);
  dy(1) = (1 - y(0) * y(0)) * y(1) - y(0);
}

struct Trajectory {
  std::vector<double> t;
  std::vector<Vector> y;
};

Trajectory forward(const Vector& y0, double t0, double t1, double relTol) {
  Trajectory r;
  solvers::Options o;
  o.RelTol = relTol;
  o.AbsTol = relTol * 1e-2;
  o.outputFcn = [&r](double t, const Vector& y, std::string_view flag) {
    if (flag != "done") {
      r.t.push_back(t);
      r.y.push_back(y);
    }
    return 0;
  };
  const solvers::Rhs f = [](double, const Vector& y, Vector& dy) { vanDerPol(y, dy); };
  solvers::solve("ode45", f, t0, t1, y0, o);
  return r;
}

// The times at which y1 crosses 0 upward, each refined by Newton steps of tight forward runs
// from the output point before it (y1' = y2 there).
std::vector<double> upwardCrossings(const Trajectory& run) {
  std::vector<double> times;
  for (std::size_t k = 1; k < run.t.size(); ++k) {
    if (!(run.y[k - 1](0) < 0 && run.y[k](0) >= 0)) continue;
    double t = run.t[k - 1];
    Vector y = run.y[k - 1];
    for (int it = 0; it < 4; ++it) {
      const double dt = -y(0) / y(1);
      if (std::abs(dt) < 1e-14 * std::abs(t)) break;
      y = forward(y, t, t + dt, 1e-13).y.back();
      t += dt;
    }
    times.push_back(t);
  }
  return times;
}

TEST(PeriodicOrbit, VanDerPolPeriodAgreesWithATightForwardRun) {
  const Trajectory tight = forward(Vector{{2, 0}}, 0, 60, 1e-12);
  const std::vector<double> up = upwardCrossings(tight);
  ASSERT_GE(up.size(), 6u);
  const double reference = up[5] - up[4];

  // The seed: one cycle of a loose forward run after the transients, from an upward crossing.
  const Trajectory loose = forward(Vector{{2, 0}}, 0, 60, 1e-4);
  std::vector<std::size_t> idx;
  for (std::size_t k = 0; k < loose.t.size(); ++k) {
    if (loose.t[k] >= up[3] && loose.t[k] <= up[3] + reference * 1.02) idx.push_back(k);
  }
  BvpMesh seed;
  seed.x.resize(static_cast<Eigen::Index>(idx.size()));
  seed.y.resize(2, static_cast<Eigen::Index>(idx.size()));
  for (std::size_t j = 0; j < idx.size(); ++j) {
    seed.x(static_cast<Eigen::Index>(j)) = loose.t[idx[j]];
    seed.y.col(static_cast<Eigen::Index>(j)) = loose.y[idx[j]];
  }
  double lastError = 1;
  for (double tol : {1e-5, 1e-7, 1e-9}) {
    for (auto phase :
         {solvers::PhaseCondition::Integral, solvers::PhaseCondition::DerivativeZero}) {
      PeriodicOrbitOptions o;
      o.RelTol = tol;
      o.AbsTol = tol * 1e-2;
      o.phase = phase;
      o.phaseState = 0;  // t = 0 at an extremum of y1
      const PeriodicOrbit orbit = solvers::periodicOrbit(vanDerPol, seed, o);
      ASSERT_EQ(orbit.status, solvers::BvpStatus::Converged) << orbit.message;
      const double err = std::abs(orbit.period - reference);
      // The reference is good to about 1e-11.
      EXPECT_NEAR(orbit.periodError, err, 0.2 * err + 2e-11) << "RelTol " << tol;
      if (phase == solvers::PhaseCondition::Integral) {
        EXPECT_LT(err, lastError) << "RelTol " << tol;
        lastError = err;
      }
    }
  }
  EXPECT_LT(lastError, 1e-8);
}

TEST(PeriodicOrbit, MalformedSeedsAndOptionsAreRefused) {
  struct Case {
    const char* name;
    BvpMesh seed;
    PeriodicOrbitOptions options;
    const char* message;
  };
  const BvpMesh good = ellipseSeed(8, 4, 0);
  BvpMesh two = ellipseSeed(2, 4, 0);
  BvpMesh backwards = good;
  backwards.x(3) = backwards.x(2);
  BvpMesh counts = good;
  counts.y = Matrix::Zero(2, 7);
  PeriodicOrbitOptions badPeriod;
  badPeriod.period = -1;
  PeriodicOrbitOptions badState;
  badState.phase = solvers::PhaseCondition::DerivativeZero;
  badState.phaseState = 2;
  const Case cases[] = {
      {"two points", two, {}, "at least 3 points"},
      {"not increasing", backwards, {}, "strictly increasing"},
      {"counts differ", counts, {}, "7 states of 2 values for 8 times"},
      {"negative period", good, badPeriod, "positive number, not -1"},
      {"no such state", good, badState, "names state 2"},
  };
  for (const Case& k : cases) {
    try {
      solvers::periodicOrbit(stuartLandau, k.seed, k.options);
      ADD_FAILURE() << k.name << ": accepted";
    } catch (const solvers::SolverError& e) {
      EXPECT_THAT(e.what(), HasSubstr(k.message)) << k.name;
    }
  }
}

}  // namespace

namespace {

// The derivative phase condition on each state of the Stuart-Landau orbit: t = 0 lies where
// that state's rate vanishes, at its peak or trough (x = cos, y = sin along the circle), whichever
// the seed starts nearer; the period's stated error is the error itself, 16/15 of the change on
// the halved mesh (a fourth-order method's error falls 16-fold).
TEST(PeriodicOrbit, DerivativeConditionOnAChosenStatePutsTimeZeroAtItsExtremum) {
  const double exact = 2 * kPi / kOmega;
  struct Case {
    Eigen::Index state;
    double seedPhase;  // angle of the seed's first point
    double x0, y0;     // where the orbit must start
  };
  const Case cases[] = {
      {0, 0.1, 1, 0},              // x at its peak
      {1, kPi / 2 + 0.1, 0, 1},    // y at its peak
      {1, -kPi / 2 - 0.1, 0, -1},  // y at its trough
  };
  for (const Case& c : cases) {
    PeriodicOrbitOptions o;
    o.RelTol = 1e-5;
    o.AbsTol = 1e-7;
    o.phase = solvers::PhaseCondition::DerivativeZero;
    o.phaseState = c.state;
    const PeriodicOrbit orbit =
        solvers::periodicOrbit(stuartLandau, ellipseSeed(16, 4.5, c.seedPhase), o);
    ASSERT_EQ(orbit.status, solvers::BvpStatus::Converged) << orbit.message;
    EXPECT_NEAR(orbit.y(0, 0), c.x0, 1e-4) << "state " << c.state;
    EXPECT_NEAR(orbit.y(1, 0), c.y0, 1e-4) << "state " << c.state;
    Vector dy(2);
    stuartLandau(orbit.y.col(0), dy);
    EXPECT_NEAR(dy(c.state), 0, 1e-9) << "state " << c.state;
    const double err = orbit.period - exact;
    // Measured: the stated error is the error to 4 digits; without the factor 16/15 it would be
    // 6 % short.
    EXPECT_NEAR(orbit.periodError, std::abs(err), 0.01 * std::abs(err)) << "state " << c.state;
  }
}

}  // namespace

// The Stuart-Landau rates as small differences of large terms, the way a stiff model's
// production and removal nearly cancel: each rate carries rounding errors of about 1e-11, and
// the Newton corrections cannot fall below what those produce. Newton must stop there, as
// converged, with the Jacobian by differences and exact alike, instead of failing the mesh.
TEST(PeriodicOrbit, NewtonStopsAtTheNoiseOfRatesThatAreDifferencesOfLargeTerms) {
  constexpr double kLarge = 1e5;
  const solvers::AutonomousRhs noisy = [](const Vector& y, Vector& dy) {
    stuartLandau(y, dy);
    for (Eigen::Index k = 0; k < dy.size(); ++k) dy(k) = (kLarge + dy(k)) - kLarge;
  };
  const auto exactJacobian = [](const Vector& y, Matrix& J) {
    const double x = y(0), v = y(1), r2 = x * x + v * v;
    J.resize(2, 2);
    J << 1 - r2 - 2 * x * x, -kOmega - 2 * x * v, kOmega - 2 * x * v, 1 - r2 - 2 * v * v;
  };
  for (const bool exact : {false, true}) {
    PeriodicOrbitOptions o;
    o.RelTol = 1e-8;
    o.AbsTol = 1e-10;
    if (exact) o.jacobian = exactJacobian;
    const PeriodicOrbit orbit = solvers::periodicOrbit(noisy, ellipseSeed(40, 3.9, 0.3), o);
    EXPECT_EQ(orbit.status, solvers::BvpStatus::Converged) << orbit.message;
    EXPECT_NEAR(orbit.period, 2 * kPi / kOmega, 1e-6) << (exact ? "exact" : "differences");
  }
}

// The period extrapolated from the final mesh and the halved one is far closer to the exact
// period than the collocation's own (its error of fourth order removed), at every tolerance.
TEST(PeriodicOrbit, RefinedPeriodRemovesMostOfTheCollocationError) {
  const double exact = 2 * kPi / kOmega;
  for (double tol : {1e-4, 1e-6}) {
    PeriodicOrbitOptions o;
    o.RelTol = tol;
    o.AbsTol = tol * 1e-2;
    const PeriodicOrbit orbit = solvers::periodicOrbit(stuartLandau, ellipseSeed(12, 4.5, 0.3), o);
    ASSERT_EQ(orbit.status, solvers::BvpStatus::Converged) << orbit.message;
    const double coarse = std::abs(orbit.period - exact),
                 refined = std::abs(orbit.refinedPeriod - exact);
    std::printf("tol %g: period error %.3g, refined %.3g\n", tol, coarse, refined);
    EXPECT_LT(refined, 0.1 * coarse) << "tol " << tol;
  }
  PeriodicOrbitOptions o;
  o.estimateError = false;
  EXPECT_TRUE(
      std::isnan(solvers::periodicOrbit(stuartLandau, ellipseSeed(12, 4.5, 0.3), o).refinedPeriod));
}
