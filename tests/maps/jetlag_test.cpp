// Jet lag: the shifted schedule read back at chosen times, the daily-peak rule on a curve with
// a lesser bump, and the phases per day against a plain forward run through a schedule written
// out by hand.
#include "maps/jetlag.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "support/test_support.h"
#include "surroundings/jumps.h"

using namespace analysis;

namespace {

/// The light in force at t in step-table rows (the last row at or before t).
double lightAt(const std::vector<std::vector<double>>& rows, double t) {
  double light = std::nan("");
  for (const auto& r : rows)
    if (r[0] <= t) light = r[1];
  return light;
}

/// Rows of a schedule with lights-on at `on` + k T, `photoperiod` h of light at level 1.
std::vector<std::vector<double>> schedule(double on, double photoperiod, double T, int cycles) {
  std::vector<std::vector<double>> rows{{0, 0}};
  for (int k = 0; k < cycles; ++k) {
    rows.push_back({on + k * T, 1});
    rows.push_back({on + k * T + photoperiod, 0});
  }
  return rows;
}

TEST(Jetlag, ShiftedScheduleIsTheOldOneMovedFromTheLightsOn) {
  struct Case {
    double on, photoperiod, T, shift, t, light;
  };
  // t counts from the lights-on of the shift; before it the old schedule holds.
  const Case cases[] = {
      {0, 12, 24, 6, -1, 0},   {0, 12, 24, 6, -13, 1},   {0, 12, 24, 6, 0.5, 1},
      {0, 12, 24, 6, 6.5, 0},  {0, 12, 24, 6, 17.9, 0},  {0, 12, 24, 6, 18.1, 1},
      {0, 12, 24, 6, 90.1, 1}, {0, 12, 24, 6, 30.1, 0},  {0, 12, 24, -6, 0.5, 0},
      {0, 12, 24, -6, 5.9, 0}, {0, 12, 24, -6, 6.1, 1},  {0, 12, 24, -6, 18.1, 0},
      {7, 16, 24, 9, 0.5, 1},  {7, 16, 24, 9, 6.9, 1},   {7, 16, 24, 9, 7.1, 0},
      {7, 16, 24, 9, 15.1, 1}, {7, 16, 24, -3, 2.9, 0},  {7, 16, 24, -3, 3.1, 1},
      {0, 10, 20, 25, 9.5, 0}, {0, 10, 20, 25, 15.5, 1}, {0, 10, 20, -6, -5, 0},
  };
  for (const Case& c : cases) {
    const auto rows =
        maps::shiftedSchedule(schedule(c.on, c.photoperiod, c.T, 12), c.shift, -2 * c.T, 5 * c.T);
    for (std::size_t i = 1; i < rows.size(); ++i) ASSERT_LE(rows[i - 1][0], rows[i][0]);
    EXPECT_EQ(lightAt(rows, c.t), c.light) << "on " << c.on << " photoperiod " << c.photoperiod
                                           << " T " << c.T << " shift " << c.shift << " at " << c.t;
  }
}

TEST(Jetlag, DailyPeakIsHigherThanEverythingWithinTwelveHours) {
  // A 24 h rhythm peaking at 5 h with a lesser bump 8 h later, and a last peak too close to
  // the end to have its window.
  std::vector<double> ts, v;
  const double w = 2 * std::numbers::pi / 24;
  for (int k = 0; k * 0.02 <= 100; ++k) {
    const double t = k * 0.02;
    ts.push_back(t);
    v.push_back(std::cos(w * (t - 5)) +
                0.6 * std::exp(-std::pow(t - 13 - 24 * std::round((t - 13) / 24), 2)));
  }
  const std::vector<Extremum> p = maps::dailyPeaks(ts, v, 12);
  ASSERT_EQ(p.size(), 3u);  // 29, 53, 77: 5 has no 12 h before it, 101 is beyond the end
  for (std::size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(p[i].time, 29 + 24.0 * i, 2e-3);
}

TEST(Jetlag, PhasesPerDayAgreeWithAForwardRunThroughTheShiftedSchedule) {
  const ClockJob job = readClockJob(test_support::dataFile("clock"));
  maps::JetlagRequest rq;
  rq.shifts = {6, -6};
  rq.days = 8;
  const maps::JetlagResult r = maps::jetlag(job, rq);
  ASSERT_EQ(r.traces.size(), 2u);
  EXPECT_EQ(r.period, 24);

  // The job's 12:12 schedule from time 0, settled for 30 cycles to the lights-on at 720 h,
  // then moved: the rows written out by hand.
  const double ts0 = 720;
  for (const maps::JetlagTrace& tr : r.traces) {
    std::vector<std::vector<double>> ld;
    for (int k = 0; k < 30; ++k) {
      ld.push_back({24.0 * k, 1});
      ld.push_back({24.0 * k + 12, 0});
    }
    if (tr.shift > 0) {  // the light period in force runs on to 726, the next starts at 738
      ld.push_back({ts0, 1});
      ld.push_back({ts0 + 6, 0});
      for (int k = 1; k < 12; ++k) {
        ld.push_back({ts0 + 24 * k - 6, 1});
        ld.push_back({ts0 + 24 * k + 6, 0});
      }
    } else {  // dark until the lights-on moved to 726
      ld.push_back({ts0, 0});
      for (int k = 0; k < 12; ++k) {
        ld.push_back({ts0 + 24 * k + 6, 1});
        ld.push_back({ts0 + 24 * k + 18, 0});
      }
    }
    useClock(job.params, ld, job.codes);
    Integration in;
    const double inf = std::numeric_limits<double>::infinity();
    in.breakpoints = surroundings::jumpTimes(-inf, inf);
    const Vector y = flow(clockRhs(), 0, ts0 - 24, job.states, in);
    std::vector<double> ts, v;
    for (int k = 0; k * 0.002 <= 24.0 * 10; ++k) ts.push_back(ts0 - 24 + k * 0.002);
    flow(clockRhs(), ts.front(), ts.back(), y, in, ts,
         [&](double t, const Vector& yy) { v.push_back(outputsAt(t, yy)[0]); });
    // Local maxima of the fine samples that are the highest within 12 h.
    std::vector<double> peaks;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      if (!(v[i] > v[i - 1] && v[i] >= v[i + 1])) continue;
      bool highest = true;
      for (std::size_t j = 0; j < v.size(); ++j)
        if (j != i && std::abs(ts[j] - ts[i]) <= 12 && v[j] > v[i]) highest = false;
      if (highest && ts[i] - ts.front() >= 12 && ts.back() - ts[i] >= 12)
        peaks.push_back(parabolaVertex(ts[i - 1], v[i - 1], ts[i], v[i], ts[i + 1], v[i + 1]).time);
    }
    for (int d = 1; d <= rq.days; ++d) {
      const maps::JetlagDay& day = tr.days[static_cast<std::size_t>(d)];
      const double from = ts0 + 24 * (d - 1);
      double forward = std::nan("");  // the day's last peak
      for (double p : peaks)
        if (p >= from && p < from + 24) forward = std::fmod(p - ts0 + tr.shift + 48, 24.0);
      EXPECT_NEAR(day.phase, forward, 1e-5) << "shift " << tr.shift << " day " << d;
    }
    // Re-entrained: within 1 h before within 0.25 h, and both within the days followed.
    ASSERT_TRUE(tr.within1h && tr.within15min) << tr.shift;
    EXPECT_LE(*tr.within1h, *tr.within15min);
    EXPECT_GT(std::abs(tr.days[1].deviation), 1);
    EXPECT_LE(std::abs(tr.days[static_cast<std::size_t>(*tr.within15min)].deviation), 0.25);
    EXPECT_GT(std::abs(tr.days[static_cast<std::size_t>(*tr.within15min) - 1].deviation), 0.25);
  }
}

TEST(Jetlag, RefusesShiftsAndColumnsItCannotFollow) {
  const ClockJob job = readClockJob(test_support::dataFile("clock"));
  maps::JetlagRequest rq;
  rq.days = 2;
  for (double s : {0.0, 24.0, -48.0}) {
    rq.shifts = {s};
    EXPECT_THROW(maps::jetlag(job, rq), std::invalid_argument) << s;
  }
  rq.shifts = {6};
  rq.column = 99;
  EXPECT_THROW(maps::jetlag(job, rq), std::invalid_argument);
  rq.column = 0;
  for (int days : {0, 121}) {
    rq.days = days;
    EXPECT_THROW(maps::jetlag(job, rq), std::invalid_argument) << days;
  }
}

}  // namespace
