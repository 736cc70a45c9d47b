// The "%f" form of the result files: the fast formatter agrees with printf on every value.
#include "driver/result_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

namespace {

std::string printfFixed(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

std::string fixed(double v) {
  std::string s;
  driver::appendFixed(s, v);
  return s;
}

TEST(ResultFiles, FixedFormAgreesWithPrintf) {
  std::vector<double> values = {
      0.0,          -0.0,      12,        -0.5,           0.1234567,  1e-7,     -1e-7,
      0.0000005,    0.0000015, 0.0078125, 0.0234375,      -0.0078125, 2.5e-6,   9007199254.0,
      9007199255.0, 1e300,     -1e300,    123456.7890125, 4.9e-324,   0.9999995};
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mantissa(-1, 1);
  std::uniform_int_distribution<int> exponent(-12, 12);
  std::uniform_int_distribution<long> dyadic(-1000000000L, 1000000000L);
  for (int k = 0; k < 200000; ++k) {
    values.push_back(mantissa(rng) * std::pow(10.0, exponent(rng)));
    // Multiples of 2^-7 and 2^-10 hit the halfway cases of the sixth decimal exactly.
    values.push_back(static_cast<double>(dyadic(rng)) / 128.0);
    values.push_back(static_cast<double>(dyadic(rng)) / 1024.0 / 1e3);
  }
  for (double v : values) ASSERT_EQ(fixed(v), printfFixed(v)) << "value " << v;
}

TEST(ResultFiles, NonFiniteValuesHaveNamesTheReadersTake) {
  EXPECT_EQ(fixed(std::nan("")), "NaN");
  EXPECT_EQ(fixed(INFINITY), "Inf");
  EXPECT_EQ(fixed(-INFINITY), "-Inf");
}

}  // namespace
