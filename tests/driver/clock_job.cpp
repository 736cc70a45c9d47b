// A run of one method over a clock job, measured against its reference trajectory.
#include "clock_job.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "model/equations.h"
#include "solvers/integrate.h"

namespace clock_job {

using solvers::Vector;

// Integrates the job from 0 to 240 h and keeps the largest scaled error over the reference's
// sample times. The context is set up from the job before solve starts calling the model, and
// sampleFcn compares each sample with the reference row at next.
Outcome runClock(const std::string& dir, const std::string& method, double relTol, double absTol) {
  const clock_data::ClockJob& job = clock_data::readJob(dir);
  clock_data::setUpContext(job);
  solvers::Options o;
  o.RelTol = relTol;
  o.AbsTol = absTol;
  o.sampleTimes = job.times;
  std::size_t next = 0;
  double err = 0;
  o.sampleFcn = [&](double t, const Vector& y) {
    EXPECT_EQ(t, job.times[next]);
    err = std::max(err, ((y - job.states[next]).cwiseAbs().cwiseQuotient(job.range)).maxCoeff());
    ++next;
  };
  solvers::Rhs f = [](double t, const Vector& y, Vector& dy) { model::equations(t, y, dy); };
  auto r = solvers::solve(method, f, 0, 240, job.y0, o);
  EXPECT_TRUE(r.completed) << method << ": " << r.message;
  // A sample the solver skipped at the end would leave next short.
  EXPECT_EQ(next, job.times.size());
  return {err, r.stats};
}

}  // namespace clock_job
