// The process-wide simulation context.
#include "entry/simulation_context.h"

namespace entry {

SimulationContext& ctx() {
  static SimulationContext instance;
  return instance;
}

}  // namespace entry
