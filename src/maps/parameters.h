// The clock's parameters as the maps vary them: their names, a parameter changed in the
// simulation context, and the derivative of the right-hand side with respect to one of them.
#pragma once

#include <string>

#include "analysis/periodic.h"

namespace maps {

using analysis::Vector;

/// The name of parameter k (from 0), as Params.txt numbers it: "P<k + 1>".
std::string parameterName(int k);

/// Reads a parameter's name ("P13", "p13" or "13") as its index from 0; throws naming the text
/// when it is not one of the model's parameters.
int parameterIndex(const std::string& name);

/// Sets parameter k (from 0) of the current simulation context.
void setParameter(int k, double value);

/// The current value of parameter k (from 0) in the simulation context.
double parameter(int k);

/// df/dP_k at (t, y), exact (the model's dual numbers), with the parameters and light in force.
Vector parameterDerivative(int k, double t, const Vector& y);

/// df/dP for each of the model's parameters at (t, y), exact, one column per parameter: one pass of
/// the model's dual numbers carries several parameters, far cheaper than a column at a time.
analysis::Matrix parameterDerivatives(double t, const Vector& y);

/// df/dP_k at (t, y) by central differences of the model's right-hand side, the step relative
/// to the parameter's size (absolute near zero): the check of the exact one. Leaves the
/// parameter as it found it.
Vector parameterDifference(int k, double t, const Vector& y);

}  // namespace maps
