// Accuracy across the light switches: whole 240 h clock jobs of the real program at digits=17,
// measured against the piecewise reference in units of the tolerance, max |e| / (abst + relt
// |y|), with abst = relt / 100. With breakpoints the error of the non-stiff methods over the
// whole run stays at most twice their error before the first switch, plus one; ode15s's is at
// most half of its error without breakpoints, and the order-2 stiff methods are no worse than
// without. The slowest cases (explicit methods on the stiff fixture, ode23s at the tightest
// tolerances) are measured by bench/forcing_bench.cpp instead; under the sanitizers a few cases
// at the looser tolerances run.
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

enum class Bound { kTwiceBeforePlusOne, kHalfOfOff, kNoWorseThanOff };

struct Case {
  const char* dir;
  const char* method;
  Bound bound;
  double relt;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.dir << " " << c.method << " " << c.relt; }

class ForcingAccuracy : public ::testing::TestWithParam<Case> {};

TEST_P(ForcingAccuracy, WholeRunErrorWithinTheBound) {
  const Case& c = GetParam();
  const Errors on = measure(c.dir, c.method, c.relt, true);
  if (c.bound == Bound::kTwiceBeforePlusOne) {
    std::printf("%s %s relt %g: before %.3g, whole %.3g\n", c.dir, c.method, c.relt, on.before,
                on.whole);
    EXPECT_LE(on.whole, 2 * on.before + 1);
    return;
  }
  const Errors off = measure(c.dir, c.method, c.relt, false);
  std::printf("%s %s relt %g: before %.3g, whole %.3g, without breakpoints %.3g\n", c.dir, c.method,
              c.relt, on.before, on.whole, off.whole);
  if (c.bound == Bound::kHalfOfOff) {
    EXPECT_LE(on.whole, 0.5 * off.whole);
  } else {
    EXPECT_LE(on.whole, off.whole);
  }
}

// Every tolerance of the list for a method on a fixture.
std::vector<Case> cases(const char* dir, const char* method, Bound bound,
                        std::vector<double> relts) {
  std::vector<Case> out;
  for (double relt : relts) out.push_back({dir, method, bound, relt});
  return out;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
// Under the sanitizers the jobs run several times slower; the looser tolerances take the same
// code paths.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::vector<Case> allCases() {
  if (kSanitized) {
    std::vector<Case> out;
    for (const auto& m : {"ode45", "ode113", "ode23"}) {
      out.push_back({"clock", m, Bound::kTwiceBeforePlusOne, 1e-6});
    }
    out.push_back({"clock", "ode15s", Bound::kHalfOfOff, 1e-6});
    out.push_back({"clock-stiff", "ode15s", Bound::kHalfOfOff, 1e-6});
    for (const auto& m : {"ode23s", "ode23t", "ode23tb"}) {
      out.push_back({"clock", m, Bound::kNoWorseThanOff, 1e-4});
    }
    return out;
  }
  const std::vector<double> all = {1e-4, 1e-6, 1e-8, 1e-10};
  std::vector<Case> out;
  const auto add = [&](std::vector<Case> more) { out.insert(out.end(), more.begin(), more.end()); };
  for (const char* m : {"ode45", "ode113", "ode23"})
    add(cases("clock", m, Bound::kTwiceBeforePlusOne, all));
  add(cases("clock", "ode15s", Bound::kHalfOfOff, all));
  add(cases("clock", "ode23s", Bound::kNoWorseThanOff, {1e-4, 1e-6, 1e-8}));
  for (const char* m : {"ode23t", "ode23tb"}) add(cases("clock", m, Bound::kNoWorseThanOff, all));
  for (const char* m : {"ode45", "ode113", "ode23"}) {
    add(cases("clock-stiff", m, Bound::kTwiceBeforePlusOne, {1e-8}));
  }
  add(cases("clock-stiff", "ode15s", Bound::kHalfOfOff, all));
  add(cases("clock-stiff", "ode23s", Bound::kNoWorseThanOff, {1e-4, 1e-6}));
  for (const char* m : {"ode23t", "ode23tb"}) {
    add(cases("clock-stiff", m, Bound::kNoWorseThanOff, all));
  }
  return out;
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
