// The powers of states with whole exponents, taken by multiplication, against std::pow: the
// same double for the exponents of the clock jobs (1, 2, 3) over states spread across many
// orders of magnitude, and at the edges (zeros, infinities, NaN, the ends of the range).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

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

// The threshold powers, exponent kinds and shared powers kept between evaluations follow each
// of the eight parameters they are made of: after any one changes (making exponents equal or
// unequal too), the kept values give the Hill fractions of fresh ones and of the formula with
// std::pow, bit for bit.
TEST(HillTerms, KeptValuesFollowEveryParameterTheyAreMadeOf) {
  std::vector<double> P(103, 0.5);
  const auto at = [&](int k) -> double& { return P[static_cast<std::size_t>(k - 1)]; };
  at(2) = 0.2428, at(3) = 2, at(8) = 0.2501, at(9) = 3, at(14) = 0.543, at(15) = 1;
  at(82) = 0.5093, at(83) = 3;
  std::vector<double> y(23, 0.7);
  y[13] = 0.8137;  // y(14), the activator
  y[18] = 1.3291;  // y(19), the repressor
  const struct {
    int param;
    double value;
  } changes[] = {{2, 0.31}, {3, 3},  {8, 0.7}, {9, 2},  {14, 0.9}, {15, 2},
                 {82, 0.2}, {83, 2}, {3, 2.5}, {83, 1}, {9, 1.5},  {15, 0.5}};
  model::ThresholdPowers kept;
  const model::OneBased yv(y.data());
  for (const auto& change : changes) {
    at(change.param) = change.value;
    const model::OneBased Pv(P.data());
    model::ThresholdPowers fresh;
    const model::Regulation r = model::regulation(yv, Pv, 1, kept);
    const model::Regulation f = model::regulation(yv, Pv, 1, fresh);
    const double x = y[13];
    const auto hill = [](double s, double K, double n) {
      return std::pow(s, n) / (std::pow(s, n) + std::pow(K, n));
    };
    const double expected[] = {
        hill(x, at(2), at(3)), hill(x, at(8), at(9)),
        std::pow(at(14), at(15)) / (std::pow(at(14), at(15)) + std::pow(y[18], at(15))),
        hill(x, at(82), at(83))};
    const double got[] = {r.activation1, r.activation2, r.repression3, r.activation17};
    const double gotFresh[] = {f.activation1, f.activation2, f.repression3, f.activation17};
    for (int k = 0; k < 4; ++k) {
      EXPECT_TRUE(sameBits(got[k], gotFresh[k])) << "P(" << change.param << ") changed, term " << k;
      EXPECT_TRUE(sameBits(got[k], expected[k])) << "P(" << change.param << ") changed, term " << k;
    }
  }
}

}  // namespace
