// The classes of a stroboscopic map (one point, a cycle of p points, neither, still on its way)
// on sequences whose class is known by construction, the period from mean crossings, and the
// evaluation budget's count and refusal.
#include "analysis/entrainment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <numbers>

#include "analysis/budget.h"

using namespace analysis;
using ::testing::HasSubstr;

namespace {

/// Points of a map in three dimensions: a fixed point at (1, 2, 3) approached with the factor
/// rho per step, a cycle of `period` points around it, or a rotation by an irrational angle.
std::vector<Vector> mapPoints(int count, double rho, int period, double angle) {
  std::vector<Vector> x;
  for (int n = 0; n < count; ++n) {
    const double a = period > 0 ? 2 * std::numbers::pi * (n % period) / period : n * angle;
    Vector v(3);
    v << 1 + 0.5 * std::cos(a), 2 + 0.5 * std::sin(a), 3;
    if (period == 1) v << 1, 2, 3;
    v += std::pow(rho, n) * Vector::Constant(3, 0.3);
    x.push_back(v);
  }
  return x;
}

TEST(Entrainment, EachClassOfTheStroboscopicMap) {
  using K = Entrainment::Kind;
  struct Case {
    const char* name;
    std::vector<Vector> x;
    K kind;
    int repeat;
  };
  const double golden = std::numbers::pi * (3 - std::sqrt(5.0));
  const Case cases[] = {
      {"fixed point reached", mapPoints(31, 0.1, 1, 0), K::OneToOne, 1},
      // Not within the repeat tolerance yet, but shrinking fast and steadily: Newton finishes.
      {"fixed point approached", mapPoints(31, 0.6, 1, 0), K::OneToOne, 1},
      {"two-point cycle", mapPoints(31, 0.1, 2, 0), K::Locked, 2},
      {"four-point cycle", mapPoints(31, 0.2, 4, 0), K::Locked, 4},
      {"seven-point cycle", mapPoints(31, 0.2, 7, 0), K::Locked, 7},
      {"cycle longer than looked for", mapPoints(31, 0.1, 13, 0), K::NotEntrained, 0},
      {"irrational rotation", mapPoints(31, 0.1, 0, golden), K::NotEntrained, 0},
      {"slow approach", mapPoints(31, 0.95, 1, 0), K::Unsettled, 0},
  };
  for (const Case& c : cases) {
    const Entrainment e = classifyStroboscope(c.x);
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.repeat, c.repeat) << c.name;
    EXPECT_EQ(e.window, 20) << c.name;
  }
  // The slow approach states its rate.
  EXPECT_NEAR(classifyStroboscope(mapPoints(31, 0.95, 1, 0)).contraction, 0.95, 1e-9);
}

/// A map in four dimensions settling on x* = (1, 2, 3, 4) along a complex pair mu (or a real
/// multiplier, Im mu = 0) seen through a skew projection, with a fast real mode (0.3 per step)
/// beside it; the points run until the relative step falls to `until`, then `more` beyond.
struct Settling {
  std::complex<double> mu;
  double until;
  std::vector<Vector> points(int more = 0) const {
    Vector star(4);
    star << 1, 2, 3, 4;
    Eigen::Matrix<double, 4, 2> P;
    P << 1, 0.3, -0.4, 1, 0.7, 0.5, 0.2, -0.9;
    std::vector<Vector> x;
    std::complex<double> z = 0.5;
    double fast = 0.2;
    for (int n = 0, after = -1; n < 20000 && after < more; ++n) {
      Vector v = star + P * Eigen::Vector2d(z.real(), z.imag());
      v[3] += fast;
      x.push_back(v);
      z *= mu;
      fast *= 0.3;
      if (after >= 0) ++after;
      const double step = n > 0 ? ((x[n] - x[n - 1]).array().abs() / star.array()).maxCoeff() : 1;
      if (after < 0 && step <= until) after = 0;
    }
    return x;
  }
};

std::complex<double> turning(double modulus, double degrees) {
  return std::polar(modulus, degrees * std::numbers::pi / 180);
}

TEST(Entrainment, ASettlingThatTurnsIsOneToOneOrUnsettledNeverLockedOrNotEntrained) {
  using K = Entrainment::Kind;
  struct Case {
    const char* name;
    Settling s;
    K kind;
  };
  // Steps of 3e-5: a quarter turn at these moduli brings x_n within 1e-5 of x_(n-4) (a third
  // of a turn, of x_(n-3)), the repeat tolerance, while the points still move.
  const Case cases[] = {
      {"86 degrees, 0.96, near", {turning(0.96, 86), 3e-5}, K::OneToOne},
      {"90 degrees, 0.97, near", {turning(0.97, 90), 3e-5}, K::OneToOne},
      {"90 degrees, 0.9, near", {turning(0.9, 90), 3e-5}, K::OneToOne},
      {"120 degrees, 0.93, near", {turning(0.93, 120), 3e-5}, K::OneToOne},
      {"real 0.9, near", {0.9, 3e-5}, K::OneToOne},
      {"86 degrees, 0.96, far", {turning(0.96, 86), 1e-2}, K::Unsettled},
      {"90 degrees, 0.97, far", {turning(0.97, 90), 1e-2}, K::Unsettled},
      {"120 degrees, 0.9, far", {turning(0.9, 120), 1e-2}, K::Unsettled},
      {"real 0.97, far", {0.97, 1e-2}, K::Unsettled},
  };
  for (const Case& c : cases) {
    const std::vector<Vector> x = c.s.points();
    const Entrainment e = classifyStroboscope(x);
    ASSERT_EQ(e.kind, c.kind) << c.name;
    // The fit of the decay finds the multiplier (the conjugate is as good).
    EXPECT_NEAR(std::abs(e.multiplier), std::abs(c.s.mu), 1e-6) << c.name;
    EXPECT_NEAR(std::abs(std::arg(e.multiplier)), std::abs(std::arg(c.s.mu)), 1e-6) << c.name;
    if (c.kind == K::OneToOne) {
      EXPECT_EQ(e.repeat, 1) << c.name;
      EXPECT_LE(e.remaining, 1e-3) << c.name;
      continue;
    }
    // The cycles it names settle it, and not many fewer would.
    ASSERT_GT(e.moreCycles, 0) << c.name;
    EXPECT_EQ(classifyStroboscope(c.s.points(e.moreCycles)).kind, K::OneToOne) << c.name;
    EXPECT_NE(classifyStroboscope(c.s.points(e.moreCycles / 2)).kind, K::OneToOne) << c.name;
  }
}

/// Points x_n = x_(n-1) + eps + (x_(n-1))^2 along one direction from -0.3 past 0: they slow
/// down near 0, where the map lost its fixed point, then speed up again.
std::vector<Vector> ghost(double past) {
  std::vector<Vector> x;
  double s = -0.6;
  while (s < past) {
    Vector v(3);
    v << 1 + s, 2 - s, 3;
    x.push_back(v);
    s += 1e-4 + s * s;
  }
  return x;
}

TEST(Entrainment, CyclesToriAndSlowPassagesAreNotCalledEntrained) {
  using K = Entrainment::Kind;
  // A 4-cycle approached along a turning pair: its points are distinct, it repeats exactly.
  std::vector<Vector> cycle;
  for (int n = 0; n < 40; ++n) {
    const std::complex<double> z = 0.3 * std::pow(turning(0.5, 86), n);
    Vector v(3);
    v << 1 + 0.5 * std::cos(n * std::numbers::pi / 2), 2 + 0.5 * std::sin(n * std::numbers::pi / 2),
        3;
    v[0] += z.real();
    v[2] += z.imag();
    cycle.push_back(v);
  }
  const Entrainment locked = classifyStroboscope(cycle);
  EXPECT_EQ(locked.kind, K::Locked);
  EXPECT_EQ(locked.repeat, 4);
  // A torus: the points turn by an irrational angle on an ellipse, its transient gone.
  std::vector<Vector> torus;
  const double golden = std::numbers::pi * (3 - std::sqrt(5.0));
  for (int n = 0; n < 60; ++n) {
    Vector v(3);
    v << 1 + 0.5 * std::cos(n * golden),
        2 + 0.2 * std::sin(n * golden) + 0.1 * std::cos(n * golden), 3 + 0.5 * std::pow(0.7, n);
    torus.push_back(v);
  }
  EXPECT_EQ(classifyStroboscope(torus).kind, K::NotEntrained);
  // Past a lost fixed point: the steps shrink over the window, then grow in its last cycles.
  const std::vector<Vector> slow = ghost(0.02);
  ASSERT_GE(slow.size(), 21u);
  EXPECT_EQ(classifyStroboscope(slow).kind, K::NotEntrained);
}

TEST(Entrainment, PeriodAndCyclesFromMeanCrossings) {
  std::vector<double> t, v;
  for (int k = 0; k <= 24000; ++k) {
    t.push_back(k * 0.01);
    v.push_back(std::cos(2 * std::numbers::pi * t.back() / 19.8) +
                0.3 * std::cos(4 * std::numbers::pi * t.back() / 19.8));
  }
  EXPECT_NEAR(crossingPeriod(t, v), 19.8, 1e-4);
  EXPECT_NEAR(cyclesPer(t, v, 99), 5, 0.05);
  EXPECT_TRUE(std::isnan(crossingPeriod(t, std::vector<double>(t.size(), 1.0))));
}

TEST(Entrainment, EachClassOfAFreeRun) {
  using K = FreeRun::Kind;
  const double w = 2 * std::numbers::pi / 21.5;
  struct Case {
    const char* name;
    std::function<double(double)> v;
    K kind;
  };
  const Case cases[] = {
      {"settled", [&](double t) { return 2 + std::cos(w * t); }, K::Settled},
      // A swing that shrinks by 3 % per cycle loses more than a tenth over a third of the run.
      {"damped", [&](double t) { return 2 + std::exp(-0.03 * t / 21.5) * std::cos(w * t); },
       K::Damped},
      {"at rest", [](double) { return 1.5; }, K::Rest},
      {"too few cycles", [&](double t) { return 2 + std::cos(w * t / 40); }, K::Short},
      // Two loops of unequal height: alternate cycles peak differently (a doubled period).
      {"doubled", [&](double t) { return 2 + std::cos(w * t) + 0.2 * std::cos(w * t / 2); },
       K::Unsettled},
  };
  for (const Case& c : cases) {
    std::vector<double> t, v;
    for (int k = 0; k * 0.05 <= 720; ++k) {
      t.push_back(k * 0.05);
      v.push_back(c.v(t.back()));
    }
    const FreeRun r = classifyFreeRun(t, v);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    if (c.kind == K::Settled) {
      EXPECT_NEAR(r.period, 21.5, 1e-3) << c.name;
    }
  }
}

TEST(Entrainment, BudgetCountsEveryEvaluationAndRefusesThePastOne) {
  const EvaluationBudget b("forward run", 10, "the likely reason.");
  long calls = 0;
  const Rhs f = b.wrap([&](double, const Vector& y, Vector& dy) {
    ++calls;
    dy = y;
  });
  Vector y = Vector::Ones(2), dy(2);
  for (int k = 0; k < 10; ++k) f(k, y, dy);
  EXPECT_EQ(b.used(), 10);
  try {
    f(7.5, y, dy);
    FAIL() << "the eleventh evaluation passed";
  } catch (const BudgetExceeded& e) {
    EXPECT_THAT(e.what(), HasSubstr("The forward run ran past its budget of 10 right-hand-side "
                                    "evaluations (at model time 7.5 h): the likely reason."));
  }
  EXPECT_EQ(calls, 10);
  // A one-pass budget also refuses a run that uses more than its hours' share so far.
  const EvaluationBudget pass("forward run", 1e9, "stalled.", 10, 100, 1);
  const Rhs g = pass.wrap([](double, const Vector& y, Vector& dy) { dy = y; });
  for (int k = 0; k < 20; ++k) g(101, y, dy);  // 20 by 2 h in: 10 per hour allowed
  try {
    g(101, y, dy);
    FAIL() << "the 21st evaluation by 101 h passed";
  } catch (const BudgetExceeded& e) {
    EXPECT_THAT(e.what(), HasSubstr("The forward run ran past its budget of 10 right-hand-side "
                                    "evaluations per model hour (21 by model time 101 h): "
                                    "stalled."));
  }
  g(101.5, y, dy);  // 22 by 2.5 h: within
  // Tighter tolerances get more evaluations per hour, looser ones never fewer than at 1e-6.
  EXPECT_DOUBLE_EQ(evaluationsPerHour(1e-6), kEvaluationsPerHour);
  EXPECT_DOUBLE_EQ(evaluationsPerHour(1e-3), kEvaluationsPerHour);
  EXPECT_NEAR(evaluationsPerHour(1e-10), 10 * kEvaluationsPerHour, 1e-9);
}

}  // namespace
