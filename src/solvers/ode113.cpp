// ode113: variable-order Adams-Bashforth-Moulton (the stepper is in adams.cpp).
#include "solvers/adams.h"
#include "solvers/methods.h"

namespace solvers {

std::unique_ptr<Stepper> makeOde113() { return std::make_unique<AdamsStepper>(); }

}  // namespace solvers
