/*
 * Runs the orbit analysis and the phase response curves on the clock job and prints their figures
 * and timings to standard error. A free orbit comes first, then the curves, then an orbit from a
 * default request. The one job is read once and handed to all three calls. No expectation is
 * checked, so the output is there to be read.
 */
#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
#include "analysis/orbit_analysis.h"
#include "support/test_support.h"

using namespace analysis;

TEST(Scratch, Prc) {
  auto job = readClockJob(test_support::dataFile("clock"));
  auto c0 = std::chrono::steady_clock::now();
  OrbitRequest o; o.free = true;
  auto a = analyseOrbit(job, o);
  auto c1 = std::chrono::steady_clock::now();
  fprintf(stderr, "T %.10f err %g triv %g  %.3fs\n", a.period, a.periodError, *a.trivialDistance, std::chrono::duration<double>(c1-c0).count());
  PrcRequest rq; rq.pulseHours = 0.05; rq.phases = 48; rq.cycles = 10;
  auto pr = phaseResponseCurves(job, rq);
  auto c2 = std::chrono::steady_clock::now();
  fprintf(stderr, "type %d normErr %g %.3fs\n", pr.type, pr.normError, std::chrono::duration<double>(c2-c1).count());
  // Largest absolute values over the points: shifts of 0.5 and -0.5 at one point give an err of 1,
  // not 0.
  double peak = 0, err = 0;
  for (auto& p : pr.points) { peak = std::max(peak, std::abs(p.iprcShift)); err = std::max(err, std::abs(p.iprcShift - p.directShift)); fprintf(stderr, "%6.2f %10.6f %10.6f %10.6f\n", p.ct, p.iprc, p.iprcShift, p.directShift); }
  fprintf(stderr, "peak %g err %g rel %g\n", peak, err, err/peak);
  OrbitRequest e;
  auto t3 = std::chrono::steady_clock::now();
  auto b = analyseOrbit(job, e);
  auto t4 = std::chrono::steady_clock::now();
  fprintf(stderr, "entrained T %g it %d  %.3fs\n", b.period, b.orbit.iterations, std::chrono::duration<double>(t4-t3).count());
  for (auto& c : b.columns) fprintf(stderr, " code %g peak %g at %g trough %g at %g mean %g amp %g phase %g\n", c.code, c.peak.value, c.peak.time, c.trough.value, c.trough.time, c.mean, c.amplitude, c.phase);
  for (auto m : b.multipliers) fprintf(stderr, "  %g %g\n", m.real(), m.imag());
}
