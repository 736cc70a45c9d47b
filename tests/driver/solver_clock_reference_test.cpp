// The non-stiff methods on the clock job (tests/data/clock: 240 h in light-dark 12:12) against
// its high-accuracy reference trajectory. The light switches are jumps of the right-hand side
// that the methods cross without being told; the error is measured at the reference's 0.1 h
// sample times from each method's own interpolant, relative to each state's range.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "clock_job.h"

namespace {

class SolverClockReference : public ::testing::TestWithParam<const char*> {};

TEST_P(SolverClockReference, StaysCloseAndConvergesWithTheTolerance) {
  const char* method = GetParam();
  const double tols[][2] = {{1e-6, 1e-8}, {1e-8, 1e-10}, {1e-10, 1e-12}};
  std::vector<double> errors;
  for (const auto& tol : tols) {
    auto out = clock_job::runClock("clock", method, tol[0], tol[1]);
    std::printf("%s RelTol %g: error %.3g of the range, %ld evaluations\n", method, tol[0],
                out.error, out.stats.nfev);
    errors.push_back(out.error);
  }
  EXPECT_LE(errors[0], 5e-4);
  EXPECT_LE(errors[2], 1e-6);
  EXPECT_LT(errors[1], errors[0]);
  EXPECT_LT(errors[2], errors[1]);
}

INSTANTIATE_TEST_SUITE_P(Nonstiff, SolverClockReference,
                         ::testing::Values("ode45", "ode23", "ode113"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
