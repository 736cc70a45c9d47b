// Edges of entrainment located and followed on systems whose edges are known in closed form: a
// phase oscillator forced at the period T, theta' = w + a sin(2 pi t / T - theta), locks 1:1
// for |w - 2 pi / T| <= a, between two folds; a damped linear oscillator whose damping changes
// sign at T = T*(level) has its torus point exactly there.
#include "maps/edge_continuation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kW = 2 * kPi / 24;  // the oscillator's own angular frequency: a 24 h period

/// The phase oscillator on the unit circle of the plane, z = (cos theta, sin theta), with a
/// strong pull onto the circle (its multiplier exp(-2 T) plays no part at the edges).
maps::ForcedFamily phaseOscillator() {
  maps::ForcedFamily f;
  f.at = [](double T, double a) {
    return maps::ForcedSystem{[T, a](double t, const analysis::Vector& z, analysis::Vector& dz) {
                                const double r2 = z.squaredNorm(), r = std::sqrt(r2);
                                const double phi = 2 * kPi * t / T;
                                const double theta =
                                    kW + a * (std::sin(phi) * z(0) - std::cos(phi) * z(1)) / r;
                                dz.resize(2);
                                dz(0) = (1 - r2) * z(0) - theta * z(1);
                                dz(1) = (1 - r2) * z(1) + theta * z(0);
                              },
                              {}};
  };
  return f;
}

/// The edges of locking: 2 pi / T = w + a (lower) or w - a (upper).
double lockingEdge(double a, bool upper) { return 2 * kPi / (upper ? kW - a : kW + a); }

/// The entrained orbit at T: theta(0) = psi with sin psi = (w - 2 pi / T) / a, cos psi > 0.
analysis::Vector lockedState(double T, double a) {
  const double psi = std::asin((kW - 2 * kPi / T) / a);
  return analysis::Vector{{std::cos(psi), std::sin(psi)}};
}

TEST(EdgeContinuation, LocatesThePhaseOscillatorsFoldsFromInside) {
  struct Case {
    double a;
    bool upper;
    double inside;  // h from the edge, on the locked side
  };
  const Case cases[] = {{0.01, true, 0.05},
                        {0.01, false, 0.05},
                        {0.03, true, 0.3},
                        {0.03, false, 0.01},
                        {0.05, true, 1.0}};
  for (const Case& c : cases) {
    const double edge = lockingEdge(c.a, c.upper);
    const double T0 = edge + (c.upper ? -c.inside : c.inside);
    const maps::EdgePoint p = maps::locateEdge(phaseOscillator(), maps::EdgeKind::Fold, c.upper,
                                               c.a, T0, lockedState(T0, c.a));
    SCOPED_TRACE(testing::Message() << "a " << c.a << (c.upper ? " upper" : " lower"));
    EXPECT_NEAR(p.T, edge, 1e-6);
    EXPECT_LE(p.error, 1e-6);
    EXPECT_NEAR(p.multiplier.real(), 1, 1e-2);  // the orbit used last sits at the fold
    EXPECT_LE(p.orbits, 12);
  }
}

TEST(EdgeContinuation, FollowsTheFoldsOverTheForcingStrength) {
  const std::vector<double> levels = {0.02, 0.035, 0.05};
  for (const bool upper : {true, false}) {
    SCOPED_TRACE(upper ? "upper" : "lower");
    const maps::ForcedFamily f = phaseOscillator();
    const double T0 = lockingEdge(0.01, upper) + (upper ? -0.05 : 0.05);
    const maps::EdgePoint start =
        maps::locateEdge(f, maps::EdgeKind::Fold, upper, 0.01, T0, lockedState(T0, 0.01));
    const maps::EdgeCurve c = maps::continueEdge(f, maps::EdgeKind::Fold, upper, start, levels);
    EXPECT_EQ(c.stopped, "");
    ASSERT_GE(c.points.size(), levels.size() + 1);
    EXPECT_EQ(c.points.back().level, 0.05);
    for (const maps::EdgePoint& p : c.points)
      EXPECT_NEAR(p.T, lockingEdge(p.level, upper), 1e-6) << "a " << p.level;
  }
}

/// x + iy' = (k (T - T*(level)) + i w0) (x + iy) + exp(2 pi i t / T): the forced orbit exists for
/// every T; its multipliers exp(k (T - T*) T +- i w0 T) leave the unit circle at T = T*(level).
/// T* bends sharply near level 0.5.
double torusAt(double level) { return 24 + 1.5 * std::tanh(8 * (level - 0.5)); }

maps::ForcedFamily dampedOscillator() {
  maps::ForcedFamily f;
  f.at = [](double T, double level) {
    const double k = 0.02 * (T - torusAt(level)), w0 = 0.3;
    return maps::ForcedSystem{
        [T, k, w0](double t, const analysis::Vector& z, analysis::Vector& dz) {
          dz.resize(2);
          dz(0) = k * z(0) - w0 * z(1) + std::cos(2 * kPi * t / T);
          dz(1) = w0 * z(0) + k * z(1) + std::sin(2 * kPi * t / T);
        },
        {}};
  };
  return f;
}

TEST(EdgeContinuation, FollowsATorusCurveThroughItsBend) {
  const maps::ForcedFamily f = dampedOscillator();
  const maps::EdgePoint start = maps::locateEdge(f, maps::EdgeKind::Torus, true, 0,
                                                 torusAt(0) - 0.3, analysis::Vector::Zero(2));
  EXPECT_NEAR(start.T, torusAt(0), 1e-6);
  EXPECT_NEAR(std::abs(start.multiplier), 1, 1e-6);
  const std::vector<double> levels = {0.25, 0.5, 0.75, 1};
  const maps::EdgeCurve c = maps::continueEdge(f, maps::EdgeKind::Torus, true, start, levels);
  EXPECT_EQ(c.stopped, "");
  // The bend (T* moves 1.5 h over 0.1 of the level near 0.5) is taken in smaller steps.
  EXPECT_GT(c.points.size(), levels.size() + 3);
  double largestGap = 0;
  for (std::size_t i = 0; i < c.points.size(); ++i) {
    EXPECT_NEAR(c.points[i].T, torusAt(c.points[i].level), 1e-6) << "level " << c.points[i].level;
    if (i > 0) largestGap = std::max(largestGap, std::abs(c.points[i].T - c.points[i - 1].T));
  }
  EXPECT_LT(largestGap, 0.6);
  EXPECT_EQ(c.points.back().level, 1);
}

TEST(EdgeContinuation, RefusesWhatItCannotLocate) {
  // No orbit to start from: far outside the locking range, the phase slips every cycle.
  EXPECT_THROW(maps::locateEdge(phaseOscillator(), maps::EdgeKind::Fold, true, 0.01, 30,
                                analysis::Vector{{1.0, 0.0}}),
               std::runtime_error);
  // A torus asked of an orbit whose multipliers are real.
  const double T0 = lockingEdge(0.03, true) - 0.3;
  try {
    maps::locateEdge(phaseOscillator(), maps::EdgeKind::Torus, true, 0.03, T0,
                     lockedState(T0, 0.03));
    ADD_FAILURE() << "a torus point located where there is none";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("complex pair"), std::string::npos) << e.what();
  }
}

}  // namespace
