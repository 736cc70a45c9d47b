// The process-wide last-warning record.
#include "solvers/solver_error.h"

namespace solvers {

LastWarning& lastWarning() {
  static LastWarning record;
  return record;
}

void warning(const std::string& identifier, const std::string& message) {
  lastWarning() = {message, identifier};
}

void clearLastWarning() { lastWarning() = {}; }

}  // namespace solvers
