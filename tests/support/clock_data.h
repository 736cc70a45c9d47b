// The clock jobs of tests/data (clock/, clock-stiff/) as tests and benchmarks use them: the
// inputs, the reference trajectory, the context a run sets up before integrating, and a run of
// one method measured against the reference.
#pragma once

#include <string>
#include <vector>

#include "solvers/types.h"

namespace clock_data {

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
/// no temperature schedule, no perturbations and the requested output codes (none by default).
void setUpContext(const ClockJob& job, const std::vector<double>& codes = {});

/// A run of one method over a job's 240 h, measured against the reference trajectory.
struct ReferenceRun {
  double error = 0;           ///< largest |y - reference| / range over the samples and states
  std::size_t samples = 0;    ///< reference times the run reached
  bool sampledOnTime = true;  ///< every sample came at the reference time it was asked for
  solvers::Result result;
};

/// Integrates the job's 240 h with a method (the context set up as a run does) and measures
/// it at the reference's sample times from the method's own interpolant.
ReferenceRun runAgainstReference(const std::string& dir, const std::string& method, double relTol,
                                 double absTol);

}  // namespace clock_data
