// ode45: the Dormand-Prince 5(4) pair with its fourth-order continuous extension.
#include "solvers/explicit_rk.h"
#include "solvers/methods.h"

namespace solvers {

std::unique_ptr<Stepper> makeOde45() { return std::make_unique<ExplicitRk<DormandPrince54>>(); }

}  // namespace solvers
