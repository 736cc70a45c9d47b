// The one record of the data of a run: the inputs read from the job's files, the values the
// right-hand side leaves at every evaluation, the result tables, and the recorder's and the
// schedule lookups' running values. Every subsystem and the call-backs the solver suite invokes
// (whose argument lists have no room for it) reach it through ctx(): the context bound to the
// calling thread by a ContextBinding, or the process's own context when none is bound. The file
// program runs one job on the process's context; the library runs each job on its own.
#pragma once

#include <atomic>
#include <limits>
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

/// The recorder's running values: the last row written (from 1), the first-init marker and the
/// most rows the result tables may hold.
struct RecorderState {
  long NextRow = 0;
  bool i = false;
  long maxRows = std::numeric_limits<long>::max();

  /// Tells whether the tables are full.
  bool full() const { return NextRow >= maxRows; }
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
  /// The state of the latest evaluation when OUTPUT has not been brought up to it yet: the
  /// right-hand side of a run leaves the outputs to the recorder, which computes them only
  /// for the rows it writes (model::refreshOutputs).
  std::vector<double> outputState;
  bool outputsPending = false;
  /// Set when the latest evaluation read PARAM_VALS in place (no parameter perturbations) and
  /// left P to model::refreshOutputs, which the recorder calls before it copies P.
  bool paramsPending = false;

  // Result tables: row k belongs to the k-th recorded time. An unallocated table stays empty.
  Table RESULTS;      ///< rows of OUTPUT
  Table TIME_POINTS;  ///< one column of times
  Table LD_CYCLE;     ///< rows of LD_VAL
  Table TEMP_CYCLE;   ///< one column of TEMP_VAL
  Table PARAMETERS;   ///< the perturbed entries of P

  // Running values of the run, kept from one call-back to the next.
  RecorderState recorder;
  std::size_t ldCursor = 0;    ///< row of LD_DEF in force at the latest lookup
  std::size_t tempCursor = 0;  ///< row of TEMP_DEF in force at the latest lookup
  /// When set and true, the recorder asks the method to stop at the next output point.
  const std::atomic<bool>* cancel = nullptr;
  /// The share of the memory budget the run's result tables may take (runs side by side
  /// share it).
  double memoryShare = 1;
};

/// Returns the context bound to the calling thread, or the process's own context.
SimulationContext& ctx();

/// Binds a context to the calling thread for the binding's lifetime; the binding it replaced
/// comes back at the end, so bindings nest.
class ContextBinding {
 public:
  explicit ContextBinding(SimulationContext& c);
  ~ContextBinding();
  ContextBinding(const ContextBinding&) = delete;
  ContextBinding& operator=(const ContextBinding&) = delete;

 private:
  SimulationContext* m_previous;
};

}  // namespace context
