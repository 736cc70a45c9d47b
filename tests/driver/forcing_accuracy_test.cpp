// Accuracy across the light switches: whole 240 h clock jobs of the real program at digits=17,
// measured against the piecewise reference in units of the tolerance, max |e| / (abst + relt
// |y|), with abst = relt / 100. With breakpoints the error of the non-stiff methods over the
// whole run stays at most twice their error before the first switch, plus one; ode15s's is a
// fraction of its error without breakpoints, and the order-2 stiff methods are no worse than
// without (the bounds and their exceptions are listed with the cases). The slowest cases (explicit
// methods on the stiff fixture, ode23s at the tightest tolerances) are measured by
// bench/forcing_bench.cpp instead; under the sanitizers a few cases at the looser tolerances run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support/clock_data.h"
#include "support/job_files.h"
#include "support/piecewise_reference.h"

namespace {

struct Errors {
  double before;  ///< over the rows before the first switch
  double whole;   ///< over the whole run
};

Errors measure(const std::string& dir, const std::string& method, double relt, bool on) {
  const auto r = job_files::runJob(VANTIK_BINARY, dir, job_files::clockSettings(method, relt, on));
  EXPECT_EQ(r.returnMsg, "") << dir << " " << method << " " << relt;
  EXPECT_FALSE(r.times.empty());
  if (r.times.empty()) return {0, 0};
  EXPECT_EQ(r.times.back(), 240);
  const auto ref = piecewise_reference::statesAt(dir, r.times);
  const double firstSwitch = piecewise_reference::switchTimes(clock_data::readJob(dir)).at(0);
  return {piecewise_reference::toleranceUnits(r.times, r.states, ref, relt, relt / 100,
                                              std::nextafter(firstSwitch, 0.0)),
          piecewise_reference::toleranceUnits(r.times, r.states, ref, relt, relt / 100, 1e9)};
}

// The piecewise reference, at every 0.1 h from its committed hours, against the independent
// 0.1 h reference made by other methods: they agree far below the tolerances measured.
TEST(PiecewiseReference, AgreesWithTheIndependentReference) {
  for (const char* dir : {"clock", "clock-stiff"}) {
    const auto& job = clock_data::readJob(dir);
    const auto ours = piecewise_reference::statesAt(dir, job.times);
    ASSERT_EQ(ours.size(), job.states.size());
    double worst = 0;
    for (std::size_t r = 0; r < ours.size(); ++r) {
      worst = std::max(
          worst, ((ours[r] - job.states[r]).cwiseAbs().cwiseQuotient(job.states[r].cwiseAbs()))
                     .maxCoeff());
    }
    std::printf("%s: largest relative difference %.3g\n", dir, worst);
    EXPECT_LT(worst, 1e-10) << dir;
  }
}

// What a case bounds its whole-run error with breakpoints by: factor times its error before
// the first switch, plus one; or factor times its whole-run error without breakpoints.
enum class Bound { kBefore, kOff };

struct Case {
  const char* dir;
  const char* method;
  double relt;
  Bound bound;
  double factor;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.dir << " " << c.method << " " << c.relt; }

class ForcingAccuracy : public ::testing::TestWithParam<Case> {};

TEST_P(ForcingAccuracy, WholeRunErrorWithinTheBound) {
  const Case& c = GetParam();
  const Errors on = measure(c.dir, c.method, c.relt, true);
  if (c.bound == Bound::kBefore) {
    std::printf("%s %s relt %g: before %.4g, whole %.4g\n", c.dir, c.method, c.relt, on.before,
                on.whole);
    EXPECT_LE(on.whole, c.factor * on.before + 1);
    return;
  }
  const Errors off = measure(c.dir, c.method, c.relt, false);
  std::printf("%s %s relt %g: before %.4g, whole %.4g, without breakpoints %.4g\n", c.dir, c.method,
              c.relt, on.before, on.whole, off.whole);
  EXPECT_LE(on.whole, c.factor * off.whole);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
// Under the sanitizers the jobs run several times slower; the looser tolerances take the same
// code paths.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The bounds, with the errors measured when they were set (whole run with breakpoints, before
// the first switch or without breakpoints). Where the whole-run error is made away from the
// switches the bound is looser than the plain rule, and says so:
// - ode113 at relt 1e-10 peaks at 6.9 units in the dark phases, far from any switch (2.7 before
//   the first switch, in the light; 78 without breakpoints): three times, not twice.
// - ode15s keeps errors made in the dark phases (the largest at 18.8 h on clock, with or
//   without breakpoints) and on clock-stiff an error that grows day by day with or without
//   them: breakpoints take away 33 to 60% of its error on clock, 8 to 52% on clock-stiff.
// - The order-2 methods' error is their global error (before the first switch already 7 to
//   1100 units); the switches' share is under 1%, and runs with and without breakpoints take
//   different steps, so they may differ by that much either way: at most 2% above.
std::vector<Case> allCases() {
  const std::vector<Case> all = {
      {"clock", "ode45", 1e-4, Bound::kBefore, 2},           // 0.61, before 0.53
      {"clock", "ode45", 1e-6, Bound::kBefore, 2},           // 0.58, before 0.55
      {"clock", "ode45", 1e-8, Bound::kBefore, 2},           // 0.21, before 0.19
      {"clock", "ode45", 1e-10, Bound::kBefore, 2},          // 0.18, before 0.17
      {"clock", "ode113", 1e-4, Bound::kBefore, 2},          // 7.2, before 5.2
      {"clock", "ode113", 1e-6, Bound::kBefore, 2},          // 3.8, before 3.6
      {"clock", "ode113", 1e-8, Bound::kBefore, 2},          // 3.7, before 3.5
      {"clock", "ode113", 1e-10, Bound::kBefore, 3},         // 6.9, before 2.7
      {"clock", "ode23", 1e-4, Bound::kBefore, 2},           // 7.6, before 6.0
      {"clock", "ode23", 1e-6, Bound::kBefore, 2},           // 27, before 27
      {"clock", "ode23", 1e-8, Bound::kBefore, 2},           // 32, before 31
      {"clock", "ode23", 1e-10, Bound::kBefore, 2},          // 24, before 22
      {"clock", "ode15s", 1e-4, Bound::kOff, 0.7},           // 18.5, off 30.8
      {"clock", "ode15s", 1e-6, Bound::kOff, 0.7},           // 28.8, off 42.7
      {"clock", "ode15s", 1e-8, Bound::kOff, 0.5},           // 16.6, off 34.5
      {"clock", "ode15s", 1e-10, Bound::kOff, 0.5},          // 27.6, off 69
      {"clock", "ode23s", 1e-4, Bound::kOff, 1.02},          // 11.8, off 17.3
      {"clock", "ode23s", 1e-6, Bound::kOff, 1.02},          // 51.1, off 51.1
      {"clock", "ode23s", 1e-8, Bound::kOff, 1.02},          // 233.3, off 233.1
      {"clock", "ode23t", 1e-4, Bound::kOff, 1.02},          // 18.9, off 30.0
      {"clock", "ode23t", 1e-6, Bound::kOff, 1.02},          // 72.7, off 82.8
      {"clock", "ode23t", 1e-8, Bound::kOff, 1.02},          // 290.5, off 287.6
      {"clock", "ode23t", 1e-10, Bound::kOff, 1.02},         // 1407, off 1401
      {"clock", "ode23tb", 1e-4, Bound::kOff, 1.02},         // 18.6, off 22.7
      {"clock", "ode23tb", 1e-6, Bound::kOff, 1.02},         // 57.0, off 59.3
      {"clock", "ode23tb", 1e-8, Bound::kOff, 1.02},         // 250, off 250
      {"clock", "ode23tb", 1e-10, Bound::kOff, 1.02},        // 1130, off 1130
      {"clock-stiff", "ode45", 1e-8, Bound::kBefore, 2},     // 1.03, before 1.01
      {"clock-stiff", "ode113", 1e-8, Bound::kBefore, 2},    // 14.1, before 8.9
      {"clock-stiff", "ode23", 1e-8, Bound::kBefore, 2},     // 1.71, before 1.63
      {"clock-stiff", "ode15s", 1e-4, Bound::kOff, 0.5},     // 9.1, off 18.9
      {"clock-stiff", "ode15s", 1e-6, Bound::kOff, 0.7},     // 30.2, off 48.1
      {"clock-stiff", "ode15s", 1e-8, Bound::kOff, 0.8},     // 71.2, off 95
      {"clock-stiff", "ode15s", 1e-10, Bound::kOff, 1},      // 147, off 160
      {"clock-stiff", "ode23s", 1e-4, Bound::kOff, 1.02},    // 11, off 17
      {"clock-stiff", "ode23s", 1e-6, Bound::kOff, 1.02},    // 14.3, off 18.5
      {"clock-stiff", "ode23t", 1e-4, Bound::kOff, 1.02},    // 36.3, off 44.8
      {"clock-stiff", "ode23t", 1e-6, Bound::kOff, 1.02},    // 162, off 180
      {"clock-stiff", "ode23t", 1e-8, Bound::kOff, 1.02},    // 728, off 731
      {"clock-stiff", "ode23t", 1e-10, Bound::kOff, 1.02},   // 3380, off 3440
      {"clock-stiff", "ode23tb", 1e-4, Bound::kOff, 1.02},   // 27.6, off 30.3
      {"clock-stiff", "ode23tb", 1e-6, Bound::kOff, 1.02},   // 126, off 128
      {"clock-stiff", "ode23tb", 1e-8, Bound::kOff, 1.02},   // 570, off 573
      {"clock-stiff", "ode23tb", 1e-10, Bound::kOff, 1.02},  // 2790, off 2790
  };
  if (!kSanitized) return all;
  std::vector<Case> few;
  for (const Case& c : all) {
    if (std::string(c.dir) == "clock" && c.relt == (c.bound == Bound::kBefore ? 1e-6 : 1e-4)) {
      few.push_back(c);
    }
  }
  return few;
}

INSTANTIATE_TEST_SUITE_P(Jobs, ForcingAccuracy, ::testing::ValuesIn(allCases()),
                         [](const auto& info) {
                           std::string name =
                               std::string(info.param.dir) + "_" + info.param.method + "_" +
                               std::to_string(
                                   static_cast<int>(std::lround(-std::log10(info.param.relt))));
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

}  // namespace
