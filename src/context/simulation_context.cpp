// The process-wide simulation context.
#include "context/simulation_context.h"

namespace context {

SimulationContext& ctx() {
  static SimulationContext instance;
  return instance;
}

}  // namespace context
