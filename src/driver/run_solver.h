// The solver runner: carries the model through the time spans, applying the state
// perturbations at each span's start, with the method the solver setting names.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "inputs/steps.h"
#include "solvers/types.h"

namespace driver {

/// The options handed to the method: the integration options, or NMax of the periodic-orbit
/// search (whose boundary Jacobian is always bcjac).
struct RunOptions {
  solvers::Options ivp;
  std::string NMax;
  /// Whether each span's steps end on the jumps of the light and of the parameter
  /// perturbations inside it; off steps straight through them.
  bool breakpoints = true;
  /// Whether the implicit methods take the model's exact Jacobian instead of differences.
  bool exactJacobian = false;
};

/// The jacobian= setting: false for "differences" (the default, also when absent), true for
/// "exact". Throws naming the text of any other value.
bool exactJacobianSetting(const std::optional<std::string>& text);

/// How the runner ended when a method stopped before its span's end.
struct EarlyStop {
  bool stopped = false;
  double time = 0;       ///< where the method stopped
  std::size_t span = 0;  ///< which span (from 1)
  std::string reason;
  bool memoryFull = false;  ///< stopped because the result tables hold all the budget allows
};

/// The refusal of a run whose result tables cannot fit in the memory budget, before it
/// integrates; a scan runs such a job again alone.
struct MemoryLimitError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Integrates the spans in order and returns the number of distinct output times. When a method
/// stops early, the remaining spans are not integrated and `early` says where and why. When
/// finalState is given, it receives the state the last span ended with.
long runSolver(const std::string& ODESolver, const RunOptions& options,
               const inputs::Timespans& timespans, std::vector<double> StateValues,
               EarlyStop& early, std::vector<double>* finalState = nullptr);

}  // namespace driver
