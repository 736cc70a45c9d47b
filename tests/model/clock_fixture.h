// Shared set-up of the clock model tests: the parameters and the reference trajectory of the
// clock job in tests/data/clock, and a simulation context reset to a one-row light-dark
// schedule, so that the persistent cursor of the schedule lookup cannot carry over.
#pragma once

#include <Eigen/Dense>
#include <vector>

#include "context/simulation_context.h"
#include "model/equations.h"

namespace clock_fixture {

/// One row of the reference trajectory: the time and states 1 to 23.
struct ReferenceRow {
  double t;
  Eigen::VectorXd y;
};

/// Returns the 103 numbers of tests/data/clock/Params.txt.
const std::vector<double>& params();

/// Returns the rows of tests/data/clock/reference-ld240.tsv (every 0.1 h from 0 to 240).
const std::vector<ReferenceRow>& reference();

/// Returns the light level of the clock job's light-dark 12:12 schedule at t.
double lightAt(double t);

/// Resets every context entry the model reads or writes: a one-row light-dark schedule with the
/// given light level, no temperature schedule, PARAM_VALS = p, no perturbations, no outputs.
void resetContext(const std::vector<double>& p, double light);

/// Requests the codes and sets OUTPUT to as many zeros, as the run driver does.
void request(const std::vector<double>& codes);

/// Returns the derivatives of one evaluation at (t, y).
Eigen::VectorXd eval(const Eigen::VectorXd& y, double t = 0.0);

}  // namespace clock_fixture
