// ode23: the Bogacki-Shampine 3(2) pair with cubic Hermite interpolation.
#include "solvers/explicit_rk.h"
#include "solvers/methods.h"

namespace solvers {

std::unique_ptr<Stepper> makeOde23() { return std::make_unique<ExplicitRk<BogackiShampine32>>(); }

}  // namespace solvers
