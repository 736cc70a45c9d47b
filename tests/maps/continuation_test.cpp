// Continuation of periodic orbits on oscillators whose branches are known in closed form: a
// normal form whose cycles of radius r exist where mu = r^4 - 2 r^2 (a fold at mu = -1, a
// subcritical Hopf point at mu = 0, period 2 pi throughout), and the Brusselator (a Hopf point
// at b = 1 + a^2), and a cycle carrying a transverse linear system whose multipliers leave the
// unit circle at -1 or as a complex pair at mu = 0. Each bifurcation is confirmed by forward
// runs on both sides of it.
#include "maps/continuation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "solvers/periodic_orbit.h"

using maps::Vector;

namespace {

constexpr double kPi = std::numbers::pi;

/// x' = x (mu + 2 r^2 - r^4) - y, y' = y (mu + 2 r^2 - r^4) + x.
void quintic(const Vector& y, double mu, Vector& d) {
  const double r2 = y.squaredNorm(), g = mu + 2 * r2 - r2 * r2;
  d[0] = y[0] * g - y[1];
  d[1] = y[1] * g + y[0];
}

/// x' = 1 - (b + 1) x + x^2 y, y' = b x - x^2 y (a = 1).
void brusselator(const Vector& y, double b, Vector& d) {
  d[0] = 1 - (b + 1) * y[0] + y[0] * y[0] * y[1];
  d[1] = b * y[0] - y[0] * y[0] * y[1];
}

/// A circle of radius r sampled over one period 2 pi.
solvers::BvpMesh circle(double r) {
  solvers::BvpMesh m;
  const int n = 40;
  m.x.resize(n + 1);
  m.y.resize(2, n + 1);
  for (int i = 0; i <= n; ++i) {
    const double t = 2 * kPi * i / n;
    m.x[i] = t;
    m.y.col(i) << r * std::cos(t), r * std::sin(t);
  }
  return m;
}

/// The range (max - min) of state 0 over the last `window` time units of a forward run.
double lateRange(const maps::ParamRhs& g, double p, const Vector& y0, double tEnd, double window) {
  analysis::Integration in;
  in.relTol = 1e-9;
  in.absTol = 1e-11;
  const analysis::Rhs f = [&](double, const Vector& y, Vector& d) { g(y, p, d); };
  std::vector<double> ts;
  for (int k = 0; k <= 2000; ++k) ts.push_back(tEnd - window + window * k / 2000);
  const Vector y = analysis::flow(f, 0, ts.front(), y0, in);
  double lo = INFINITY, hi = -INFINITY;
  analysis::flow(f, ts.front(), tEnd, y, in, ts, [&](double, const Vector& v) {
    lo = std::min(lo, v[0]);
    hi = std::max(hi, v[0]);
  });
  return hi - lo;
}

/// A stable cycle x^2 + y^2 = 1 (period 2 pi) carrying a linear transverse system w' = A w:
/// with `twist`, A turns with half the cycle's angle so that w comes back reversed after one
/// period (multipliers -exp(2 pi mu) and -exp(-2 pi): period doubling at mu = 0); without it,
/// A = mu I + 0.3 S rotates w by 0.3 turns per period (the pair exp(2 pi (mu +- 0.3 i)) leaves
/// the unit circle at mu = 0: a torus).
maps::ParamRhs transverse(bool twist) {
  return [twist](const Vector& y, double mu, Vector& d) {
    const double r2 = y[0] * y[0] + y[1] * y[1], r = std::sqrt(r2);
    d[0] = y[0] * (1 - r2) - y[1];
    d[1] = y[1] * (1 - r2) + y[0];
    const double u = y[2], v = y[3];
    if (twist) {
      // R(t/2) diag(mu, -1) R(t/2)^T + S/2, with cos t = x / r and sin t = y / r.
      const double c = y[0] / r, s = y[1] / r, a = (mu - 1) / 2, b = (mu + 1) / 2;
      d[2] = (a + b * c) * u + b * s * v - 0.5 * v;
      d[3] = b * s * u + (a - b * c) * v + 0.5 * u;
    } else {
      d[2] = mu * u - 0.3 * v;
      d[3] = 0.3 * u + mu * v;
    }
  };
}

const maps::Bifurcation* find(const maps::Branch& b, maps::BifurcationKind kind) {
  for (const maps::Bifurcation& x : b.bifurcations)
    if (x.kind == kind) return &x;
  return nullptr;
}

TEST(Continuation, NormalFormFoldAndHopfWhereTheFormulaPutsThem) {
  maps::ContinuationOptions o;
  o.target = -2;  // never reached: the branch turns at the fold and ends at the Hopf point
  o.ds = 0.05;
  o.dsMax = 0.2;
  o.maxPoints = 200;
  const maps::Branch br = maps::continueOrbit(quintic, circle(std::sqrt(2.0)), 0, o);
  ASSERT_FALSE(br.points.empty());
  for (const maps::BranchPoint& p : br.points) {
    EXPECT_NEAR(p.period, 2 * kPi, 1e-6) << "at mu " << p.p;
    const double r = p.amplitude[0];
    EXPECT_NEAR(p.p, r * r * r * r - 2 * r * r, 1e-5) << "radius " << r;
    // The one non-trivial multiplier: exp(2 pi d(r g)/dr) = exp(8 pi r^2 (1 - r^2)).
    const auto& mu = p.multipliers[p.trivial == 0 ? 1 : 0];
    const double exact = std::exp(8 * kPi * r * r * (1 - r * r));
    EXPECT_NEAR(mu.real(), exact, 1e-5 * std::max(1.0, exact)) << "mu " << p.p;
    EXPECT_EQ(p.stable, r > 1) << "mu " << p.p;
  }
  EXPECT_EQ(br.end, "the oscillation ends at a Hopf point");

  const maps::Bifurcation* fold = find(br, maps::BifurcationKind::Fold);
  ASSERT_NE(fold, nullptr);
  EXPECT_NEAR(fold->p, -1, 1e-6);
  EXPECT_NEAR(fold->period, 2 * kPi, 1e-6);
  // Forward runs: below the fold every orbit decays to rest; above it the large cycle holds.
  EXPECT_LT(lateRange(quintic, -1.02, Vector::Constant(2, 0.75), 200, 10), 1e-6);
  EXPECT_NEAR(lateRange(quintic, -0.98, Vector::Constant(2, 0.75), 200, 10),
              2 * std::sqrt(1 + std::sqrt(0.02)), 1e-4);

  const maps::Bifurcation* hopf = find(br, maps::BifurcationKind::Hopf);
  ASSERT_NE(hopf, nullptr);
  EXPECT_NEAR(hopf->p, 0, 1e-6);
  EXPECT_NEAR(hopf->period, 2 * kPi, 1e-6);
  EXPECT_LT(hopf->realBefore * hopf->realAfter, 0);
}

TEST(Continuation, BrusselatorHopfAndPeriodsAgainstTheCollocation) {
  // The cycle at b = 2.4 from a forward run, one period of it as the seed.
  const double b0 = 2.4;
  analysis::Integration in;
  const analysis::Rhs f0 = [&](double, const Vector& y, Vector& d) { brusselator(y, b0, d); };
  Vector y = analysis::flow(f0, 0, 300, Vector::Constant(2, 1.5), in);
  solvers::BvpMesh seed;
  {
    std::vector<double> ts;
    for (int k = 0; k <= 60; ++k) ts.push_back(300 + 7.0 * k / 60);  // about one period
    seed.x = Eigen::Map<const Vector>(ts.data(), static_cast<Eigen::Index>(ts.size()));
    seed.y.resize(2, static_cast<Eigen::Index>(ts.size()));
    Eigen::Index i = 0;
    analysis::flow(f0, 300, ts.back(), y, in, ts,
                   [&](double, const Vector& v) { seed.y.col(i++) = v; });
  }
  maps::ContinuationOptions o;
  o.target = 1.5;
  o.ds = 0.05;
  o.dsMax = 0.1;
  const maps::Branch br = maps::continueOrbit(brusselator, seed, b0, o);
  const maps::Bifurcation* hopf = find(br, maps::BifurcationKind::Hopf);
  ASSERT_NE(hopf, nullptr) << br.end;
  EXPECT_NEAR(hopf->p, 2, 1e-6);
  EXPECT_NEAR(hopf->period, 2 * kPi, 1e-6);  // 2 pi / a at the Hopf point
  EXPECT_NEAR(hopf->steadyState[0], 1, 1e-9);
  EXPECT_NEAR(hopf->steadyState[1], 2, 1e-9);
  EXPECT_LT(hopf->realBefore * hopf->realAfter, 0);
  for (const maps::BranchPoint& p : br.points) EXPECT_TRUE(p.stable) << "b " << p.p;
  EXPECT_TRUE(br.bifurcations.size() == 1) << "only the Hopf point";

  // Points of the branch against the collocation solved afresh at their parameter.
  for (std::size_t k : {std::size_t{2}, br.points.size() / 2, br.points.size() - 2}) {
    const maps::BranchPoint& p = br.points[k];
    const double b = p.p;
    solvers::BvpMesh s;
    s.x = p.s * p.period;
    s.y = p.y;
    solvers::PeriodicOrbitOptions po;
    po.RelTol = 1e-9;
    po.AbsTol = 1e-11;
    const solvers::PeriodicOrbit c =
        solvers::periodicOrbit([b](const Vector& v, Vector& d) { brusselator(v, b, d); }, s, po);
    EXPECT_NEAR(p.period, c.period, 1e-6 * c.period) << "b " << b;
  }
  // Forward runs from near the steady state: the oscillation grows above b = 2, decays below.
  const Vector nearRest = (Vector(2) << 1.01, 2).finished();
  EXPECT_GT(lateRange(brusselator, 2.02, nearRest, 3000, 20), 0.1);
  EXPECT_LT(lateRange(brusselator, 1.98, nearRest, 3000, 20), 1e-6);
}

TEST(Continuation, PeriodDoublingAndTorusWhereTheMultipliersLeaveTheUnitCircle) {
  struct Case {
    bool twist;
    maps::BifurcationKind kind;
  };
  for (const Case c : {Case{true, maps::BifurcationKind::PeriodDoubling},
                       Case{false, maps::BifurcationKind::Torus}}) {
    const maps::ParamRhs g = transverse(c.twist);
    solvers::BvpMesh seed = circle(1);
    seed.y.conservativeResize(4, Eigen::NoChange);
    seed.y.bottomRows(2).setZero();
    maps::ContinuationOptions o;
    o.target = 0.3;
    o.ds = 0.05;
    o.dsMax = 0.1;
    const maps::Branch br = maps::continueOrbit(g, seed, -0.3, o);
    ASSERT_EQ(br.bifurcations.size(), 1u) << maps::kindName(c.kind) << ": " << br.end;
    const maps::Bifurcation& b = br.bifurcations[0];
    EXPECT_EQ(b.kind, c.kind);
    EXPECT_NEAR(b.p, 0, 1e-6) << maps::kindName(c.kind);
    EXPECT_NEAR(b.period, 2 * kPi, 1e-6);
    for (const maps::BranchPoint& p : br.points) EXPECT_EQ(p.stable, p.p < 0) << p.p;
    // Forward runs from the cycle with w slightly off zero: w dies out below mu = 0 and grows
    // above it.
    const auto wAfter = [&](double mu) {
      const analysis::Rhs f = [&](double, const Vector& y, Vector& d) { g(y, mu, d); };
      const Vector y0 = (Vector(4) << 1, 0, 1e-3, 1e-3).finished();
      analysis::Integration in;
      in.relTol = 1e-9;
      in.absTol = 1e-14;
      return analysis::flow(f, 0, 20 * 2 * kPi, y0, in).tail(2).norm();
    };
    EXPECT_LT(wAfter(-0.02), 1e-3 * 0.2) << maps::kindName(c.kind);
    EXPECT_GT(wAfter(0.02), 1e-3 * 5) << maps::kindName(c.kind);
  }
}

}  // namespace
