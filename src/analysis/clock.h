// The clock model as the analysis integrates it: a job read from its folder without touching
// it, the simulation context set up for a light level or a schedule, the right-hand side, the
// output observables at a state, the light's effect on the derivatives, and the period of a
// light-dark schedule.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "analysis/periodic.h"

namespace analysis {

/// The inputs of a job folder that the analysis uses.
struct ClockJob {
  std::filesystem::path folder;
  std::string model;                    ///< the model's name: the folder's one .ops file
  std::vector<double> params;           ///< Params.txt
  Vector states;                        ///< States.txt
  std::vector<std::vector<double>> ld;  ///< LD.txt rows: time, then light values
  std::vector<double> codes;            ///< the .ops file's output codes
  std::string method;                   ///< Settings.txt's solver, empty when not set
};

/// Reads a job folder as the file program would, deleting and writing nothing. Throws naming
/// the file and the fault, and refuses a job with perturbations (its orbits would not be the
/// clock's own).
ClockJob readClockJob(const std::filesystem::path& folder);

/// Sets the simulation context up for the clock: parameters, the light-dark rows (time, light),
/// no temperature schedule, no perturbations, the output codes.
void useClock(const std::vector<double>& params, const std::vector<std::vector<double>>& ld,
              const std::vector<double>& codes);

/// Replaces the light-dark schedule by the constant light level L.
void useConstantLight(double light);

/// The clock's right-hand side (model::derivatives: outputsAt gives the outputs).
Rhs clockRhs();

/// The clock's exact Jacobian df/dy (model::jacobian), for Integration::jacobian.
solvers::JacobianFcn clockJacobian();

/// Where the clock's df/dy can be nonzero (model::jacobianPattern), for
/// Integration::jacobianPattern.
const std::vector<std::pair<int, int>>& clockJacobianPattern();

/// The requested outputs at (t, y): one evaluation of the model, then OUTPUT.
Vector outputsAt(double t, const Vector& y);

/// df/dL at y under the constant light `light`: the difference of the derivatives at light + 1
/// and at light (exact, the light enters linearly). Leaves the constant light in place.
Vector lightDerivative(const Vector& y, double light);

/// The period of a light-dark schedule given as step-table rows (time, light, ...): the time
/// between successive lights-on, checked to repeat with the same pattern of switches.
struct LightSchedule {
  double period = 0;
  double firstLightsOn = 0;
  double lastLightsOn = 0;  ///< the pattern is checked up to this time
};
/// Throws naming why when the schedule is not periodic (constant light, one cycle only,
/// unequal intervals, a cycle whose switches differ from the first).
LightSchedule lightSchedule(const std::vector<std::vector<double>>& ld);

}  // namespace analysis
