// Tests of the seed reader: the numbers of Time.txt up to the first text, Data.txt grouped in
// rows whatever the line breaks, the number grammar of the other readers (no "nan", no hex),
// and the merging of rows with equal times.
#include "inputs/seed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

TEST(SeedTimes, ReadsNumbersUpToTheEndOrTheFirstText) {
  EXPECT_EQ(inputs::parseSeedTimes("0.000000\n1.500000\n3.000000\n"),
            (std::vector<double>{0, 1.5, 3}));
  EXPECT_EQ(inputs::parseSeedTimes("0 1\t2\n3 tail 4\n"), (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(inputs::parseSeedTimes("0\n1\nnan\n2\n"), (std::vector<double>{0, 1}));
  EXPECT_EQ(inputs::parseSeedTimes("0\r\n1\r\n"), (std::vector<double>{0, 1}));
  EXPECT_TRUE(inputs::parseSeedTimes("").empty());
  EXPECT_TRUE(inputs::parseSeedTimes("\n\n").empty());
  EXPECT_TRUE(inputs::parseSeedTimes("inf\n1\n").empty());
  try {
    inputs::parseSeedTimes("0\n0x1p3\n");
    ADD_FAILURE() << "accepted a hex number";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Time.txt, line 2"));
  }
}

struct DataCase {
  const char* name;
  const char* text;
  std::size_t n;
  std::vector<std::vector<double>> rows;  // expected rows, when no message
  const char* message;                    // expected failure, or nullptr
};

class SeedData : public ::testing::TestWithParam<DataCase> {};

TEST_P(SeedData, GroupsNumbersWhateverTheLineBreaks) {
  const DataCase& k = GetParam();
  if (k.message) {
    try {
      inputs::parseSeedData(k.text, k.n);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(k.message));
      EXPECT_THAT(e.what(), HasSubstr("Data.txt"));
    }
    return;
  }
  const context::Table y = inputs::parseSeedData(k.text, k.n);
  ASSERT_EQ(y.rows(), k.rows.size());
  ASSERT_EQ(y.cols(), k.n);
  for (std::size_t r = 0; r < k.rows.size(); ++r) {
    for (std::size_t c = 0; c < k.n; ++c) EXPECT_EQ(y.at(r, c), k.rows[r][c]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeedData,
    ::testing::Values(
        DataCase{"as_written",
                 "1.000000\t2.000000\t\n3.000000\t4.000000\t\n",
                 2,
                 {{1, 2}, {3, 4}},
                 nullptr},
        DataCase{"no_final_line_end", "1\t2\t\n3\t4\t", 2, {{1, 2}, {3, 4}}, nullptr},
        DataCase{"row_over_lines", "1\n2\n3\n\n4\n\n\n", 2, {{1, 2}, {3, 4}}, nullptr},
        DataCase{"rows_on_one_line", "1 2 3 4 5 6", 3, {{1, 2, 3}, {4, 5, 6}}, nullptr},
        DataCase{"empty", "", 2, {}, nullptr},
        DataCase{"no_outputs", "1 2\n", 0, {}, "no outputs are requested"},
        DataCase{"text", "1 2\n3 x4\n", 2, {}, "not a number at line 2: \"x4\""},
        DataCase{"text_first", "row 1 2\n", 2, {}, "line 1: \"row\""},
        DataCase{"nan", "1 2\n3 nan\n", 2, {}, "line 2: \"nan\""},
        DataCase{"hex", "1 2\n0x3 4\n", 2, {}, "line 2"},
        DataCase{"short_last_group", "1 2 3\n4 5 6\n7 8\n", 3, {}, "group of 2 numbers where 3"}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows with the time of the row before replace it; other rows stay in order.
TEST(SeedMerge, ConsecutiveEqualTimesKeepTheLaterRow) {
  std::vector<double> t{0, 1, 1, 1, 2, 3, 3};
  context::Table y(0, 2);
  for (double v : {0.0, 10.0, 11.0, 12.0, 20.0, 30.0, 31.0}) {
    y.appendRow(std::vector<double>{v, -v});
  }
  inputs::mergeEqualTimes(t, y);
  EXPECT_EQ(t, (std::vector<double>{0, 1, 2, 3}));
  ASSERT_EQ(y.rows(), 4u);
  EXPECT_EQ(y.data(), (std::vector<double>{0, -0.0, 12, -12, 20, -20, 31, -31}));

  std::vector<double> differ{0, 0, 1};  // counts that differ are left to the method to refuse
  context::Table two(2, 1);
  inputs::mergeEqualTimes(differ, two);
  EXPECT_EQ(differ.size(), 3u);
  EXPECT_EQ(two.rows(), 2u);
}

}  // namespace
