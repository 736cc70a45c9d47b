// The solver runner: the count of distinct output times over several spans, the state carried
// and perturbed between spans, and a recorder that fills up ending the run as an early stop.
#include "driver/run_solver.h"

#include <gtest/gtest.h>

#include "context/simulation_context.h"
#include "driver/write_data.h"
#include "support/clock_data.h"

namespace {

// The clock job ready to record state 1 and the light level, with the process's recorder fresh.
driver::RunOptions prepare() {
  clock_data::setUpContext(clock_data::readJob("clock"), {1});
  auto& c = context::ctx();
  c.RESULTS.reset(0, 1);
  c.TIME_POINTS.reset(0, 1);
  c.LD_CYCLE.reset(0, 1);
  driver::processRecorder() = driver::Recorder{};
  driver::RunOptions o;
  o.ivp.RelTol = 1e-6;
  o.ivp.AbsTol = 1e-8;
  o.ivp.MaxStep = 0.5;
  o.ivp.outputFcn = driver::WriteData;
  return o;
}

std::vector<double> initialState() {
  const auto& y0 = clock_data::readJob("clock").y0;
  return {y0.data(), y0.data() + y0.size()};
}

TEST(RunSolver, CountsEachSpanBoundaryOnceAndAppliesTheJumps) {
  auto o = prepare();
  auto& c = context::ctx();
  c.STATE_PET = {{1, 6, 0.5, 'f'}};  // state 1 halves at the start of the second span
  driver::EarlyStop early;
  const long val = driver::runSolver("ode45", o, {{0, 6}, {6, 12}}, initialState(), early);
  EXPECT_FALSE(early.stopped);
  EXPECT_EQ(val, driver::processRecorder().NextRow);
  ASSERT_EQ(c.TIME_POINTS.rows(), static_cast<std::size_t>(val));
  // The row at 6 h ends the first span; the next row starts from the halved state.
  std::size_t k = 0;
  while (c.TIME_POINTS.at(k, 0) < 6) ++k;
  ASSERT_EQ(c.TIME_POINTS.at(k, 0), 6.0);
  EXPECT_NEAR(c.RESULTS.at(k + 1, 0), 0.5 * c.RESULTS.at(k, 0), 0.05 * c.RESULTS.at(k, 0));
}

TEST(RunSolver, FullResultTablesEndTheRunAsAnEarlyStop) {
  auto o = prepare();
  driver::processRecorder().maxRows = 10;
  driver::EarlyStop early;
  const long val = driver::runSolver("ode45", o, {{0, 24}, {24, 48}}, initialState(), early);
  EXPECT_TRUE(early.stopped);
  EXPECT_EQ(early.span, 1u);
  EXPECT_EQ(val, 10);
  EXPECT_EQ(context::ctx().TIME_POINTS.rows(), 10u);
  EXPECT_NE(early.reason.find("10 rows"), std::string::npos) << early.reason;
  EXPECT_EQ(early.time, context::ctx().TIME_POINTS.at(9, 0));
}

TEST(RunSolver, AKeywordThatNamesNoMethodIsAnError) {
  auto o = prepare();
  driver::EarlyStop early;
  EXPECT_THROW(driver::runSolver("Ode45", o, {{0, 1}}, initialState(), early), std::runtime_error);
  EXPECT_EQ(driver::runSolver("ode45", o, {}, initialState(), early), 0);
}

}  // namespace
