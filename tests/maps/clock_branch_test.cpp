// The clock's branch in one parameter: its first point is the free-running orbit, its last the
// orbit at the target, and the periods along it equal the collocation's orbit analysis at the
// same parameter.
#include "maps/clock_branch.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/test_support.h"

using namespace analysis;

namespace {

/// branch.csv: a header naming the parameter and each output's amplitude, a row per point.
void checkCsv(const maps::ClockBranch& b, const std::string& start) {
  std::istringstream in(maps::branchCsv(b));
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header.rfind(start, 0), 0u) << header;
  EXPECT_NE(header.find(",mu1_re,mu1_im,mu1_abs,mu2_re,mu2_im,mu2_abs,stable"), std::string::npos);
  std::size_t rows = 0;
  for (std::string line; std::getline(in, line);) ++rows;
  EXPECT_EQ(rows, b.branch.points.size());
}

}  // namespace

TEST(ClockBranch, PeriodsEqualTheOrbitAnalysisAtTheSameParameter) {
  const ClockJob job = readClockJob(test_support::dataFile("clock"));
  const struct {
    int param;
    double to;
    const char* header;
  } cases[] = {{12, 0.5, "P13,period,amp_1,amp_2,"},
               {maps::kLightParameter, 0.03, "light,period,amp_1,amp_2,"}};
  for (const auto& c : cases) {
    maps::ClockBranchRequest rq;
    rq.orbit.free = true;
    rq.orbit.transientCycles = 10;  // the fewest the free search classifies
    rq.param = c.param;
    rq.to = c.to;
    rq.ds = 0.5;  // long steps: the branch reaches its target in a few points
    const maps::ClockBranch b = maps::clockBranch(job, rq);
    ASSERT_GE(b.branch.points.size(), 3u) << c.header;
    EXPECT_EQ(b.branch.end, "the parameter reached its target");
    EXPECT_EQ(b.branch.points.front().p, c.param < 0 ? 0 : job.params[12]);
    EXPECT_EQ(b.branch.points.back().p, c.to);
    for (const maps::BranchPoint& p : b.branch.points) EXPECT_TRUE(p.stable) << p.p;

    // The last point against the orbit analysis of the job at the target, found from its own
    // forward run.
    ClockJob moved = job;
    OrbitRequest orq;
    orq.free = true;
    orq.transientCycles = 10;
    if (c.param < 0)
      orq.light = c.to;
    else
      moved.params[static_cast<std::size_t>(c.param)] = c.to;
    const OrbitAnalysis a = analyseOrbit(moved, orq);
    const maps::BranchPoint& last = b.branch.points.back();
    EXPECT_NEAR(last.period, a.period, 2e-7 * a.period) << c.header;
    EXPECT_NEAR(std::abs(last.multipliers[1]), std::abs(a.multipliers[1]), 1e-5) << c.header;
    checkCsv(b, c.header);
  }
}
