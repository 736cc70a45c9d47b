// The stiff methods on the two clock jobs (tests/data/clock-stiff and tests/data/clock: 240 h in
// light-dark 12:12) against their high-accuracy reference trajectories. The light switches are
// jumps of the right-hand side that the methods cross without being told; the error is measured
// at the reference's 0.1 h sample times from each method's own interpolant, relative to each
// state's range over the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "clock_job.h"

namespace {

struct Case {
  const char* dir;
  const char* method;
  std::vector<double> relTols;  // decreasing; the first is 1e-6 or looser, the last meets 1e-5
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.dir << " " << c.method; }

class StiffClockReference : public ::testing::TestWithParam<Case> {};

// At RelTol 1e-6 each method stays within 5e-4 of the range; the errors fall steadily with
// the tolerance, and the last tolerance of each sweep (1e-8, but 1e-6 for ode23s, whose fresh
// Jacobian every step makes tighter runs of the 23-state job slow) is within 1e-5.
TEST_P(StiffClockReference, StaysCloseAndConvergesWithTheTolerance) {
  const Case& c = GetParam();
  std::vector<double> errors;
  for (double relTol : c.relTols) {
    auto out = clock_job::runClock(c.dir, c.method, relTol, relTol * 1e-2);
    std::printf(
        "%s %s RelTol %g: error %.3g of the range, %ld steps, %ld failed, %ld f, %ld J, "
        "%ld LU\n",
        c.dir, c.method, relTol, out.error, out.stats.steps, out.stats.failedSteps, out.stats.nfev,
        out.stats.njev, out.stats.ndecomp);
    if (relTol == 1e-6) {
      EXPECT_LE(out.error, 5e-4) << "RelTol 1e-6";
    }
    if (!errors.empty()) {
      EXPECT_LT(out.error, errors.back()) << "RelTol " << relTol;
    }
    errors.push_back(out.error);
  }
  EXPECT_LE(errors.back(), 1e-5);
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const char* dir : {"clock-stiff", "clock"}) {
    all.push_back({dir, "ode23s", {1e-5, 1e-6}});
    for (const char* method : {"ode23t", "ode23tb", "ode15s"}) {
      all.push_back({dir, method, {1e-6, 1e-7, 1e-8}});
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Stiff, StiffClockReference, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                           std::string name = std::string(info.param.dir) + "_" + info.param.method;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

}  // namespace
