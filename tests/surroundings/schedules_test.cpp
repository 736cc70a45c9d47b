// The cursor walk over step tables, and the LD and TEMP lookups built on it.
#include "surroundings/schedules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "context/simulation_context.h"

namespace {

using context::Table;
using surroundings::walk;

Table tableOf(const std::vector<std::vector<double>>& rows) {
  Table t;
  t.reset(0, rows.empty() ? 0 : rows[0].size());
  for (const auto& r : rows) t.appendRow(r);
  return t;
}

/// The row in force at t by definition: the last row whose time is at or before t, else row 0.
std::size_t rowInForce(const Table& table, double t) {
  std::size_t r = 0;
  for (std::size_t k = 0; k < table.rows(); ++k) {
    if (table.at(k, 0) <= t) r = k;
  }
  return r;
}

struct WalkStep {
  double t;
  std::size_t row;
};

TEST(Walk, FollowsTheCallsForwardAndBack) {
  Table table = tableOf({{0, 10}, {12, 20}, {24, 30}});
  std::size_t idx = 0;
  // Before the table, inside, on a row time, past the end, then back two rows.
  for (WalkStep s : {WalkStep{-5, 0}, {0, 0}, {11.99, 0}, {12, 1}, {30, 2}, {6, 0}, {24, 2}}) {
    EXPECT_EQ(walk(table, idx, s.t), s.row) << "t = " << s.t;
    EXPECT_EQ(idx, s.row);
  }
}

TEST(Walk, TiedTimesEndOnTheLastOfThemExceptAtRestOnRowOne) {
  Table table = tableOf({{0, 1}, {0, 2}, {10, 3}});
  std::size_t idx = 0;
  for (WalkStep s : {WalkStep{0, 0}, {1, 1}, {0, 1}, {-1, 0}, {0, 0}, {10, 2}, {0, 1}}) {
    EXPECT_EQ(walk(table, idx, s.t), s.row) << "t = " << s.t;
  }
}

TEST(Walk, OneRowTableAndNaNTime) {
  Table one = tableOf({{5, 1}});
  std::size_t idx = 0;
  for (double t : {-1e300, 0.0, 5.0, 1e300, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(walk(one, idx, t), 0u);
  }
  Table table = tableOf({{0, 1}, {12, 2}, {24, 3}});
  idx = 1;
  EXPECT_EQ(walk(table, idx, std::nan("")), 1u);  // compares neither way: the cursor stays
  idx = 7;  // a cursor beyond the table is brought inside it, never read outside
  EXPECT_EQ(walk(table, idx, 30), 2u);
}

TEST(Walk, AgreesWithAFreshCursorOverALongRandomSequence) {
  // Ascending times with ties at the start, in the middle and at the end.
  Table table =
      tableOf({{0, 0}, {0, 0}, {3, 0}, {3, 0}, {3, 0}, {7, 0}, {12, 0}, {12, 0}, {20, 0}, {20, 0}});
  std::mt19937 gen(20261222);
  std::uniform_real_distribution<double> step(-4.0, 4.5);
  std::uniform_int_distribution<int> pick(0, 9);
  std::size_t idx = 0;
  double t = -2;
  int compared = 0;
  for (int call = 0; call < 200000; ++call) {
    // Mostly small moves both ways; every fourth call lands exactly on a row time.
    t = call % 4 == 0 ? table.at(static_cast<std::size_t>(pick(gen)), 0)
                      : std::clamp(t + step(gen), -10.0, 30.0);
    std::size_t got = walk(table, idx, t);
    std::size_t fresh = 0;
    std::size_t expected = walk(table, fresh, t);
    if (t == table.at(0, 0)) continue;  // the tie at row 1: depends on where the cursor rests
    ASSERT_EQ(got, expected) << "call " << call << ", t = " << t;
    ASSERT_EQ(got, rowInForce(table, t)) << "call " << call << ", t = " << t;
    ++compared;
  }
  EXPECT_GT(compared, 100000);
}

class Lookups : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& c = context::ctx();
    c.HAS_LD = 0;
    c.LD_DEF = Table();
    c.HAS_TEMP = 0;
    c.TEMP_DEF = Table();
  }
};

TEST_F(Lookups, LDReturnsEveryValueOfTheRowInForce) {
  auto& c = context::ctx();
  c.LD_DEF = tableOf({{0, 1, 0.5, 7}, {12, 0, 0.25, 8}, {24, 1, 0.125, 9}});
  c.HAS_LD = 3;
  std::vector<double> val;
  surroundings::LD(-5, val);
  EXPECT_EQ(val, (std::vector<double>{1, 0.5, 7}));
  surroundings::LD(30, val);
  EXPECT_EQ(val, (std::vector<double>{1, 0.125, 9}));
  surroundings::LD(12, val);
  EXPECT_EQ(val, (std::vector<double>{0, 0.25, 8}));
  surroundings::LD(6, val);
  EXPECT_EQ(val, (std::vector<double>{1, 0.5, 7}));
}

TEST_F(Lookups, PersistentCursorsAgreeWithTheRowInForceOverRandomCalls) {
  auto& c = context::ctx();
  // Row k holds the value k, so the value tells the row; the two tables differ in length.
  c.LD_DEF = tableOf({{0, 0}, {0, 1}, {6, 2}, {12, 3}, {12, 4}, {18, 5}, {24, 6}});
  c.TEMP_DEF = tableOf({{0, 0}, {12, 1}, {24, 2}, {36, 3}});
  c.HAS_LD = 1;
  c.HAS_TEMP = 1;
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> step(-7.0, 8.0);
  std::uniform_int_distribution<int> pick(0, 6);
  std::vector<double> val;
  double t = 0;
  for (int call = 0; call < 20000; ++call) {
    t = call % 3 == 0 ? c.LD_DEF.at(static_cast<std::size_t>(pick(gen)), 0)
                      : std::clamp(t + step(gen), -10.0, 40.0);
    surroundings::LD(t, val);
    ASSERT_EQ(val.size(), 1u);
    if (t != 0) {
      ASSERT_EQ(val[0], static_cast<double>(rowInForce(c.LD_DEF, t))) << "t = " << t;
    }
    ASSERT_EQ(*surroundings::TEMP(t), static_cast<double>(rowInForce(c.TEMP_DEF, t)));
  }
}

// The inline lookup of the current context gives the value and leaves the cursor as the walk
// does, over random calls that hit tied row times, the ends, NaN, and tables of one light value
// and of two (which take the walk).
TEST_F(Lookups, InlineLookupLeavesWhatTheWalkLeaves) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Table> tables = {
      tableOf({{0, 0}, {0, 1}, {6, 2}, {12, 3}, {12, 4}, {18, 5}, {24, 6}}),
      tableOf({{5, 7}}),
      tableOf({{0, 0, 9}, {12, 1, 8}}),
  };
  for (const Table& table : tables) {
    context::SimulationContext walked;
    walked.LD_DEF = table;
    walked.HAS_LD = static_cast<double>(table.cols() - 1);
    auto& c = context::ctx();
    c.LD_DEF = table;
    c.HAS_LD = walked.HAS_LD;
    c.ldCursor = 0;
    std::mt19937 gen(9);
    std::uniform_real_distribution<double> step(-7.0, 8.0);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(table.rows()) - 1);
    std::vector<double> inlineVal, walkedVal;
    double t = 0;
    for (int call = 0; call < 5000; ++call) {
      t = call % 97 == 0  ? nan
          : call % 3 == 0 ? table.at(static_cast<std::size_t>(pick(gen)), 0)
                          : std::clamp((std::isnan(t) ? 0 : t) + step(gen), -10.0, 40.0);
      surroundings::LD(c, t, inlineVal);
      {
        const context::ContextBinding binding(walked);
        surroundings::LD(t, walkedVal);
      }
      ASSERT_EQ(inlineVal, walkedVal) << "t = " << t;
      ASSERT_EQ(c.ldCursor, walked.ldCursor) << "t = " << t;
    }
  }
}

TEST_F(Lookups, NoScheduleInUseGivesEmptyResults) {
  auto& c = context::ctx();
  for (double flag : {0.0, -1.0}) {
    c.HAS_LD = flag;
    std::vector<double> val{1, 2};
    surroundings::LD(3, val);
    EXPECT_TRUE(val.empty());
  }
  EXPECT_FALSE(surroundings::TEMP(3).has_value());
}

TEST_F(Lookups, TEMPStepsAndFailsWhenInUseWithoutRows) {
  auto& c = context::ctx();
  c.HAS_TEMP = 1;
  EXPECT_THROW(surroundings::TEMP(0), std::runtime_error);
  c.TEMP_DEF = tableOf({{0, 20}, {12, 25}});
  EXPECT_EQ(surroundings::TEMP(-1), 20);
  EXPECT_EQ(surroundings::TEMP(13), 25);
  EXPECT_EQ(surroundings::TEMP(11.5), 20);
}

}  // namespace
