// Where the clock model's Jacobian df/dy can be nonzero: the states each derivative reads.
#pragma once

#include <utility>
#include <vector>

namespace model {

/// The entries (row, column, both from 0) of df/dy that the equations make nonzero for some
/// state and parameters; every other entry is zero whatever the state, the parameters and the
/// light. Row by row, columns ascending.
const std::vector<std::pair<int, int>>& jacobianPattern();

}  // namespace model
