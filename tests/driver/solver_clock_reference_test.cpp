// Every method on the clock jobs (tests/data/clock, and tests/data/clock-stiff for the stiff
// methods: 240 h in light-dark 12:12) against their high-accuracy reference trajectories. The
// light switches are jumps of the right-hand side that the methods cross without being told; the
// error is measured at the reference's 0.1 h sample times from each method's own interpolant,
// relative to each state's range over the run. Over a sweep of tolerances the error must fall
// at every step, stay within the bound of the tolerances that have one, and each run must spend
// the recorded f evaluations within 10 % and no more than 15 % above the recorded Jacobians
// and LU factorisations (each run prints its figures).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "solvers/methods.h"
#include "support/clock_data.h"

namespace {

// One run of a method on a job at one tolerance, with what it must meet and today's figures.
struct ClockRun {
  const char* dir;
  const char* method;
  double relTol;  // AbsTol is RelTol / 100
  double bound;   // largest error allowed, relative to the ranges; 0 for none
  long nfev, njev, ndecomp;
};

constexpr double kEvalMargin = 0.10;    // f evaluations: within 10 % either way
constexpr double kBudgetMargin = 0.15;  // Jacobians and LU factorisations: at most 15 % more

// At RelTol 1e-6 every method stays within 5e-4 of the range. The tightest tolerance of each
// sweep is 1e-10 for the non-stiff methods (within 1e-6) and 1e-8 for the stiff ones (within
// 1e-5), but 1e-6 for ode23s, whose fresh Jacobian every step makes tighter runs of the 23-state
// job slow. The runs of one job and method are in order of decreasing tolerance.
const ClockRun kRuns[] = {
    {"clock", "ode45", 1e-6, 5e-4, 20245, 0, 0},
    {"clock", "ode45", 1e-8, 0, 48571, 0, 0},
    {"clock", "ode45", 1e-10, 1e-6, 117439, 0, 0},
    {"clock", "ode23", 1e-6, 5e-4, 25018, 0, 0},
    {"clock", "ode23", 1e-8, 0, 105889, 0, 0},
    {"clock", "ode23", 1e-10, 1e-6, 491011, 0, 0},
    {"clock", "ode113", 1e-6, 5e-4, 6704, 0, 0},
    {"clock", "ode113", 1e-8, 0, 9952, 0, 0},
    {"clock", "ode113", 1e-10, 1e-6, 13779, 0, 0},
    {"clock", "ode23s", 1e-5, 0, 184881, 7100, 7216},
    {"clock", "ode23s", 1e-6, 1e-5, 401194, 15415, 15565},
    {"clock", "ode23t", 1e-6, 5e-4, 37910, 41, 12108},
    {"clock", "ode23t", 1e-7, 0, 83754, 21, 26310},
    {"clock", "ode23t", 1e-8, 1e-5, 175609, 1, 56356},
    {"clock", "ode23tb", 1e-6, 5e-4, 44028, 21, 9597},
    {"clock", "ode23tb", 1e-7, 0, 93273, 1, 20752},
    {"clock", "ode23tb", 1e-8, 1e-5, 192721, 1, 44215},
    {"clock", "ode15s", 1e-6, 5e-4, 7598, 23, 981},
    {"clock", "ode15s", 1e-7, 0, 9925, 30, 970},
    {"clock", "ode15s", 1e-8, 1e-5, 13557, 30, 1106},
    {"clock-stiff", "ode23s", 1e-5, 0, 559848, 21521, 21635},
    {"clock-stiff", "ode23s", 1e-6, 1e-5, 1621471, 62346, 62509},
    {"clock-stiff", "ode23t", 1e-6, 5e-4, 41333, 560, 8908},
    {"clock-stiff", "ode23t", 1e-7, 0, 79528, 740, 18820},
    {"clock-stiff", "ode23t", 1e-8, 1e-5, 159620, 982, 40643},
    {"clock-stiff", "ode23tb", 1e-6, 5e-4, 39764, 240, 6883},
    {"clock-stiff", "ode23tb", 1e-7, 0, 81347, 270, 14595},
    {"clock-stiff", "ode23tb", 1e-8, 1e-5, 172300, 329, 31832},
    {"clock-stiff", "ode15s", 1e-6, 5e-4, 10729, 130, 1138},
    {"clock-stiff", "ode15s", 1e-7, 0, 13755, 127, 1345},
    {"clock-stiff", "ode15s", 1e-8, 1e-5, 17358, 122, 1472},
};

struct ClockCase {
  std::string dir, method;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.dir << " " << c.method; }

// The jobs and methods of the table, in its order.
std::vector<ClockCase> clockCases() {
  std::vector<ClockCase> cases;
  for (const ClockRun& r : kRuns) {
    if (cases.empty() || cases.back().dir != r.dir || cases.back().method != r.method) {
      cases.push_back({r.dir, r.method});
    }
  }
  return cases;
}

class SolverClockReference : public ::testing::TestWithParam<ClockCase> {};

TEST_P(SolverClockReference, StaysCloseAndConvergesWithTheTolerance) {
  const ClockCase& c = GetParam();
  double previous = 0;
  bool first = true;
  for (const ClockRun& row : kRuns) {
    if (c.dir != row.dir || c.method != row.method) continue;
    const auto run =
        clock_data::runAgainstReference(c.dir, c.method, row.relTol, row.relTol * 1e-2);
    const auto& s = run.result.stats;
    char tolText[32];
    std::snprintf(tolText, sizeof tolText, "RelTol %g", row.relTol);
    std::printf(
        "%s %s RelTol %g: error %.3g of the range, %ld steps, %ld failed, %ld f, %ld J, "
        "%ld LU\n",
        c.dir.c_str(), c.method.c_str(), row.relTol, run.error, s.steps, s.failedSteps, s.nfev,
        s.njev, s.ndecomp);
    ASSERT_TRUE(run.result.completed) << run.result.message;
    EXPECT_EQ(run.samples, clock_data::readJob(c.dir).times.size());
    EXPECT_TRUE(run.sampledOnTime);
    if (row.bound > 0) {
      EXPECT_LE(run.error, row.bound) << tolText;
    }
    if (!first) {
      EXPECT_LT(run.error, previous) << tolText;
    }
    first = false;
    previous = run.error;
    EXPECT_GE(s.nfev, row.nfev * (1 - kEvalMargin)) << tolText;
    EXPECT_LE(s.nfev, row.nfev * (1 + kEvalMargin)) << tolText;
    EXPECT_LE(s.njev, row.njev * (1 + kBudgetMargin) + 1) << tolText;
    EXPECT_LE(s.ndecomp, row.ndecomp * (1 + kBudgetMargin) + 1) << tolText;
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, SolverClockReference, ::testing::ValuesIn(clockCases()),
                         [](const auto& info) {
                           std::string name = info.param.dir + "_" + info.param.method;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(SolverClockReferenceTable, CoversEveryMethod) {
  for (const solvers::Method& m : solvers::kMethods) {
    const bool found = std::any_of(std::begin(kRuns), std::end(kRuns),
                                   [&](const ClockRun& r) { return m.keyword == r.method; });
    EXPECT_TRUE(found) << m.keyword << " is not run on the clock job";
  }
}

}  // namespace
