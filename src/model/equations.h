// The right-hand side of the clock model.
#pragma once

#include <Eigen/Dense>

namespace model {

/// Writes the 23 derivatives at (t, y) into dydt (resized to 23) and refreshes LD_VAL,
/// TEMP_VAL, P and the requested entries of OUTPUT in the simulation context.
void equations(double t, const Eigen::VectorXd& y, Eigen::VectorXd& dydt);

}  // namespace model
