// Every method on the clock jobs (tests/data/clock, and tests/data/clock-stiff for the stiff
// methods: 240 h in light-dark 12:12) against their high-accuracy reference trajectories. The
// light switches are jumps of the right-hand side that the methods cross without being told; the
// error is measured at the reference's 0.1 h sample times from each method's own interpolant,
// relative to each state's range over the run. Over a sweep of tolerances the error must fall
// at every step, stay within the bound of the tolerances that have one, and each run must spend
// the recorded f evaluations within 10 % (each run prints its figures).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "solvers/methods.h"
#include "support/clock_data.h"

namespace {

struct Tolerance {
  double relTol;  // AbsTol is RelTol / 100
  double bound;   // largest error allowed, relative to the ranges; 0 for none
  long nfev;      // recorded f evaluations
};

struct ClockCase {
  const char* dir;
  const char* method;
  std::vector<Tolerance> tols;  // decreasing
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.dir << " " << c.method; }

constexpr double kEvalMargin = 0.10;

// At RelTol 1e-6 every method stays within 5e-4 of the range. The tightest tolerance of each
// sweep is 1e-10 for the non-stiff methods (within 1e-6) and 1e-8 for the stiff ones (within
// 1e-5), but 1e-6 for ode23s, whose fresh Jacobian every step makes tighter runs of the 23-state
// job slow.
const ClockCase kCases[] = {
    {"clock", "ode45", {{1e-6, 5e-4, 20245}, {1e-8, 0, 48571}, {1e-10, 1e-6, 117361}}},
    {"clock", "ode23", {{1e-6, 5e-4, 25018}, {1e-8, 0, 105889}, {1e-10, 1e-6, 491020}}},
    {"clock", "ode113", {{1e-6, 5e-4, 6704}, {1e-8, 0, 9952}, {1e-10, 1e-6, 13779}}},
    {"clock", "ode23s", {{1e-5, 0, 184881}, {1e-6, 1e-5, 401194}}},
    {"clock", "ode23t", {{1e-6, 5e-4, 37910}, {1e-7, 0, 83747}, {1e-8, 1e-5, 175646}}},
    {"clock", "ode23tb", {{1e-6, 5e-4, 44028}, {1e-7, 0, 93273}, {1e-8, 1e-5, 192578}}},
    {"clock", "ode15s", {{1e-6, 5e-4, 7598}, {1e-7, 0, 9925}, {1e-8, 1e-5, 13557}}},
    {"clock-stiff", "ode23s", {{1e-5, 0, 559817}, {1e-6, 1e-5, 1621694}}},
    {"clock-stiff", "ode23t", {{1e-6, 5e-4, 41333}, {1e-7, 0, 79528}, {1e-8, 1e-5, 159694}}},
    {"clock-stiff", "ode23tb", {{1e-6, 5e-4, 39764}, {1e-7, 0, 81325}, {1e-8, 1e-5, 172369}}},
    {"clock-stiff", "ode15s", {{1e-6, 5e-4, 10729}, {1e-7, 0, 13755}, {1e-8, 1e-5, 17358}}},
};

class SolverClockReference : public ::testing::TestWithParam<ClockCase> {};

TEST_P(SolverClockReference, StaysCloseAndConvergesWithTheTolerance) {
  const ClockCase& c = GetParam();
  double previous = 0;
  for (const Tolerance& tol : c.tols) {
    const auto run =
        clock_data::runAgainstReference(c.dir, c.method, tol.relTol, tol.relTol * 1e-2);
    const auto& s = run.result.stats;
    char tolText[32];
    std::snprintf(tolText, sizeof tolText, "RelTol %g", tol.relTol);
    std::printf(
        "%s %s RelTol %g: error %.3g of the range, %ld steps, %ld failed, %ld f, %ld J, "
        "%ld LU\n",
        c.dir, c.method, tol.relTol, run.error, s.steps, s.failedSteps, s.nfev, s.njev, s.ndecomp);
    ASSERT_TRUE(run.result.completed) << run.result.message;
    EXPECT_EQ(run.samples, clock_data::readJob(c.dir).times.size());
    EXPECT_TRUE(run.sampledOnTime);
    if (tol.bound > 0) {
      EXPECT_LE(run.error, tol.bound) << tolText;
    }
    if (&tol != &c.tols.front()) {
      EXPECT_LT(run.error, previous) << tolText;
    }
    previous = run.error;
    EXPECT_GE(s.nfev, tol.nfev * (1 - kEvalMargin)) << tolText;
    EXPECT_LE(s.nfev, tol.nfev * (1 + kEvalMargin)) << tolText;
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, SolverClockReference, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name = std::string(info.param.dir) + "_" + info.param.method;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(SolverClockReferenceTable, CoversEveryMethod) {
  for (const solvers::Method& m : solvers::kMethods) {
    const bool found = std::any_of(std::begin(kCases), std::end(kCases),
                                   [&](const ClockCase& c) { return m.keyword == c.method; });
    EXPECT_TRUE(found) << m.keyword << " is not run on the clock job";
  }
}

}  // namespace
