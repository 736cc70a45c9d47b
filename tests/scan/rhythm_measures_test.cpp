// The rhythm measures of a scan row on results whose rhythm is known: a sampled cosine with and
// without a recorded light schedule, and runs of the example job (mutants, a light pulse).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>

#include "scan/design.h"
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

namespace mutants {

// The measures named, of every column of a run of the example job (tests/data/clock) with
// parameter `param` (from 1) scaled by `factor` and, when pulseAt is set, a 1 h light pulse.
struct Measured {
  driver::Result result;
  std::vector<const scan::Measure*> which;
  std::vector<double> values;
  double at(std::size_t column, std::string_view name) const {
    for (std::size_t k = 0; k < which.size(); ++k)
      if (which[k]->name == name) return values[column * which.size() + k];
    ADD_FAILURE() << "no measure " << name;
    return 0;
  }
};

Measured run(int param, double factor, double tmax, std::optional<double> pulseAt = {}) {
  driver::Job job = driver::jobFromFolder(std::string(VANTIK_TEST_DATA) + "/clock", "clock", tmax);
  if (param > 0) job.params[static_cast<std::size_t>(param - 1)] *= factor;
  if (pulseAt) job.ld = scan::pulsedSchedule(job.ld, *pulseAt, 1, 1);
  Measured r;
  r.result = driver::runJob(job);
  EXPECT_EQ(r.result.status, driver::Status::Ok) << r.result.message;
  r.which = scan::parseMeasures("all");
  scan::computeMeasures(r.result, job.outputCodes.size(), r.which, r.values);
  return r;
}

TEST(RhythmMeasures, MutantsAndAPulseOfTheExampleJob) {
  // P1 x 0.8 is entrained (its state repeats every 24 h): code 4 peaks at ZT 7.94, after a
  // shoulder near ZT 23.8 that falls by 0.02 % of the range and is no peak.
  const Measured p1 = run(1, 0.8, 480);
  EXPECT_EQ(p1.at(3, "entrained"), 1);
  EXPECT_NEAR(p1.at(3, "phase"), 7.936, 0.01);
  EXPECT_NEAR(p1.at(3, "period"), 24, 1e-4);
  EXPECT_EQ(p1.at(3, "repeats"), 1);
  EXPECT_EQ(p1.at(3, "period_method"), 1);  // peak to peak: a clean series
  EXPECT_LT(p1.at(3, "period_se"), 1e-4);

  // A 1 h pulse at 14.5 h: periodic apart from it, re-entrained in the cycles after it, with
  // the phase of the run without the pulse.
  const Measured plain = run(0, 1, 240), pulsed = run(0, 1, 240, 14.5);
  for (std::size_t c = 0; c < 23; ++c) {
    if (std::isnan(plain.at(c, "phase"))) continue;
    EXPECT_EQ(pulsed.at(c, "entrained"), 1) << "column " << c + 1;
    EXPECT_NEAR(pulsed.at(c, "phase"), plain.at(c, "phase"), 0.01) << "column " << c + 1;
    EXPECT_NEAR(pulsed.at(c, "period"), 24, 0.01) << "column " << c + 1;
  }

  // P7 at 0.5 runs at 27-29 h under LD 12:12: its peaks scatter from cycle to cycle, but a
  // period that far from the schedule's is judged, and judged not entrained.
  const Measured p7 = run(7, 0.5 / 0.9178, 240);
  for (std::size_t c : {0u, 1u}) {
    EXPECT_GT(std::abs(p7.at(c, "period") - 24), 3) << "column " << c + 1;
    EXPECT_EQ(p7.at(c, "entrained"), 0) << "column " << c + 1;
  }

  // P13 x 0.5 under LD 12:12 repeats every 96 h, with several peaks in each repetition: the
  // period is the repetition, never a peak-to-peak spacing.
  const Measured p13 = run(13, 0.5, 960);
  for (std::size_t c : {0u, 1u, 3u}) {
    EXPECT_EQ(p13.at(c, "repeats"), 4) << "column " << c + 1;
    EXPECT_EQ(p13.at(c, "period"), 96) << "column " << c + 1;
    EXPECT_EQ(p13.at(c, "entrained"), 0) << "column " << c + 1;
    EXPECT_EQ(p13.at(c, "period_method"), 4) << "column " << c + 1;
  }
  std::vector<double> t, v, light;
  for (std::size_t k = 0; k < p13.result.rows(); ++k) {
    t.push_back(p13.result.time.at(k, 0));
    v.push_back(p13.result.data.at(k, 0));
    light.push_back(p13.result.ld.at(k, 0));
  }
  EXPECT_THAT(scan::columnRhythm(t, v, light).verdict,
              testing::HasSubstr("repeats every 96 h: 4 schedule cycles"));
}

TEST(RhythmMeasures, PeakTimeLiesInTheLastDayOfALongRun) {
  const Measured r = run(0, 1, 240);
  const auto& t = r.result.time;
  for (std::size_t c = 0; c < 23; ++c) {
    double best = -std::numeric_limits<double>::infinity(), when = 0;
    for (std::size_t k = 0; k < t.rows(); ++k)
      if (t.at(k, 0) >= 216 && r.result.data.at(k, c) > best)
        best = r.result.data.at(k, c), when = t.at(k, 0);
    EXPECT_EQ(r.at(c, "tpeak"), when) << "column " << c + 1;
    EXPECT_GE(r.at(c, "tpeak"), 216) << "column " << c + 1;
  }
}

TEST(RhythmMeasures, NewMeasuresComeAfterTheOldOnes) {
  const auto all = scan::parseMeasures("all");
  const char* names[] = {"min",       "max",       "mean",      "tpeak",         "period", "phase",
                         "amplitude", "entrained", "period_se", "period_method", "repeats"};
  ASSERT_EQ(all.size(), std::size(names));
  for (std::size_t k = 0; k < all.size(); ++k) EXPECT_EQ(all[k]->name, names[k]);
}

}  // namespace mutants
