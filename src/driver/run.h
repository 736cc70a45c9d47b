// The run sequence of mode "run": the file program's reading steps, the integration core that
// the library shares, and the result files.
#pragma once

#include <Eigen/Dense>
#include <functional>
#include <string>
#include <vector>

#include "driver/result_files.h"
#include "driver/run_solver.h"
#include "inputs/steps.h"

namespace driver {

/// What the integration needs besides the inputs already in the context.
struct RunInput {
  inputs::RunSettings settings;
  double tmax = 0;
  std::vector<double> states;  ///< the initial state
  inputs::Timespans timespans;
  /// When set, called with the row index (from 0), time and state of every row recorded.
  std::function<void(std::size_t row, double t, const Eigen::VectorXd& y)> onRow;
};

/// How the integration ended: the rows recorded, where it stopped early, the final state, and
/// the number form the digits= setting asks of the result files.
struct RunOutcome {
  std::size_t rows = 0;
  EarlyStop early;
  std::vector<double> finalState;
  NumberFormat format;
};

/// The file program's reading steps: reads and deletes the job's files in the working
/// directory, filling the context's inputs.
RunInput readRunInputs(const std::string& modelname, const std::string& tmaxText);

/// The core of a run on the current context, whose inputs are filled: sizes the result tables,
/// builds the method's options, integrates over the spans and cuts the tables to the rows
/// recorded. Touches no file unless the method is the periodic-orbit search, which reads its
/// seed from the working directory.
RunOutcome integrateRun(const RunInput& in);

/// The message of a run that stopped early: where, why, and how many rows it kept.
std::string earlyStopMessage(const RunOutcome& out, std::size_t spanCount);

/// Runs one job in the working directory; every failure is an exception carrying a message.
void run(const std::string& modelname, const std::string& tmax);

}  // namespace driver
