// The clock under a square schedule whose entrained orbit is approached along a slowly turning
// complex pair of multipliers (T 20 h, 10 h of light 2: modulus 0.96, about 86 degrees a cycle),
// classified by the forward run's states at lights-on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "analysis/orbit_analysis.h"
#include "support/test_support.h"

using namespace analysis;
using ::testing::HasSubstr;

namespace {

/// The clock job under LD rows of period 20 h, 10 h of light 2 from each 20k h, long enough for
/// `transient` cycles and the orbit after them.
OrbitRequest slowlyTurning(int transient, ClockJob& job) {
  job = readClockJob(test_support::dataFile("clock"));
  job.ld.clear();
  for (int k = 0; k < transient + 10; ++k) {
    job.ld.push_back({20.0 * k, 2});
    job.ld.push_back({20.0 * k + 10, 0});
  }
  job.ld.push_back({20.0 * (transient + 10), 2});
  OrbitRequest rq;
  rq.free = false;
  rq.transientCycles = transient;
  rq.transientGiven = true;
  return rq;
}

TEST(EntrainmentClock, ASlowlyTurningApproachIsEntrainedOnceTheCyclesItNamesHaveRun) {
  // After 30 cycles the state still moves by a sixth of itself per cycle: not yet entrained,
  // and the refusal names the cycles that would do. At 250 cycles four cycles bring the state
  // back to 1e-5 of where it was while each still moves it by 5e-5: entrained, not locked.
  ClockJob job;
  int named = 0;
  try {
    analyseOrbit(job, slowlyTurning(30, job));
    FAIL() << "entrained after 30 cycles";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Not yet entrained by the 20 h schedule after 30 cycles"));
    const std::string what = e.what();
    const std::size_t at = what.find("--transient: about ");
    ASSERT_NE(at, std::string::npos) << what;
    named = std::stoi(what.substr(at + 19));
    EXPECT_THAT(what, HasSubstr(std::to_string(named) + " cycles would settle it"));
  }
  EXPECT_GT(named, 150);  // |mu| = 0.96 from a step of 0.18: some 150 cycles to 1e-3
  EXPECT_LT(named, 400);
  for (const int transient : {named, 250}) {
    const OrbitRequest rq = slowlyTurning(transient, job);
    const OrbitAnalysis a = analyseOrbit(job, rq);
    EXPECT_EQ(a.repeat, 1) << transient;
    EXPECT_DOUBLE_EQ(a.period, 20) << transient;
    ASSERT_FALSE(a.multipliers.empty());
    // The orbit's leading multiplier is the pair the classification had to see through.
    std::complex<double> lead = 0;
    for (const auto& mu : a.multipliers)
      if (std::abs(mu - 1.0) > 1e-3 && std::abs(mu) > std::abs(lead)) lead = mu;
    EXPECT_NEAR(std::abs(lead), 0.96, 0.01) << transient;
    EXPECT_NEAR(std::abs(std::arg(lead)) * 180 / std::numbers::pi, 86, 5) << transient;
  }
}

}  // namespace
