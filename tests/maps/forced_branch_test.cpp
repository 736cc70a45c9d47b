// Continuation of entrained orbits against answers known in closed form: a phase oscillator
// theta' = w + a sin(2 pi t / T - theta) (embedded in the plane with a stable unit circle), which
// locks 1:1 exactly where |w - 2 pi / T| <= a, so its T-branch folds at T = 2 pi / (w -+ a); and
// a linear state under a square light y' = -k y + L(t), whose periodic solution, multiplier and
// derivatives in the photoperiod, T and the light are formulas. Then the clock: the flow's
// derivative in each schedule parameter against central differences, a branch point's orbit
// against the entrained-orbit analysis of the same schedule, and a fold confirmed by classified
// forward runs on both sides.
#include "maps/forced_branch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "context/simulation_context.h"
#include "maps/entrainment_map.h"
#include "support/test_support.h"

using maps::Matrix;
using maps::Vector;

namespace {

constexpr double kPi = std::numbers::pi;

/// The phase oscillator with the forcing's period T as the parameter: one piece of duration T,
/// the forcing's phase 2 pi sigma.
maps::ForcedSystem phaseOscillator(double w, double a) {
  maps::ForcedSystem s;
  s.pieces = 1;
  s.duration = [](int, double T, double* dd) {
    if (dd) *dd = 1;
    return T;
  };
  s.rhs = [w, a](int, double sigma, const Vector& y, double, Vector& d) {
    const double r2 = y.squaredNorm(), r = std::sqrt(r2);
    const double phi = 2 * kPi * sigma;
    const double omega = w + a * (y[0] * std::sin(phi) - y[1] * std::cos(phi)) / r;
    d[0] = y[0] * (1 - r2) - omega * y[1];
    d[1] = y[1] * (1 - r2) + omega * y[0];
  };
  return s;
}

/// y' = -k y + L over a cycle: `photo` h of light L, then T - photo h of dark, with p the
/// photoperiod, T or L.
enum class Knob { Photoperiod, Period, Light };
maps::ForcedSystem linearSquare(double k, double photo, double T, double L, Knob knob) {
  maps::ForcedSystem s;
  s.pieces = 2;
  s.duration = [=](int i, double p, double* dd) {
    double slope = 0, d = i == 0 ? photo : T - photo;
    if (knob == Knob::Photoperiod) {
      slope = i == 0 ? 1 : -1;
      d = i == 0 ? p : T - p;
    } else if (knob == Knob::Period) {
      slope = (i == 0 ? photo : T - photo) / T;
      d = slope * p;
    }
    if (dd) *dd = slope;
    return d;
  };
  s.rhs = [=](int i, double, const Vector& y, double p, Vector& d) {
    const double light = i == 0 ? (knob == Knob::Light ? p : L) : 0;
    d[0] = -k * y[0] + light;
  };
  return s;
}

/// The periodic solution at lights-on of y' = -k y + L (light for d1 h, dark for d2 h).
double linearOrbit(double k, double d1, double d2, double L) {
  return std::exp(-k * d2) * (1 - std::exp(-k * d1)) * L / k / (1 - std::exp(-k * (d1 + d2)));
}

analysis::Integration tight() {
  analysis::Integration in;
  in.relTol = 1e-11;
  in.absTol = 1e-13;
  return in;
}

}  // namespace

TEST(ForcedBranch, PhaseOscillatorFoldsWhereTheDetuningEqualsTheCoupling) {
  const double w = 1, a = 0.1;
  const maps::ForcedSystem sys = phaseOscillator(w, a);
  // Exact resonance: the locked phase difference 0, the multipliers exp(-a T) (phase) and
  // exp(-2 T) (radius).
  Vector y0(2);
  y0 << 1, 0;
  maps::ForcedContinuationOptions o;
  o.target = 9;
  o.maxPoints = 80;  // more than the loop needs: it ends where it closes
  o.ds = 0.05;
  o.dsMax = 0.3;
  o.integration = tight();
  o.samples = 60;
  const maps::Branch b = maps::continueForcedOrbit(sys, y0, 2 * kPi, o);
  const maps::BranchPoint& p0 = b.points.front();
  ASSERT_EQ(p0.multipliers.size(), 2u);
  EXPECT_NEAR(p0.multipliers[0].real(), std::exp(-a * 2 * kPi), 1e-8);
  EXPECT_NEAR(p0.multipliers[1].real(), std::exp(-2 * 2 * kPi), 1e-8);
  EXPECT_EQ(p0.trivial, -1);
  EXPECT_TRUE(p0.stable);
  EXPECT_DOUBLE_EQ(p0.period, 2 * kPi);

  // The branch is a closed loop: up to the fold at 2 pi / (w - a), back on the unstable orbit to
  // the fold at 2 pi / (w + a), and up again.
  ASSERT_GE(b.bifurcations.size(), 2u);
  const double upper = 2 * kPi / (w - a), lower = 2 * kPi / (w + a);
  EXPECT_EQ(b.bifurcations[0].kind, maps::BifurcationKind::Fold);
  EXPECT_NEAR(b.bifurcations[0].p, upper, 1e-6);
  EXPECT_EQ(b.bifurcations[1].kind, maps::BifurcationKind::Fold);
  EXPECT_NEAR(b.bifurcations[1].p, lower, 1e-6);
  EXPECT_EQ(b.end, "the branch closed on itself");
  // The fold's multiplier is 1 (located on the parameter, which is flat in the arclength there);
  // every point's T lies inside the locking range, its stability that of the phase: stable
  // while the locked phase difference psi has cos psi > 0.
  EXPECT_NEAR(b.bifurcations[0].multipliers[0].real(), 1, 1e-4);
  for (const maps::BranchPoint& p : b.points) {
    ASSERT_GE(p.p, lower - 1e-9);
    ASSERT_LE(p.p, upper + 1e-9);
    const double theta = std::atan2(p.y(1, 0), p.y(0, 0));  // at t = 0: psi = -theta
    const double detuning = 2 * kPi / p.p - w;
    EXPECT_NEAR(std::sin(-theta), detuning / a, 1e-7) << p.p;
    EXPECT_EQ(p.stable, std::cos(theta) > 0) << p.p;
    EXPECT_NEAR(std::abs(p.multipliers[0]), std::exp(-a * std::cos(theta) * p.p), 1e-6) << p.p;
  }
}

TEST(ForcedBranch, LinearStateUnderASquareLightFollowsItsFormula) {
  const double k = 0.3, photo = 10, T = 24, L = 2;
  const struct {
    Knob knob;
    double p0, to;
  } cases[] = {{Knob::Photoperiod, photo, 18}, {Knob::Period, T, 30}, {Knob::Light, L, 0.5}};
  for (const auto& c : cases) {
    const maps::ForcedSystem sys = linearSquare(k, photo, T, L, c.knob);
    maps::ForcedContinuationOptions o;
    o.target = c.to;
    o.ds = 0.5;
    o.dsMax = 2;
    o.integration = tight();
    const auto dims = [&](double p) {
      double d1 = photo, d2 = T - photo, light = L;
      if (c.knob == Knob::Photoperiod) d1 = p, d2 = T - p;
      if (c.knob == Knob::Period) d1 = photo / T * p, d2 = (T - photo) / T * p;
      if (c.knob == Knob::Light) light = p;
      return std::array<double, 3>{d1, d2, light};
    };
    Vector y0(1);
    y0 << 0.5;  // off the orbit: the first point is corrected onto it
    const maps::Branch b = maps::continueForcedOrbit(sys, y0, c.p0, o);
    EXPECT_EQ(b.end, "the parameter reached its target");
    EXPECT_EQ(b.points.back().p, c.to);
    EXPECT_TRUE(b.bifurcations.empty());
    ASSERT_GE(b.points.size(), 3u);
    for (const maps::BranchPoint& p : b.points) {
      const auto [d1, d2, light] = dims(p.p);
      EXPECT_NEAR(p.y(0, 0), linearOrbit(k, d1, d2, light), 1e-9) << p.p;
      EXPECT_NEAR(p.multipliers[0].real(), std::exp(-k * (d1 + d2)), 1e-9) << p.p;
      EXPECT_DOUBLE_EQ(p.period, d1 + d2);
      EXPECT_TRUE(p.stable);
    }
    // The flow's derivative in p against the formula's central difference.
    const double p = 0.5 * (c.p0 + c.to), h = 1e-4;
    Vector y(1);
    const auto [d1, d2, light] = dims(p);
    y << linearOrbit(k, d1, d2, light);
    const maps::ForcedFlow f = maps::forcedFlow(sys, y, p, tight());
    const auto endAt = [&](double q) {
      const auto [e1, e2, l] = dims(q);
      return std::exp(-k * e2) * (std::exp(-k * e1) * y[0] + (1 - std::exp(-k * e1)) * l / k);
    };
    EXPECT_NEAR(f.dp[0], (endAt(p + h) - endAt(p - h)) / (2 * h), 1e-7);
  }
}

namespace {

/// A forced linear system w' = A(t) w with p = mu (the orbit w = 0 throughout, T = 2 pi):
/// with `twist`, A = R(phi) diag(mu, -1) R(phi)^T + (pi / T) S, phi = pi t / T, turns w half a
/// circle per period, so the multipliers are -exp(mu T) and -exp(-T) (period doubling at
/// mu = 0); without it, A = mu I + 0.6 (pi / T) S gives exp(mu T) exp(+-0.6 pi i) (torus at 0).
maps::ForcedSystem transverse(bool twist) {
  maps::ForcedSystem s;
  const double T = 2 * kPi;
  s.duration = [T](int, double, double* dd) {
    if (dd) *dd = 0;
    return T;
  };
  s.rhs = [twist, T](int, double sigma, const Vector& w, double mu, Vector& d) {
    if (twist) {
      const double c = std::cos(kPi * sigma), sn = std::sin(kPi * sigma);
      Matrix R(2, 2), D = Matrix::Zero(2, 2), S(2, 2);
      R << c, -sn, sn, c;
      D(0, 0) = mu;
      D(1, 1) = -1;
      S << 0, -1, 1, 0;
      d = (R * D * R.transpose() + kPi / T * S) * w;
    } else {
      d[0] = mu * w[0] - 0.6 * kPi / T * w[1];
      d[1] = mu * w[1] + 0.6 * kPi / T * w[0];
    }
  };
  return s;
}

}  // namespace

TEST(ForcedBranch, PeriodDoublingAndTorusWhereTheirMultipliersLeaveTheUnitCircle) {
  for (const bool twist : {true, false}) {
    maps::ForcedContinuationOptions o;
    o.target = 0.3;
    o.ds = 0.1;
    o.dsMax = 0.1;
    o.integration = tight();
    o.samples = 20;
    const maps::Branch b = maps::continueForcedOrbit(transverse(twist), Vector::Zero(2), -0.25, o);
    EXPECT_EQ(b.end, "the parameter reached its target");
    ASSERT_EQ(b.bifurcations.size(), 1u) << twist;
    const maps::Bifurcation& x = b.bifurcations[0];
    EXPECT_EQ(x.kind, twist ? maps::BifurcationKind::PeriodDoubling : maps::BifurcationKind::Torus);
    EXPECT_NEAR(x.p, 0, 1e-8) << twist;
    EXPECT_NEAR(std::abs(x.multipliers[0]), 1, 1e-8) << twist;
    for (const maps::BranchPoint& p : b.points) {
      EXPECT_EQ(p.stable, p.p < 0) << p.p;
      EXPECT_NEAR(std::abs(p.multipliers[0]), std::exp(2 * kPi * p.p), 1e-8) << p.p;
    }
  }
}

namespace {

/// The clock job of tests/data recording one output (the orbit analysis measures each).
const analysis::ClockJob& clockJob() {
  static const analysis::ClockJob job = [] {
    analysis::ClockJob j = analysis::readClockJob(test_support::dataFile("clock"));
    j.codes = {1};
    return j;
  }();
  return job;
}

/// The orbit analysis's options of these tests: its default tolerances, a coarser table.
analysis::OrbitRequest orbitRequest() {
  analysis::OrbitRequest rq;
  rq.samples = 240;
  return rq;
}

/// The largest difference of b from a relative to each component's size (floor 1e-2 of the
/// largest).
double relativeDifference(const Vector& a, const Vector& b) {
  const double floor = 1e-2 * a.lpNorm<Eigen::Infinity>();
  return ((a - b).array().abs() / a.array().abs().max(floor)).maxCoeff();
}

}  // namespace

TEST(ForcedClockBranch, CycleFlowAndItsDerivativesMatchScheduleRuns) {
  const analysis::ClockJob& job = clockJob();
  const maps::LightCycle cycle = maps::lightCycle(job.ld);
  ASSERT_EQ(cycle.starts, (std::vector<double>{0, 12}));
  ASSERT_EQ(cycle.levels, (std::vector<double>{1, 0}));
  EXPECT_EQ(cycle.period, 24);
  context::SimulationContext own;
  const context::ContextBinding bind(own);
  analysis::Integration in;
  in.relTol = 1e-10;
  in.absTol = 1e-12;
  const Vector& y0 = job.states;

  // The end of one cycle in model time under a square schedule (the model's own lookup of the
  // light, steps ending on the switches).
  const auto scheduleRun = [&](std::vector<double> params, double T, double photo, double light) {
    analysis::useClock(params, maps::squareSchedule(T, photo, light, 0, 1), {});
    analysis::Integration real = in;
    real.breakpoints = {photo, T};
    return analysis::flow(analysis::clockRhs(), 0, T, y0, real);
  };
  const Vector direct = scheduleRun(job.params, 24, 12, 1);

  // dy/dp of each kind of parameter, exact, against central differences of schedule runs, and
  // the monodromy matrix and dy/dp of the exact path against those of the one by differences.
  const struct {
    int k;
    double p;
  } cases[] = {{12, job.params[12]},
               {maps::kLightParameter, 1},
               {maps::kPeriodParameter, 24},
               {maps::kPhotoperiodParameter, 12}};
  for (const auto& c : cases) {
    const auto runAt = [&](double p) {
      std::vector<double> params = job.params;
      if (c.k >= 0) params[static_cast<std::size_t>(c.k)] = p;
      return c.k == maps::kPeriodParameter        ? scheduleRun(params, p, p / 2, 1)
             : c.k == maps::kPhotoperiodParameter ? scheduleRun(params, 24, p, 1)
             : c.k == maps::kLightParameter       ? scheduleRun(params, 24, 12, p)
                                                  : scheduleRun(params, 24, 12, 1);
    };
    const double h = 1e-4 * std::max(std::abs(c.p), 1.0);
    const Vector diff = (runAt(c.p + h) - runAt(c.p - h)) / (2 * h);
    analysis::useClock(job.params, {{0, 1}}, {});
    const maps::ForcedFlow f = maps::forcedFlow(maps::clockForcing(cycle, c.k), y0, c.p, in);
    const std::string name = maps::branchParameterName(c.k);
    EXPECT_LT(relativeDifference(direct, f.y), 1e-9) << name;
    EXPECT_LT((f.dp - diff).lpNorm<Eigen::Infinity>(), 1e-6 * diff.lpNorm<Eigen::Infinity>())
        << name;
    // The same by differences of the rescaled rates of (y, p), the path without the model's
    // exact derivatives, at the branch's tolerance.
    analysis::Integration loose;
    loose.relTol = 1e-8;
    loose.absTol = 1e-10;
    const maps::ForcedFlow e = maps::forcedFlow(maps::clockForcing(cycle, c.k), y0, c.p, loose);
    const maps::ForcedFlow g =
        maps::forcedFlow(maps::clockForcing(cycle, c.k, false), y0, c.p, loose);
    EXPECT_LT((g.dp - e.dp).lpNorm<Eigen::Infinity>(), 1e-6 * e.dp.lpNorm<Eigen::Infinity>())
        << name;
    EXPECT_LT((g.phi - e.phi).lpNorm<Eigen::Infinity>(), 1e-6 * e.phi.lpNorm<Eigen::Infinity>())
        << name;
    // With the model's Jacobian pattern, as the commands' integrations carry it: the same.
    analysis::Integration patterned = loose;
    patterned.jacobianPattern = analysis::clockJacobianPattern();
    const maps::ForcedFlow q = maps::forcedFlow(maps::clockForcing(cycle, c.k), y0, c.p, patterned);
    EXPECT_LT((q.dp - e.dp).lpNorm<Eigen::Infinity>(), 1e-9 * e.dp.lpNorm<Eigen::Infinity>())
        << name;
    EXPECT_LT((q.phi - e.phi).lpNorm<Eigen::Infinity>(), 1e-9 * e.phi.lpNorm<Eigen::Infinity>())
        << name;
  }
}

/// A branch from the job's schedule to a target's: T 25 with the light's fraction kept, a longer
/// photoperiod, a dimmer light, a smaller P13.
struct TargetCase {
  int k;
  double to, T, photo, light;
};

class ForcedClockTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ForcedClockTarget, BranchEndsOnTheEntrainedOrbitOfTheTargetSchedule) {
  const analysis::ClockJob& job = clockJob();
  const TargetCase& c = GetParam();
  maps::ForcedBranchRequest rq;
  rq.orbit = orbitRequest();
  rq.param = c.k;
  rq.to = c.to;
  rq.ds = 1;  // long steps: the target in a few points
  const maps::ClockBranch b = maps::forcedClockBranch(job, rq);
  ASSERT_EQ(b.branch.end, "the parameter reached its target");
  EXPECT_TRUE(b.forced);
  const maps::BranchPoint& last = b.branch.points.back();
  EXPECT_EQ(last.p, c.to);
  EXPECT_EQ(last.period, c.T);
  EXPECT_TRUE(last.stable);

  // The entrained orbit of the target's schedule, from the job's own states.
  analysis::ClockJob moved = job;
  moved.ld = maps::squareSchedule(c.T, c.photo, c.light, 0, 40);
  if (c.k >= 0) moved.params[static_cast<std::size_t>(c.k)] = c.to;
  const analysis::OrbitAnalysis a = analysis::analyseOrbit(moved, orbitRequest());
  // (Both to about 1e-10; the branch's cycles are integrated at RelTol 1e-8.)
  EXPECT_LT(relativeDifference(a.orbit.y0, last.y.col(0)), 1e-8);
  EXPECT_NEAR(std::abs(last.multipliers[0]), std::abs(a.multipliers[0]), 1e-8);
  // The output's amplitude over the orbit (the branch's from 240 samples).
  EXPECT_NEAR(b.amplitudes.back()[0], a.columns[0].amplitude, 5e-4 * a.columns[0].amplitude);
}

INSTANTIATE_TEST_SUITE_P(Schedules, ForcedClockTarget,
                         ::testing::Values(TargetCase{maps::kPeriodParameter, 25, 25, 12.5, 1},
                                           TargetCase{maps::kPhotoperiodParameter, 14, 24, 14, 1},
                                           TargetCase{maps::kLightParameter, 0.5, 24, 12, 0.5},
                                           TargetCase{12, 0.45, 24, 12, 1}),
                         [](const ::testing::TestParamInfo<TargetCase>& info) {
                           return maps::branchParameterName(info.param.k);
                         });

TEST(ForcedClockBranch, FoldInTIsTheEdgeOfEntrainmentByForwardRuns) {
  // The job's schedule stretched to T = 26.5 (the light's fraction kept), near the upper edge.
  analysis::ClockJob job = clockJob();
  job.ld = maps::squareSchedule(26.5, 13.25, 1, 0, 40);
  maps::ForcedBranchRequest rq;
  rq.orbit = orbitRequest();
  rq.param = maps::kPeriodParameter;
  rq.to = 28;
  rq.steps = 7;  // the fold lies after the fifth point
  rq.ds = 0.2;
  rq.dsMax = 0.5;
  const maps::ClockBranch b = maps::forcedClockBranch(job, rq);
  ASSERT_FALSE(b.branch.bifurcations.empty());
  const maps::Bifurcation& fold = b.branch.bifurcations[0];
  ASSERT_EQ(fold.kind, maps::BifurcationKind::Fold);
  EXPECT_NEAR(std::abs(fold.multipliers[0]), 1, 1e-4);
  // The stable orbit up to the fold, the unstable one after it, T turning back there.
  const auto& pts = b.branch.points;
  const std::size_t k = static_cast<std::size_t>(fold.after);
  ASSERT_LT(k + 2, pts.size());
  EXPECT_TRUE(pts[k].stable);
  EXPECT_FALSE(pts[k + 1].stable);
  EXPECT_LT(pts[k + 2].p, pts[k + 1].p);
  for (std::size_t i = 0; i <= k; ++i) EXPECT_LT(pts[i].p, fold.p);

  // Classified forward runs on either side: entrained 0.05 h inside, not 0.05 h outside.
  maps::EntrainmentRequest er;
  er.orbit = orbitRequest();
  maps::EntrainmentMap fixed;
  fixed.light = 1;
  fixed.lightFraction = 0.5;
  const maps::EntrainmentPoint inside = maps::classifyPoint(job, er, fixed, 1, fold.p - 0.05);
  const maps::EntrainmentPoint outside = maps::classifyPoint(job, er, fixed, 1, fold.p + 0.05);
  EXPECT_TRUE(inside.entrained) << inside.why;
  EXPECT_FALSE(outside.entrained);
  EXPECT_THAT(outside.why, ::testing::HasSubstr("Not entrained"));
}

TEST(ForcedClockBranch, RefusesWhatItCannotContinueNamingWhy) {
  using Rows = std::vector<std::vector<double>>;
  const Rows square = maps::squareSchedule(24, 12, 1, 0, 40);
  Rows dusk;  // two dim hours after the full light: three levels
  for (int k = 0; k < 40; ++k)
    for (const auto& row : Rows{{0, 1}, {10, 0.3}, {12, 0}})
      dusk.push_back({24 * k + row[0], row[1]});
  Rows twoValues = square;
  for (auto& row : twoValues) row.push_back(0);
  const struct {
    Rows ld;
    int k;
    double to;
    const char* message;
  } cases[] = {
      {maps::squareSchedule(34, 17, 1, 0, 40), maps::kPeriodParameter, 35, "Not entrained"},
      {dusk, maps::kLightParameter, 0.5, "one light stretch and one dark one"},
      {dusk, maps::kPhotoperiodParameter, 10, "one light stretch and one dark one"},
      {twoValues, maps::kPeriodParameter, 25, "carries 2 light values"},
      {square, maps::kPhotoperiodParameter, 24, "strictly between 0 and the schedule's period 24"},
      {square, maps::kPeriodParameter, -1, "T must be positive"},
      {{{0, 1}}, maps::kPeriodParameter, 25, "not periodic"},
  };
  for (const auto& c : cases) {
    analysis::ClockJob job = clockJob();
    job.ld = c.ld;
    maps::ForcedBranchRequest rq;
    rq.orbit = orbitRequest();
    rq.param = c.k;
    rq.to = c.to;
    try {
      maps::forcedClockBranch(job, rq);
      ADD_FAILURE() << "no refusal: " << c.message;
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
    }
  }
}
