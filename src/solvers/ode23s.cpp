// Placeholder until the method lands: refuses to run with a clear message.
#include "solvers/methods.h"
#include "solvers/solver_error.h"

namespace solvers {

std::unique_ptr<Stepper> makeOde23s() {
  throw SolverError("The integration method \"ode23s\" is not available in this build.");
}

}  // namespace solvers
