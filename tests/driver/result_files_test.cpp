// The number forms of the result files: the fast "%f" formatter agrees with printf on every
// value; with a digits setting, N significant digits as "%.Ng" gives them, and at 17 the
// shortest text that reads back as the same double.
#include "driver/result_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

// The buffer holds the longest finite double in this form: about 309 digits before the point, six
// after it, a sign and the terminator.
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
  // 9007199254 and 9007199255 lie on either side of the point where the value times 10^6 passes
  // 2^53. 0.0078125 and 0.0234375 are exact ties at the sixth decimal, which go to the even digit:
  // 0.007812 and 0.023438.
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

// Kept apart from the comparison above because printf spells these values "nan" and "inf".
TEST(ResultFiles, NonFiniteValuesHaveNamesTheReadersTake) {
  EXPECT_EQ(fixed(std::nan("")), "NaN");
  EXPECT_EQ(fixed(INFINITY), "Inf");
  EXPECT_EQ(fixed(-INFINITY), "-Inf");
}

std::string withDigits(double v, int digits) {
  std::string s;
  driver::appendNumber(s, v, {digits});
  return s;
}

std::vector<double> variedValues() {
  std::vector<double> values = {0.0,     -0.0,     12,    -0.5,       0.1234567, 1e-7,
                                1e-300,  4.9e-324, 1e300, 123456.789, 240,       0.1,
                                1.0 / 3, 2.0 / 3,  9.5,   99999.5,    1e16,      1e17};
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> mantissa(-1, 1);
  std::uniform_int_distribution<int> exponent(-20, 20);
  for (int k = 0; k < 20000; ++k) values.push_back(mantissa(rng) * std::pow(10.0, exponent(rng)));
  return values;
}

TEST(ResultFiles, SignificantDigitsAsPrintfGivesThem) {
  for (int digits = 1; digits <= 16; ++digits) {
    for (double v : variedValues()) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*g", digits, v);
      ASSERT_EQ(withDigits(v, digits), buf) << "value " << v << ", " << digits << " digits";
    }
  }
  EXPECT_EQ(withDigits(0.1234567, 6), "0.123457");
  EXPECT_EQ(withDigits(12, 6), "12");
  // The exponent 6 is not below the precision 3, so the "%g" rule switches to scientific form.
  EXPECT_EQ(withDigits(1234567, 3), "1.23e+06");
}

TEST(ResultFiles, SeventeenDigitsIsTheShortestTextThatReadsBackExactly) {
  for (double v : variedValues()) {
    const std::string s = withDigits(v, 17);
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
    // No longer than the fewest significant digits that read back exactly, in "%e" form.
    int fewest = 1;
    char sci[64];
    // The search can end at 17 without a test, because 17 significant digits always identify a
    // double.
    for (; fewest < 17; ++fewest) {
      std::snprintf(sci, sizeof sci, "%.*e", fewest - 1, v);
      if (std::strtod(sci, nullptr) == v) break;
    }
    // "%e" counts the digits after the point, hence the minus one. After a search that found no
    // match, sci still holds the 16-digit text, so it must be printed again.
    std::snprintf(sci, sizeof sci, "%.*e", fewest - 1, v);
    // A bound, not an equality, since plain notation can be shorter: "0.1" against "1e-01". For
    // 1e16 the limit is the five characters of "1e+16", which rules out writing out all its zeros.
    EXPECT_LE(s.size(), std::string(sci).size()) << s << " against " << sci;
  }
  EXPECT_EQ(withDigits(0.1, 17), "0.1");
  EXPECT_EQ(withDigits(240, 17), "240");
  EXPECT_EQ(withDigits(1.0 / 3, 17), "0.3333333333333333");
}

TEST(ResultFiles, DefaultFormIsFixedAndNonFiniteValuesKeepTheirNames) {
  for (double v : {0.1234567, -0.5, 1e-7, 1e300}) EXPECT_EQ(withDigits(v, 0), fixed(v));
  // One setting for each number form: fixed, significant digits and shortest.
  for (int digits : {0, 6, 17}) {
    EXPECT_EQ(withDigits(std::nan(""), digits), "NaN");
    EXPECT_EQ(withDigits(INFINITY, digits), "Inf");
    EXPECT_EQ(withDigits(-INFINITY, digits), "-Inf");
  }
}

}  // namespace
