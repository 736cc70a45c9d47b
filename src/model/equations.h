// The right-hand side of the clock model.
#pragma once

#include <Eigen/Dense>
#include <vector>

namespace model {

/// Writes the 23 derivatives at (t, y) into dydt (resized to 23) and refreshes LD_VAL,
/// TEMP_VAL, P and the requested entries of OUTPUT in the simulation context.
void equations(double t, const Eigen::VectorXd& y, Eigen::VectorXd& dydt);

/// Does what equations does, but leaves OUTPUT to refreshOutputs: it keeps the state and marks
/// the outputs pending. The latest evaluation's outputs come out the same, computed only when
/// read. Without parameter perturbations it also reads PARAM_VALS in place and leaves P to
/// refreshOutputs.
void derivatives(double t, const Eigen::VectorXd& y, Eigen::VectorXd& dydt);

/// Writes the exact Jacobian df/dy at (t, y) into J (23 by 23), by dual numbers through the
/// same formulas, with the light and parameters in force at t. Leaves what an evaluation
/// leaves in the context (LD_VAL, TEMP_VAL, P, OUTPUT, the pending outputs) as it was.
void jacobian(double t, const Eigen::VectorXd& y, Eigen::MatrixXd& J);

/// Writes the exact derivatives of f at (t, y) with respect to the parameters in force that
/// params numbers (from 1) into Jp, one column per entry (23 by params.size()). Leaves the
/// context like jacobian. Throws naming a number outside the parameter vector.
void parameterJacobian(double t, const Eigen::VectorXd& y, const std::vector<int>& params,
                       Eigen::MatrixXd& Jp);

/// Brings P and OUTPUT up to the latest evaluation of derivatives (state, parameters and light
/// of that evaluation), when they are not already.
void refreshOutputs();

/// Brings OUTPUT alone up to the latest evaluation of derivatives, leaving P pending where that
/// evaluation left it so: what the recorder needs of each row when it records no parameters.
void refreshRecordedOutputs();

}  // namespace model
