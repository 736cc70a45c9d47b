// The design's pieces: light pulses cut into the schedule, and CSV fields read and written.
#include "scan/design.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scan/csv.h"

namespace {

// The column count comes from the first row, so the list must not be empty: front() of an empty
// vector is undefined.
context::Table table(const std::vector<std::vector<double>>& rows) {
  context::Table t(0, rows.front().size());
  for (const auto& r : rows) t.appendRow(r);
  return t;
}

std::vector<std::vector<double>> rowsOf(const context::Table& t) {
  std::vector<std::vector<double>> out;
  for (std::size_t r = 0; r < t.rows(); ++r) out.emplace_back(t.row(r).begin(), t.row(r).end());
  return out;
}

TEST(PulsedSchedule, SetsTheLightOverTheIntervalAndKeepsTheRest) {
  // The third column differs in each row to show what a cut carries along. For the pulse from 22 h
  // to 26 h, the new row at 22 takes the 8 in force since 12 h, the row at 24 gets the pulse's
  // light but keeps its 9, and the row at 26 returns to the light 1 of the switch at 24.
  const auto ld = table({{0, 1, 7}, {12, 0, 8}, {24, 1, 9}});
  struct Case {
    const char* what;
    double start, hours, light;
    std::vector<std::vector<double>> expected;
  } cases[] = {
      {"inside the dark",
       14,
       2,
       0.5,
       {{0, 1, 7}, {12, 0, 8}, {14, 0.5, 8}, {16, 0, 8}, {24, 1, 9}}},
      {"across lights on",
       22,
       4,
       0.25,
       {{0, 1, 7}, {12, 0, 8}, {22, 0.25, 8}, {24, 0.25, 9}, {26, 1, 9}}},
      {"from a switch to a switch", 12, 12, 1, {{0, 1, 7}, {12, 1, 8}, {24, 1, 9}}},
      {"past the last row", 30, 1, 0, {{0, 1, 7}, {12, 0, 8}, {24, 1, 9}, {30, 0, 9}, {31, 1, 9}}},
      {"before the first row",
       -2,
       1,
       0,
       {{-2, 0, 7}, {-1, 1, 7}, {0, 1, 7}, {12, 0, 8}, {24, 1, 9}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rowsOf(scan::pulsedSchedule(ld, c.start, c.hours, c.light)), c.expected) << c.what;
  }
  // The times fall from 12 to 6, and a schedule out of order is refused.
  EXPECT_THROW(scan::pulsedSchedule(table({{0, 1}, {12, 0}, {6, 1}}), 1, 1, 0), std::runtime_error);
}

TEST(Csv, FieldsRoundTripThroughQuoting) {
  for (const std::string field : {"plain", "", "a,b", "say \"hi\"", " padded ", "x\"y,z"}) {
    // The fields 1 and 2 on either side show that the quoting neither swallows a neighbour nor
    // spills into it.
    std::string line = "1,";
    scan::appendCsvField(line, field);
    line += ",2";
    EXPECT_EQ(scan::splitCsvLine(line), (std::vector<std::string>{"1", field, "2"})) << line;
  }
  EXPECT_EQ(scan::splitCsvLine(",,"), (std::vector<std::string>{"", "", ""}));
  EXPECT_THROW(scan::splitCsvLine("\"open"), std::runtime_error);
  // Text after a closing quote is refused, not joined to the field.
  EXPECT_THROW(scan::splitCsvLine("\"a\"b"), std::runtime_error);
}

TEST(Csv, NumbersReadBackToTheSameDouble) {
  for (double v : {0.1, 1.0 / 3, 2.595539043711425, 1e-300, -4.9e-324, 123456789.0, 0.0}) {
    std::string s;
    scan::appendNumber(s, v);
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
  std::string s;
  scan::appendNumber(s, 12);
  // NaN equals nothing, itself included, so it is checked by its text and not in the loop above.
  scan::appendNumber(s, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(s, "12NaN");
}

}  // namespace
