// The output observables of the clock model: the values that output codes 1 to 67 name (state
// values and the rates of productions, removals, conversions, exchanges and associations),
// computed from the state, parameters and light level of one evaluation.
#pragma once

#include <cstdint>
#include <vector>

#include "model/layout.h"
#include "model/terms.h"

namespace model {

/// The inputs of one evaluation: the state, the parameters in force, and the light level and
/// Hill fractions that the derivatives were computed with.
struct Evaluation {
  OneBased y;
  OneBased P;
  Regulation r;
};

/// Returns the code as an int when c equals one of the codes 1 to 67, else 0.
int recognisedCode(double c);

/// Returns the value of output code `code` (1 to 67) at the evaluation e.
double observable(int code, const Evaluation& e);

/// The recognised entries of a list of output codes, resolved once: for each, its place in
/// the list and what it reads (a state, or the formula of a rate).
struct OutputPlan {
  struct Entry {
    std::uint32_t index;  ///< place in the list of codes
    int what;             ///< the first state (1 to 23) of a run of states, or a rate's code
    int count = 1;        ///< states what, what + 1, ... at places index, index + 1, ...
  };
  /// The codes of state values, as runs of consecutive states at consecutive places (the
  /// states in state order are one run).
  std::vector<Entry> states;
  std::vector<Entry> rates;  ///< the codes of rates, in list order
  /// Whether a requested code reads the Hill fractions (the regulated productions).
  bool needsRegulation = false;
};

/// Returns the plan of the list; valid until the next call on the same thread.
const OutputPlan& outputPlan(const std::vector<double>& codes);

/// Writes the outputs of the plan at e into out (grown with zeros to `size` when shorter);
/// entries that name no code keep their value. The Hill fractions of e are read only when the
/// plan needs them.
void computeOutputs(const OutputPlan& plan, std::size_t size, const Evaluation& e,
                    std::vector<double>& out);

/// Writes, for every entry of codes that is a recognised code, its value at e into the same
/// entry of out (grown with zeros when shorter than codes); other entries keep their value.
void computeOutputs(const std::vector<double>& codes, const Evaluation& e,
                    std::vector<double>& out);

}  // namespace model
