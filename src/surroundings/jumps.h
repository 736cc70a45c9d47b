// The times at which the model's time-dependent inputs jump: where the right-hand side is
// discontinuous in time, and where a step of an integration method should end.
#pragma once

#include <vector>

namespace surroundings {

/// Returns, ascending and each once, the finite times between a and b (either order, both
/// included; infinite bounds take all) at which the light-dark values or the parameter vector
/// change: the LD_DEF row times whose values differ from the row before, and the on and off
/// times of the PARAM_PET records (an off time only for a record that is switched off; neither
/// time for a record that never acts). The temperature does not enter the right-hand side and
/// gives none.
std::vector<double> jumpTimes(double a, double b);

}  // namespace surroundings
