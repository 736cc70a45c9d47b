// Parameter perturbations over intervals of time and state perturbations at instants.
#pragma once

#include <vector>

namespace surroundings {

/// Writes the parameter vector in force at t into P: PARAM_VALS with every active record of
/// PARAM_PET applied in file order. Reuses P's storage.
void param_t(double t, std::vector<double>& P);

/// Returns yt with every record of STATE_PET whose time equals t applied in file order, each
/// followed by the bound at 0 of its variable.
std::vector<double> state_t(const std::vector<double>& yt, double t);

}  // namespace surroundings
