// The free orbit's shooting as `vantik orbit --free` runs it (the exact Jacobian and its
// pattern): started from the collocation's period extrapolated to the halved mesh and from the
// marker after five periods, one Newton iteration gives the orbit that further iterations from
// it confirm, with a monodromy matrix as accurate as theirs.
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/orbit_analysis.h"
#include "support/test_support.h"

using namespace analysis;

namespace {

TEST(FreeOrbitShooting, OneIterationFromTheRefinedStartGivesTheConvergedOrbit) {
  const ClockJob job = readClockJob(test_support::dataFile("clock"));
  OrbitRequest rq;
  rq.free = true;
  rq.samples = 240;
  rq.integration.jacobian = clockJacobian();
  rq.integration.jacobianPattern = clockJacobianPattern();
  const OrbitAnalysis a = analyseOrbit(job, rq);
  EXPECT_EQ(a.orbit.iterations, 1);
  ASSERT_TRUE(a.trivialDistance.has_value());
  EXPECT_LT(*a.trivialDistance, 1e-11);

  // Newton again from the orbit found, two iterations at least.
  useClock(job.params, {{0, 0}}, job.codes);
  Shooting twice;
  twice.minIterations = 2;
  const Orbit b = freeOrbit(clockRhs(), a.orbit.y0, a.period, rq.integration, twice);
  EXPECT_NEAR(a.period, b.period, std::max(a.periodError, 1e-12));
  EXPECT_LT(((a.orbit.y0 - b.y0).array().abs() / b.y0.array().abs().max(1e-2)).maxCoeff(), 1e-11);
  EXPECT_LT((a.orbit.monodromy - b.monodromy).cwiseAbs().maxCoeff(), 1e-9);
}

}  // namespace
