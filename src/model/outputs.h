// The output observables of the clock model: the values that output codes 1 to 67 name (state
// values and the rates of productions, removals, conversions, exchanges and associations),
// computed from the state, parameters and light level of one evaluation.
#pragma once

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

/// Writes, for every entry of codes that is a recognised code, its value at e into the same
/// entry of out (grown with zeros when shorter than codes); other entries keep their value.
void computeOutputs(const std::vector<double>& codes, const Evaluation& e,
                    std::vector<double>& out);

}  // namespace model
