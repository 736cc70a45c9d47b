// Runs with jacobian=exact: the implicit methods on the stiff clock job with the model's exact
// Jacobian record the same trajectory as with differences (to well within the tolerance), and
// a value of the setting that is neither exact nor differences fails the run naming it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "driver/job.h"
#include "support/test_support.h"

namespace {

class ExactJacobianRun : public ::testing::TestWithParam<const char*> {};

TEST_P(ExactJacobianRun, RecordsTheTrajectoryOfTheDifferenceJacobian) {
  driver::Job job = driver::jobFromFolder(test_support::dataFile("clock-stiff"), "", 48);
  job.settings.ODESolver = GetParam();
  job.settings.relt = 1e-8;
  job.settings.abst = 1e-10;
  const driver::Result byDifferences = driver::runJob(job);
  job.settings.jacobian = "exact";
  const driver::Result exact = driver::runJob(job);
  ASSERT_EQ(byDifferences.status, driver::Status::Ok) << byDifferences.message;
  ASSERT_EQ(exact.status, driver::Status::Ok) << exact.message;
  ASSERT_EQ(exact.finalState.size(), byDifferences.finalState.size());
  // Another Jacobian gives other Newton iterates, so the setting shows in the last bits.
  EXPECT_NE(exact.finalState, byDifferences.finalState);
  for (std::size_t k = 0; k < exact.finalState.size(); ++k) {
    EXPECT_NEAR(exact.finalState[k], byDifferences.finalState[k],
                1e-5 * std::abs(byDifferences.finalState[k]) + 1e-9)
        << "state " << k + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(ImplicitMethods, ExactJacobianRun,
                         ::testing::Values("ode15s", "ode23t", "ode23tb"));

TEST(ExactJacobianRun, RefusesAnUnknownValue) {
  driver::Job job = driver::jobFromFolder(test_support::dataFile("clock"), "", 1);
  job.settings.jacobian = "analytic";
  const driver::Result r = driver::runJob(job);
  EXPECT_EQ(r.status, driver::Status::Failed);
  EXPECT_THAT(r.message, ::testing::HasSubstr("jacobian=analytic"));
}

}  // namespace
