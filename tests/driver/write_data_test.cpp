// The recorder: rows past the allocation grow every table, only the first "init" writes, and
// other flags write nothing.
#include "driver/write_data.h"

#include <gtest/gtest.h>

#include "context/simulation_context.h"

namespace {

TEST(WriteData, RecordsTheLatestValuesGrowingEveryTable) {
  auto& c = context::ctx();
  c = context::SimulationContext{};
  c.HAS_LD = 1;
  c.HAS_TEMP = 1;
  c.PETURBED_PARAMS = {2};
  c.RESULTS.reset(1, 2);
  c.TIME_POINTS.reset(1, 1);
  c.LD_CYCLE.reset(1, 1);
  c.TEMP_CYCLE.reset(1, 1);
  c.PARAMETERS.reset(1, 1);

  driver::Recorder rec;
  auto setValues = [&](double v) {
    c.OUTPUT = {v, -v};
    c.LD_VAL = {v};
    c.TEMP_VAL = 10 * v;
    c.P = {0, 100 * v};
  };
  setValues(1);
  EXPECT_EQ(rec(5.0, "init"), 0);  // the first row is time 0 whatever the span's start
  setValues(2);
  EXPECT_EQ(rec(5.5, ""), 0);
  setValues(3);
  EXPECT_EQ(rec(6.0, "init"), 0);  // a later span's init writes nothing
  EXPECT_EQ(rec(6.0, "done"), 0);
  EXPECT_EQ(rec(6.5, ""), 0);

  ASSERT_EQ(c.TIME_POINTS.rows(), 3u);
  EXPECT_EQ(c.TIME_POINTS.data(), (std::vector<double>{0, 5.5, 6.5}));
  EXPECT_EQ(c.RESULTS.data(), (std::vector<double>{1, -1, 2, -2, 3, -3}));
  EXPECT_EQ(c.LD_CYCLE.data(), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(c.TEMP_CYCLE.data(), (std::vector<double>{10, 20, 30}));
  EXPECT_EQ(c.PARAMETERS.data(), (std::vector<double>{100, 200, 300}));
  EXPECT_EQ(rec.NextRow, 3);
}

TEST(WriteData, LeavesTablesOfUnusedInputsAlone) {
  auto& c = context::ctx();
  c = context::SimulationContext{};
  c.RESULTS.reset(0, 1);
  c.TIME_POINTS.reset(0, 1);
  c.OUTPUT = {4};
  driver::Recorder rec;
  rec(0, "init");
  rec(1, "");
  EXPECT_EQ(c.RESULTS.rows(), 2u);
  EXPECT_TRUE(c.LD_CYCLE.empty());
  EXPECT_TRUE(c.TEMP_CYCLE.empty());
  EXPECT_TRUE(c.PARAMETERS.empty());
}

}  // namespace
