// The times at which the model's time-dependent inputs jump: where the right-hand side is
// discontinuous in time, and where a step of an integration method should end.
#pragma once

#include <vector>

namespace surroundings {

/// The parameters the right-hand side reads: P(1) to P(103). A perturbation of a parameter past
/// them changes nothing the equations see.
inline constexpr int kParamsRead = 103;

/// Returns, ascending and each once, the finite times between a and b (either order, both
/// included; infinite bounds take all) at which the light-dark values or the parameters the
/// right-hand side reads change: the LD_DEF row times whose values differ from the row before,
/// and the on and off times of the PARAM_PET records at which the parameter's value in force
/// (param_t) differs from the value just before. A record of a parameter past kParamsRead, one
/// that never acts (on equal to off), and one that leaves the value as it is (a factor 1, an
/// added 0, a value set to the one in force) give none. The temperature does not enter the
/// right-hand side and gives none.
std::vector<double> jumpTimes(double a, double b);

}  // namespace surroundings
