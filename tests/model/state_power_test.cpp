// The powers of states with whole exponents, taken by multiplication, against std::pow: the
// same double for the exponents of the clock jobs (1, 2, 3) over states spread across many
// orders of magnitude, and at the edges (zeros, infinities, NaN, the ends of the range).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "model/terms.h"

namespace {

bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}

TEST(StatePower, WholeExponentsGiveTheDoubleOfPow) {
  std::mt19937_64 rng(20261226);
  std::uniform_real_distribution<double> exponent(-12.0, 12.0);  // states from 1e-12 to 1e12
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  for (double n : {1.0, 2.0, 3.0}) {
    long differ = 0;
    for (int i = 0; i < 1000000; ++i) {
      const double x = mantissa(rng) * std::pow(10.0, std::floor(exponent(rng)));
      const double sx = (i % 7 == 0) ? -x : x;
      if (!sameBits(model::statePower(sx, n), std::pow(sx, n))) ++differ;
    }
    EXPECT_EQ(differ, 0) << "exponent " << n;
  }
}

TEST(StatePower, EdgesGiveTheDoubleOfPow) {
  const double inf = std::numeric_limits<double>::infinity();
  const double edges[] = {0.0,      -0.0,   inf,   -inf,   std::nan(""),          0x1p-300, 0x1p300,
                          0x1p-301, 1e-310, 1e300, -1e300, 0x1.fffffffffffffp299, 1.0,      -1.0};
  for (double n : {1.0, 2.0, 3.0, 2.5, 0.0, -2.0}) {
    for (double x : edges) {
      EXPECT_TRUE(sameBits(model::statePower(x, n), std::pow(x, n))) << x << " ^ " << n;
    }
  }
}

}  // namespace
