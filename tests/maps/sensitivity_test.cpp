// The period's sensitivities from the adjoint against central differences of the period found
// by Newton shooting with each parameter moved up and down.
#include "maps/sensitivity.h"

#include <gtest/gtest.h>

#include <cmath>

#include "maps/parameters.h"
#include "support/test_support.h"

using namespace analysis;

namespace {

const ClockJob& clockJob() {
  static const ClockJob job = readClockJob(test_support::dataFile("clock"));
  return job;
}

const maps::SensitivityResult& sensitivities() {
  static const maps::SensitivityResult r = [] {
    OrbitRequest rq;
    rq.free = true;
    return maps::periodSensitivities(clockJob(), rq);
  }();
  return r;
}

/// The free-running period with parameter k at `value`, by shooting from the orbit's start
/// (integrated at relt 1e-10: the period to about 1e-10 relative).
double shootingPeriod(int k, double value) {
  const OrbitAnalysis& a = sensitivities().orbit;
  std::vector<double> params = clockJob().params;
  params[static_cast<std::size_t>(k)] = value;
  useClock(params, {{0, 0}}, {1});
  return freeOrbit(clockRhs(), a.orbit.y0, a.period, Integration{}).period;
}

TEST(PeriodSensitivity, AdjointAgreesWithCentralDifferencesOfTheShootingPeriod) {
  const maps::SensitivityResult& r = sensitivities();
  ASSERT_EQ(r.parameters.size(), 103u);
  EXPECT_LT(r.normError, 1e-6);
  // The strongest parameter and one from the middle of the ranking (the adjoint agrees with
  // the differences to about 1e-6 on each of the four strongest).
  const std::vector<const maps::ParameterSensitivity*> picked{&r.parameters[0], &r.parameters[20]};
  for (const maps::ParameterSensitivity* s : picked) {
    ASSERT_NE(s->value, 0) << s->name;
    // A step of 1e-3 of the parameter: the difference's h^2 error stays near 1e-7 relative,
    // the shooting's own error divided by the step near 1e-7 too.
    const double h = 1e-3 * std::abs(s->value);
    const double fd =
        (shootingPeriod(s->index, s->value + h) - shootingPeriod(s->index, s->value - h)) / (2 * h);
    EXPECT_NEAR(s->dTdP, fd, 1e-4 * std::abs(fd)) << s->name << " value " << s->value;
    EXPECT_NEAR(s->relative, s->value / r.orbit.period * s->dTdP, 1e-12 * std::abs(s->relative));
  }
}

TEST(PeriodSensitivity, RankedByMagnitudeInTheCsv) {
  const maps::SensitivityResult& r = sensitivities();
  for (std::size_t i = 1; i < r.parameters.size(); ++i)
    EXPECT_GE(std::abs(r.parameters[i - 1].relative), std::abs(r.parameters[i].relative));
  // The CSV keeps the ranking and names each parameter by its number.
  const std::string csv = maps::sensitivityCsv(r);
  EXPECT_EQ(csv.rfind("param,name,value,dT_dP,relative\n", 0), 0u);
  const std::string first = std::to_string(r.parameters[0].index + 1) + "," +
                            maps::parameterName(r.parameters[0].index) + ",";
  EXPECT_EQ(csv.find(first), csv.find('\n') + 1);
}

TEST(PeriodSensitivity, ParameterNamesReadBack) {
  EXPECT_EQ(maps::parameterIndex("P13"), 12);
  EXPECT_EQ(maps::parameterIndex("p1"), 0);
  EXPECT_EQ(maps::parameterIndex("103"), 102);
  for (const char* bad : {"P0", "P104", "Q3", "P", "", "P1x", "P-1"})
    EXPECT_THROW(maps::parameterIndex(bad), std::invalid_argument) << bad;
}

}  // namespace
