// The right-hand side of the clock model.
#pragma once

#include <Eigen/Dense>

namespace model {

/// Writes the 23 derivatives at (t, y) into dydt (resized to 23) and refreshes LD_VAL,
/// TEMP_VAL, P and the requested entries of OUTPUT in the simulation context.
void equations(double t, const Eigen::VectorXd& y, Eigen::VectorXd& dydt);

/// Does what equations does, but leaves OUTPUT to refreshOutputs: it keeps the state and marks
/// the outputs pending. The latest evaluation's outputs come out the same, computed only when
/// read.
void derivatives(double t, const Eigen::VectorXd& y, Eigen::VectorXd& dydt);

/// Brings OUTPUT up to the latest evaluation of derivatives (state, parameters and light of
/// that evaluation), when it is not already.
void refreshOutputs();

}  // namespace model
