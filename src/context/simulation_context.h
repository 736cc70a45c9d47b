// The one record of program-wide data of a run: the inputs read from the job's files, the
// values the right-hand side leaves at every evaluation, and the result tables. There is one
// instance per process, reached through ctx() from every subsystem and from the call-backs the
// solver suite invokes, whose argument lists have no room for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "context/table.h"

namespace context {

/// A parameter perturbation: parameter `param` (from 1) takes another value from `on` to `off`.
struct ParamPerturbation {
  int param = 0;
  double on = 0;
  double off = 0;
  double size = 0;
  char type = 0;
};

/// A state perturbation: state `state` (from 1) jumps at `time`.
struct StatePerturbation {
  int state = 0;
  double time = 0;
  double size = 0;
  char type = 0;
};

struct SimulationContext {
  // Inputs, filled once before the integration.
  std::optional<std::string> ENVFILE;  ///< empty (nullopt) until Settings.txt sets envFile
  std::vector<double> OPREQUIRED;      ///< requested output codes, in .ops order
  std::vector<double> PARAM_VALS;      ///< base parameter vector
  double HAS_LD = 0;    ///< light-dark values per LD_DEF row; schedule in use iff > 0
  Table LD_DEF;         ///< column 0 time, then HAS_LD values
  double HAS_TEMP = 0;  ///< 1 when Temp.txt was read
  Table TEMP_DEF;       ///< time, temperature
  double HAS_VERN = 0;  ///< 1 when Vern.txt was read
  std::vector<std::string> VERN_VALS;  ///< lines of Vern.txt, each with its line end as read
  std::vector<ParamPerturbation> PARAM_PET;
  std::vector<double> PETURBED_PARAMS;  ///< distinct perturbed parameter numbers, ascending
  std::vector<StatePerturbation> STATE_PET;

  // Current values, overwritten at every evaluation of the right-hand side.
  std::vector<double> OUTPUT;      ///< one value per requested output
  std::vector<double> P;           ///< parameters in force at the latest evaluation
  std::vector<double> LD_VAL;      ///< light-dark values, empty when no schedule is in use
  std::optional<double> TEMP_VAL;  ///< temperature, empty when no schedule is in use

  // Result tables: row k belongs to the k-th recorded time. An unallocated table stays empty.
  Table RESULTS;      ///< rows of OUTPUT
  Table TIME_POINTS;  ///< one column of times
  Table LD_CYCLE;     ///< rows of LD_VAL
  Table TEMP_CYCLE;   ///< one column of TEMP_VAL
  Table PARAMETERS;   ///< the perturbed entries of P
};

/// Returns the process-wide simulation context.
SimulationContext& ctx();

}  // namespace context
