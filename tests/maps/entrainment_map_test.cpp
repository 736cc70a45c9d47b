// The entrainment map: the square schedules it writes, the phase on its grid against the orbit
// analysis of the job's own schedule, an edge against plain forward runs 0.05 h on either side
// of it, and the requests it refuses.
#include "maps/entrainment_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "context/simulation_context.h"
#include "support/test_support.h"
#include "surroundings/jumps.h"

using namespace analysis;

namespace {

const ClockJob& clockJob() {
  static const ClockJob job = readClockJob(test_support::dataFile("clock"));
  return job;
}

/// The relative step of the stroboscopic map after `cycles` plain forward cycles from the job's
/// states under the square schedule of period T (12/24 of it lit at level 1): tiny when the
/// schedule entrains the clock 1:1, of the order of the drift per cycle when it does not.
double strobeStep(double T, int cycles) {
  const ClockJob& job = clockJob();
  context::SimulationContext own;
  const context::ContextBinding bind(own);
  useClock(job.params, maps::squareSchedule(T, T / 2, 1, 0, 2), {});
  Integration in;
  in.relTol = 1e-8;
  in.absTol = 1e-10;
  in.breakpoints = surroundings::jumpTimes(0, T);
  Vector y = job.states, before = y;
  for (int k = 0; k < cycles; ++k) {
    before = y;
    y = flow(clockRhs(), 0, T, y, in);
  }
  return ((y - before).array().abs() / y.array().abs().max(1e-2)).maxCoeff();
}

TEST(EntrainmentMap, SquareScheduleLightsOnEveryPeriod) {
  struct Case {
    double T, photo, t, light;
  };
  const Case cases[] = {{24, 12, 0.5, 1.5},  {24, 12, 11.9, 1.5},   {24, 12, 12.1, 0.25},
                        {24, 12, 24.1, 1.5}, {21, 7, 7.5, 0.25},    {21, 7, 62.9, 0.25},
                        {21, 7, 63.1, 1.5},  {27.5, 20, 47.4, 1.5}, {27.5, 20, 47.6, 0.25}};
  for (const Case& c : cases) {
    const auto rows = maps::squareSchedule(c.T, c.photo, 1.5, 0.25, 6);
    double light = std::nan("");
    for (const auto& r : rows)
      if (r[0] <= c.t) light = r[1];
    EXPECT_EQ(light, c.light) << "T " << c.T << " photoperiod " << c.photo << " at " << c.t;
    const LightSchedule s = lightSchedule(rows);
    EXPECT_DOUBLE_EQ(s.period, c.T);
    EXPECT_DOUBLE_EQ(s.firstLightsOn, 0);
  }
}

TEST(EntrainmentMap, GridPhaseIsTheOrbitAnalysisPhaseOfTheSameSchedule) {
  // The job's own LD.txt is 12:12 at light 1 from time 0: the grid point (light 1, T 24).
  OrbitRequest orq;
  const OrbitAnalysis a = analyseOrbit(clockJob(), orq);
  maps::EntrainmentRequest rq;
  maps::EntrainmentMap fixed;
  fixed.light = 1;
  fixed.lightFraction = 0.5;
  fixed.dark = 0;
  // The same schedule on either axis: light 1 lit half the cycle, or a 12 h photoperiod at 1.
  maps::EntrainmentMap photo = fixed;
  photo.photoperiod = true;
  const maps::EntrainmentPoint points[] = {maps::classifyPoint(clockJob(), rq, fixed, 1, 24),
                                           maps::classifyPoint(clockJob(), rq, photo, 12, 24)};
  for (const maps::EntrainmentPoint& p : points) {
    ASSERT_TRUE(p.entrained) << p.why;
    EXPECT_NEAR(p.phase, a.columns[0].phase, 1e-4);
    EXPECT_NEAR(std::abs(p.leading), std::abs(a.multipliers[0]), 1e-6);
  }
}

TEST(EntrainmentMap, FoldEdgeAgreesWithForwardRunsEitherSide) {
  maps::EntrainmentRequest rq;
  rq.tFrom = 26.5;
  rq.tTo = 27.5;
  rq.tStep = 0.5;
  rq.levelFrom = rq.levelTo = 1;
  rq.levels = 1;
  rq.threads = 3;
  rq.orbit.integration.relTol = 1e-8;
  rq.orbit.integration.absTol = 1e-10;
  const maps::EntrainmentMap m = maps::entrainmentMap(clockJob(), rq);
  ASSERT_EQ(m.grid.size(), 3u);
  EXPECT_TRUE(m.grid[0].entrained);
  EXPECT_FALSE(m.grid[2].entrained);
  ASSERT_EQ(m.edges.size(), 1u);
  const maps::EntrainmentEdge& e = m.edges[0];
  EXPECT_FALSE(e.lower);
  EXPECT_EQ(e.kind, "fold");
  EXPECT_LE(std::abs(e.outside - e.inside), 0.01);
  EXPECT_LT(e.inside, e.outside);
  EXPECT_GT(e.multiplier.real(), 0.9);  // a real multiplier nearing +1
  // Plain forward runs from the job's states, judged by their own stroboscopic step.
  EXPECT_LT(strobeStep(e.inside - 0.05, 200), 1e-7) << "T " << e.inside - 0.05;
  EXPECT_GT(strobeStep(e.outside + 0.05, 200), 1e-4) << "T " << e.outside + 0.05;
}

TEST(EntrainmentMap, ContinuedFoldEdgeLiesBetweenClassifiedRunsEitherSide) {
  maps::EntrainmentRequest rq;
  rq.tFrom = 27;
  rq.tTo = 28;
  rq.tStep = 0.5;
  rq.levelFrom = 1.75;
  rq.levelTo = 2;
  rq.levels = 2;
  rq.precision = 0.05;  // the bisection as the coarse cross-check only
  rq.threads = 4;
  rq.orbit.integration.relTol = 1e-8;
  rq.orbit.integration.absTol = 1e-10;
  const maps::EntrainmentMap m = maps::entrainmentMap(clockJob(), rq);
  ASSERT_EQ(m.edges.size(), 2u);
  EXPECT_TRUE(m.notes.empty()) << m.notes.front();
  // One curve from level 1.75 to 2, with a point between.
  ASSERT_GE(m.continued.size(), 3u);
  EXPECT_EQ(m.continued.front().level, 1.75);
  EXPECT_EQ(m.continued.back().level, 2);
  for (const maps::EntrainmentEdge& c : m.continued) {
    EXPECT_EQ(c.curve, 0);
    EXPECT_EQ(c.kind, "fold");
    EXPECT_FALSE(c.lower);
    EXPECT_GT(c.multiplier.real(), 0.99) << "light " << c.level;
    EXPECT_LT(c.error, 1e-5);
  }
  for (const maps::EntrainmentEdge& b : m.edges) {
    const auto c = std::find_if(m.continued.begin(), m.continued.end(),
                                [&](const auto& c) { return c.level == b.level; });
    ASSERT_NE(c, m.continued.end());
    EXPECT_NEAR(c->T, b.T, 0.05) << "light " << b.level;
    // Independent forward runs from the job's states, classified, 0.05 h on either side.
    maps::EntrainmentMap fixed = m;
    for (const double dT : {-0.05, 0.05}) {
      const maps::EntrainmentPoint p =
          maps::classifyPoint(clockJob(), rq, fixed, b.level, c->T + dT);
      EXPECT_EQ(p.entrained, dT < 0) << "light " << b.level << " T " << c->T + dT << ": " << p.why;
    }
  }
}

TEST(EntrainmentMap, ADecayTurningByNearlyAQuarterPerCycleIsEntrained) {
  // At light 2 and T 20 h the leading multiplier is a complex pair of modulus 0.96 turning by
  // about 86 degrees per cycle: the steps of the stroboscopic map rise and fall as they decay,
  // and after four cycles the state comes back near where it was.
  maps::EntrainmentRequest rq;
  maps::EntrainmentMap fixed;
  fixed.light = 2;
  fixed.lightFraction = 0.5;
  const maps::EntrainmentPoint p = maps::classifyPoint(clockJob(), rq, fixed, 2, 20);
  ASSERT_TRUE(p.entrained) << p.why;
  EXPECT_NEAR(std::abs(p.leading), 0.96, 0.01);
  EXPECT_NEAR(std::abs(std::arg(p.leading)), 1.5, 0.1);
}

/// How much the steps of the stroboscopic map grow over `cycles` plain forward cycles from y
/// under the square schedule of period T lit half the cycle at `light`: the largest step over
/// the last 50 cycles against the largest over the first 50.
double envelopeGrowth(double T, double light, analysis::Vector y, int cycles) {
  const ClockJob& job = clockJob();
  context::SimulationContext own;
  const context::ContextBinding bind(own);
  useClock(job.params, maps::squareSchedule(T, T / 2, light, 0, 2), {});
  Integration in;
  in.relTol = 1e-8;
  in.absTol = 1e-10;
  in.breakpoints = surroundings::jumpTimes(0, T);
  double first = 0, last = 0;
  for (int k = 0; k < cycles; ++k) {
    const Vector before = y;
    y = flow(clockRhs(), 0, T, y, in);
    const double step = ((y - before).array().abs() / y.array().abs().max(1e-2)).maxCoeff();
    if (k < 50) first = std::max(first, step);
    if (k >= cycles - 50) last = std::max(last, step);
  }
  return last / first;
}

TEST(EntrainmentMap, LowerEdgeAtLightTwoIsATorusPointBelowTwentyHours) {
  maps::EntrainmentRequest rq;
  rq.tFrom = 19.5;
  rq.tTo = 20;
  rq.tStep = 0.5;
  rq.levelFrom = rq.levelTo = 2;
  rq.levels = 1;
  rq.precision = 0.25;
  rq.threads = 2;
  rq.orbit.integration.relTol = 1e-8;
  rq.orbit.integration.absTol = 1e-10;
  const maps::EntrainmentMap m = maps::entrainmentMap(clockJob(), rq);
  ASSERT_EQ(m.edges.size(), 1u);
  EXPECT_TRUE(m.edges[0].lower);
  EXPECT_EQ(m.edges[0].kind, "torus");
  ASSERT_EQ(m.continued.size(), 1u);
  const maps::EntrainmentEdge& c = m.continued[0];
  EXPECT_EQ(c.kind, "torus");
  EXPECT_NEAR(std::abs(c.multiplier), 1, 1e-6);
  EXPECT_GT(std::abs(c.multiplier.imag()), 0.9);
  EXPECT_NEAR(c.T, 19.7407, 1e-3);
  EXPECT_TRUE(m.notes.empty()) << m.notes.front();
  // Plain forward runs from the orbit at the edge disturbed by 0.1 %: the disturbance decays
  // 0.05 h inside the region and grows 0.05 h outside it.
  const Vector y = c.y0 * 1.001;
  const double inside = envelopeGrowth(c.T + 0.05, 2, y, 300),
               outside = envelopeGrowth(c.T - 0.05, 2, y, 300);
  EXPECT_LT(inside, 0.5);
  EXPECT_GT(outside, 1.5);
}

TEST(EntrainmentMap, RefusesFaultyRequests) {
  struct Case {
    double tFrom, tTo, tStep, levelFrom, levelTo, precision;
    bool photoperiod;
    int column;
  };
  const Case cases[] = {
      {24, 20, 1, 0, 1, 0.01, false, 0},   // periods downwards
      {0, 24, 1, 0, 1, 0.01, false, 0},    // a zero period
      {20, 24, 0, 0, 1, 0.01, false, 0},   // no step
      {20, 24, 1, 0, 1, 1, false, 0},      // precision no finer than the grid
      {20, 24, 1, 1, 0, 0.01, false, 0},   // levels downwards
      {20, 24, 1, -1, 1, 0.01, false, 0},  // a negative light
      {20, 24, 1, 6, 22, 0.01, true, 0},   // a photoperiod longer than T
      {20, 24, 1, 0, 1, 0.01, false, 99},  // no such column
  };
  for (const Case& c : cases) {
    maps::EntrainmentRequest rq;
    rq.tFrom = c.tFrom;
    rq.tTo = c.tTo;
    rq.tStep = c.tStep;
    rq.levelFrom = c.levelFrom;
    rq.levelTo = c.levelTo;
    rq.precision = c.precision;
    rq.photoperiod = c.photoperiod;
    rq.column = c.column;
    EXPECT_THROW(maps::entrainmentMap(clockJob(), rq), std::invalid_argument)
        << c.tFrom << ":" << c.tTo << " step " << c.tStep << " levels " << c.levelFrom << ":"
        << c.levelTo;
  }
}

}  // namespace
