// The last-warning record, one per thread so that runs on several threads keep their own.
#include "solvers/solver_error.h"

namespace solvers {

LastWarning& lastWarning() {
  thread_local LastWarning record;
  return record;
}

void warning(const std::string& identifier, const std::string& message) {
  lastWarning() = {message, identifier};
}

void clearLastWarning() { lastWarning() = {}; }

}  // namespace solvers
