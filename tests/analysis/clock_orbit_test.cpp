// The clock's orbits and phase response measured by independent means: long forward runs at
// tight tolerances for the period, the decay of a perturbation and the phase of entrainment,
// simulated light pulses for the iPRC.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "analysis/orbit_analysis.h"
#include "support/test_support.h"

using namespace analysis;

namespace {

const ClockJob& clockJob() {
  static const ClockJob job = readClockJob(test_support::dataFile("clock"));
  return job;
}

const OrbitAnalysis& freeOrbitOfClock() {
  static const OrbitAnalysis a = [] {
    OrbitRequest rq;
    rq.free = true;
    return analyseOrbit(clockJob(), rq);
  }();
  return a;
}

/// The peaks of state 1 of a run from y0 at time 0 under constant light 0, sampled every h.
std::vector<Extremum> peaksOfState1(const Vector& y0, double tEnd, double h, double relTol) {
  useClock(clockJob().params, {{0, 0}}, {1});
  std::vector<double> ts, v;
  for (int k = 0; k * h <= tEnd; ++k) ts.push_back(k * h);
  Integration in;
  in.relTol = relTol;
  in.absTol = relTol * 1e-2;
  flow(clockRhs(), 0, ts.back(), y0, in, ts, [&](double, const Vector& y) { v.push_back(y[0]); });
  return findExtrema(ts, v, 0.5).peaks;
}

TEST(ClockOrbit, FreeRunningPeriodAgreesWithAForwardRunOverThirtyCycles) {
  const OrbitAnalysis& a = freeOrbitOfClock();
  ASSERT_TRUE(a.trivialDistance.has_value());
  EXPECT_LT(*a.trivialDistance, 1e-6);

  // From States.txt, ten cycles to settle, then thirty measured, at relt 1e-12.
  const std::vector<Extremum> p = peaksOfState1(clockJob().states, 41 * 24.5, 0.01, 1e-12);
  ASSERT_GE(p.size(), 41u);
  const std::size_t last = p.size() - 1, first = last - 30;
  const double forward = (p[last].time - p[first].time) / 30;
  EXPECT_NEAR(a.period, forward, 1e-5) << "forward run " << forward;

  // The collocation's stated error is its distance from the shooting period (integrated at
  // relt 1e-10) at this tolerance and at half of it; the change between the two lies within
  // the two stated errors. (The error is not monotone in the tolerance: here the period at
  // half the tolerance is the farther one, and says so.)
  OrbitRequest tighter;
  tighter.free = true;
  tighter.collocationTol /= 2;
  const OrbitAnalysis b = analyseOrbit(clockJob(), tighter);
  for (const OrbitAnalysis* x : {&a, &b}) {
    EXPECT_GT(x->periodCollocationError, 0);
    EXPECT_LE(std::abs(x->periodCollocation - x->periodShooting),
              1.5 * x->periodCollocationError + 1e-11)
        << x->periodCollocation << " stated error " << x->periodCollocationError << ", shooting "
        << x->periodShooting;
  }
  EXPECT_LE(std::abs(b.periodCollocation - a.periodCollocation),
            a.periodCollocationError + b.periodCollocationError);
  // The headline is the shooting period, its stated error within what the two collocation
  // tolerances leave between them.
  EXPECT_EQ(a.period, a.periodShooting);
  EXPECT_GT(a.periodError, 0);
  EXPECT_LT(a.periodError, 1e-8);
  EXPECT_LE(std::abs(a.period - b.period), a.periodError + b.periodError + 1e-11);
}

TEST(ClockOrbit, SecondMultiplierIsTheDecayRateOfAPerturbation) {
  const OrbitAnalysis& a = freeOrbitOfClock();
  const std::complex<double> mu2 = a.multipliers[1];
  ASSERT_LT(std::abs(mu2.imag()), 1e-12) << "a real second multiplier is expected here";

  // The peak values of state 1 after a small perturbation of the marker state, against those
  // of the orbit itself: the deviations shrink by mu2 per cycle once faster modes are gone.
  Vector y = a.orbit.y0;
  for (Eigen::Index i = 0; i < y.size(); ++i) y[i] *= 1 + 2e-3 * std::cos(1.3 * i);
  const double tEnd = 6.5 * a.period, h = 0.002;
  const std::vector<Extremum> on = peaksOfState1(a.orbit.y0, tEnd, h, 1e-12);
  const std::vector<Extremum> off = peaksOfState1(y, tEnd, h, 1e-12);
  ASSERT_GE(std::min(on.size(), off.size()), 6u);
  const double orbitPeak = on[3].value;
  std::vector<double> deviation;
  for (const Extremum& e : off)
    if (e.time > a.period / 2) deviation.push_back(e.value - orbitPeak);
  ASSERT_GE(deviation.size(), 5u);
  for (std::size_t k = 2; k + 1 < 5; ++k)
    EXPECT_NEAR(deviation[k + 1] / deviation[k], mu2.real(), 0.01 * std::abs(mu2)) << "cycle " << k;
}

TEST(ClockOrbit, AdjointPhaseResponseAgreesWithShortPulses) {
  PrcRequest rq;
  rq.pulseHours = 0.05;
  rq.pulseLight = 1;
  rq.phases = 24;
  rq.cycles = 10;
  const PrcResult r = phaseResponseCurves(clockJob(), rq);
  double peak = 0;
  for (const PrcPoint& p : r.points) peak = std::max(peak, std::abs(p.iprcShift));
  ASSERT_GT(peak, 0);
  for (const PrcPoint& p : r.points)
    EXPECT_NEAR(p.directShift, p.iprcShift, 0.05 * peak) << "CT " << p.ct;
  EXPECT_EQ(r.type, 1);  // weak pulses reset by small shifts
  EXPECT_LT(r.normError, 1e-6);
}

TEST(ClockOrbit, PhaseOfEntrainmentAgreesWithALongForwardRun) {
  OrbitRequest rq;
  const OrbitAnalysis a = analyseOrbit(clockJob(), rq);
  EXPECT_EQ(a.period, 24);
  EXPECT_FALSE(a.trivialDistance.has_value());

  // Fifty-nine days under LD 12:12, integrated piecewise between the switches, then the peak
  // of state 1 in the light of the sixtieth.
  const ClockJob& job = clockJob();
  useClock(job.params, job.ld, {1});
  Integration in;
  in.relTol = 1e-11;
  in.absTol = 1e-13;
  Vector y = job.states;
  for (int k = 0; k < 118; ++k) y = flow(clockRhs(), 12.0 * k, 12.0 * (k + 1), y, in);
  std::vector<double> ts, v;
  for (int k = 0; k <= 12000; ++k) ts.push_back(1416 + k * 1e-3);
  flow(clockRhs(), 1416, 1428, y, in, ts, [&](double, const Vector& s) { v.push_back(s[0]); });
  const std::vector<Extremum> p = findExtrema(ts, v, 0.5).peaks;
  ASSERT_EQ(p.size(), 1u);
  EXPECT_NEAR(a.columns[0].phase, p[0].time - 1416, 1e-5);  // measured: 1.1e-7 h
  EXPECT_NEAR(a.columns[0].phase, 5.16, 0.01);              // as tests/data/README.md records
}

}  // namespace

namespace {

// The peaks and troughs of every column of the free-running orbit, and the shifts of simulated
// pulses, at the default tolerances against the same at RelTol 1e-12: extremum times are zeros
// of the outputs' rate of change, not sampled parabolas.
TEST(ClockOrbit, ExtremumTimesAndPulseShiftsAgreeWithATightReference) {
  PrcRequest p, q;
  p.phases = q.phases = 4;
  p.orbit.samples = q.orbit.samples = 240;
  q.orbit.integration.relTol = 1e-12;
  q.orbit.integration.absTol = 1e-14;
  const PrcResult r = phaseResponseCurves(clockJob(), p), s = phaseResponseCurves(clockJob(), q);
  const OrbitAnalysis &a = r.orbit, &b = s.orbit;
  EXPECT_NEAR(a.period, b.period, 1e-9);
  double worst = 0;
  for (std::size_t c = 0; c < a.columns.size(); ++c) {
    if (std::isnan(a.columns[c].peak.time)) continue;
    for (auto [x, y] : {std::pair{a.columns[c].peak, b.columns[c].peak},
                        std::pair{a.columns[c].trough, b.columns[c].trough}}) {
      worst = std::max(worst, std::abs(x.time - y.time));
      EXPECT_NEAR(x.time, y.time, 1e-8) << "column " << c + 1;
    }
  }
  std::printf("largest extremum time difference %.3g h\n", worst);
  worst = 0;
  for (std::size_t k = 0; k < r.points.size(); ++k) {
    worst = std::max(worst, std::abs(r.points[k].directShift - s.points[k].directShift));
    EXPECT_NEAR(r.points[k].directShift, s.points[k].directShift, 1e-7) << "CT " << r.points[k].ct;
  }
  std::printf("largest direct shift difference %.3g h, periods %.12f %.12f\n", worst, a.period,
              b.period);
}

// The direct PRC reads the marker column asked for: with a pulse that changes nothing, that
// column (not column 1, whose peak comes 7 h earlier) peaks a whole number of periods after CT 0.
TEST(ClockOrbit, DirectPrcReadsTheChosenMarker) {
  PrcRequest rq;
  rq.phases = 3;
  rq.pulseLight = 0;  // the background light: no pulse at all
  rq.orbit.samples = 240;
  rq.orbit.marker = 10;
  const PrcResult r = phaseResponseCurves(clockJob(), rq);
  ASSERT_EQ(r.orbit.marker, 10);
  EXPECT_EQ(r.orbit.columns[10].phase, 0);
  const double T = r.orbit.period;
  for (const PrcPoint& p : r.points) {
    EXPECT_NEAR(p.directShift, 0, 1e-9) << "CT " << p.ct;
    EXPECT_NEAR(p.markerTime / T, std::round(p.markerTime / T), 1e-8) << "CT " << p.ct;
  }
}

// Two analyses at once on two threads, each on a context of its own, give what each gives alone.
TEST(ClockOrbit, AnalysesOnTwoThreadsAtOnceGiveWhatEachGivesAlone) {
  OrbitRequest entrainedRq, freeRq;
  entrainedRq.samples = freeRq.samples = 240;
  freeRq.free = true;
  const OrbitAnalysis e0 = analyseOrbit(clockJob(), entrainedRq);
  const OrbitAnalysis f0 = analyseOrbit(clockJob(), freeRq);
  OrbitAnalysis e1, f1;
  std::thread te([&] { e1 = analyseOrbit(clockJob(), entrainedRq); });
  std::thread tf([&] { f1 = analyseOrbit(clockJob(), freeRq); });
  te.join();
  tf.join();
  EXPECT_EQ(e1.orbit.y0, e0.orbit.y0);
  EXPECT_EQ(f1.orbit.y0, f0.orbit.y0);
  EXPECT_EQ(f1.period, f0.period);
  ASSERT_EQ(e1.outputs.size(), e0.outputs.size());
  for (std::size_t k = 0; k < e0.outputs.size(); ++k) EXPECT_EQ(e1.outputs[k], e0.outputs[k]);
}

}  // namespace
