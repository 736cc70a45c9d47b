// The clock jobs of tests/data (clock/, clock-stiff/) as the tests of whole integrations use
// them: the inputs, the reference trajectory, the context a run sets up, and a run of one method
// measured against the reference.
#pragma once

#include <string>
#include <vector>

#include "solvers/types.h"

namespace clock_job {

struct ClockJob {
  std::vector<double> params;
  std::vector<std::vector<double>> ld;  ///< rows of LD.txt: time, light
  solvers::Vector y0;
  std::vector<double> times;            ///< the reference's sample times
  std::vector<solvers::Vector> states;  ///< the reference's states at those times
  solvers::Vector range;  ///< largest minus smallest value of each state (its size where constant)
};

/// Returns the rows of numbers of a file of tests/data, skipping lines that start with '#'.
std::vector<std::vector<double>> readRows(const std::string& name);

/// Returns the job of a folder of tests/data ("clock", "clock-stiff"), read once.
const ClockJob& readJob(const std::string& dir);

/// Sets the context up as a run does before integrating: parameters, the light-dark schedule,
/// no temperature schedule, no perturbations and no requested outputs.
void setUpContext(const ClockJob& job);

struct Outcome {
  double error;  ///< largest |y - reference| / range over samples and states
  solvers::Stats stats;
};

/// Integrates the job's 240 h with a method and measures it at the reference's sample times
/// from the method's own interpolant.
Outcome runClock(const std::string& dir, const std::string& method, double relTol, double absTol);

}  // namespace clock_job
