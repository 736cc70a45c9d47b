// The helpers every one-step method shares: the smallest step at a time (16 spacings of the
// doubles there) and the mixed error norm, at ordinary values and at the non-finite ones.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "solvers/error_norm.h"
#include "solvers/stepper.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(MinStep, IsSixteenSpacingsOfTheDoublesAtTheTime) {
  const double max = std::numeric_limits<double>::max();
  for (double t : {0.0, -0.0, 4.9e-324, 1e-310, 1.0, -1.0, 0.1, 240.0, -2400.0, 1e300, max, -max,
                   kInf, -kInf}) {
    const double a = std::abs(t);
    const double expected = 16 * (std::nextafter(a, kInf) - a);
    const double got = solvers::minStep(t);
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got)) << t;
    } else {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected)) << t;
    }
  }
  EXPECT_TRUE(std::isnan(solvers::minStep(kNaN)));
}

// NaN where a component's error is NaN or its weight is not finite; an infinite error alone is
// an infinite norm (a rejection all the same).
TEST(ErrorNorm, LargestWeightedComponentOrNaNWhereAWeightIsNotFinite) {
  solvers::Vector e(3), y(3), ynew(3);
  e << 1e-7, -4e-6, 2e-9;
  y << 1, 2, 1e-9;
  ynew << 1, -4, 0;
  // Weights max(|y|, |ynew|, 1e-8 / 1e-4 = 1e-4): 1, 4 and 1e-4.
  EXPECT_DOUBLE_EQ(solvers::errorNorm(e, y, ynew, 1e-4, 1e-8), 2e-5);
  for (int k = 0; k < 3; ++k) {
    solvers::Vector e2 = e;
    e2[k] = kNaN;
    EXPECT_TRUE(std::isnan(solvers::errorNorm(e2, y, ynew, 1e-4, 1e-8))) << k;
    e2[k] = -kInf;
    EXPECT_EQ(solvers::errorNorm(e2, y, ynew, 1e-4, 1e-8), kInf) << k;
    for (double bad : {kNaN, kInf, -kInf}) {
      solvers::Vector y2 = y;
      y2[k] = bad;
      EXPECT_TRUE(std::isnan(solvers::errorNorm(e, y2, ynew, 1e-4, 1e-8))) << k << " " << bad;
    }
    solvers::Vector yn2 = ynew;
    yn2[k] = -kInf;
    EXPECT_TRUE(std::isnan(solvers::errorNorm(e, y, yn2, 1e-4, 1e-8))) << k;
  }
}

}  // namespace
