// The rhythm measures of a scan row (period, phase, amplitude, entrained) on results whose
// rhythm is known, with and without a recorded light schedule.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "scan/measures.h"

namespace {

// A run of 240 h recorded every 0.25 h: column 1 a 24 h rhythm peaking at ZT 6 around 2 with
// amplitude 0.5, column 2 constant; the light on from ZT 0 to 12 when `light` is set.
driver::Result run(bool light) {
  driver::Result r;
  r.status = driver::Status::Ok;
  r.time.reset(0, 1);
  r.data.reset(0, 2);
  r.ld.reset(0, 1);
  r.hasLd = light;
  for (int k = 0; k <= 960; ++k) {
    const double t = 0.25 * k;
    const double row[2] = {2 + 0.5 * std::cos(2 * std::numbers::pi * (t - 6) / 24), 3};
    r.time.appendRow(std::span(&t, 1));
    r.data.appendRow(row);
    const double l = std::fmod(t, 24) < 12 ? 1 : 0;
    r.ld.appendRow(std::span(&l, 1));
  }
  return r;
}

TEST(RhythmMeasures, PeriodPhaseAmplitudeAndEntrainmentPerColumn) {
  const auto which = scan::parseMeasures("period,phase,amplitude,entrained");
  std::vector<double> v;
  scan::computeMeasures(run(true), 2, which, v);
  ASSERT_EQ(v.size(), 8u);
  EXPECT_NEAR(v[0], 24, 1e-3);
  EXPECT_NEAR(v[1], 6, 1e-3);
  EXPECT_NEAR(v[2], 0.5, 1e-3);
  EXPECT_EQ(v[3], 1);
  for (std::size_t k = 4; k < 8; ++k) EXPECT_TRUE(std::isnan(v[k])) << "constant column, " << k;

  // In darkness: a period and an amplitude, but no phase and no entrainment.
  v.clear();
  scan::computeMeasures(run(false), 2, which, v);
  EXPECT_NEAR(v[0], 24, 1e-3);
  EXPECT_TRUE(std::isnan(v[1]));
  EXPECT_NEAR(v[2], 0.5, 1e-3);
  EXPECT_TRUE(std::isnan(v[3]));
}

}  // namespace
