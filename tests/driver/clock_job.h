// A run of one method over a clock job's 240 h, measured against its reference trajectory.
#pragma once

#include <string>

#include "solvers/types.h"
#include "support/clock_data.h"

namespace clock_job {

struct Outcome {
  double error;  ///< largest |y - reference| / range over samples and states
  solvers::Stats stats;
};

/// Integrates the job's 240 h with a method and measures it at the reference's sample times
/// from the method's own interpolant.
Outcome runClock(const std::string& dir, const std::string& method, double relTol, double absTol);

}  // namespace clock_job
