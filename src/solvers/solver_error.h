// Failures and warnings of the solver suite. Errors are exceptions; a warning fills the
// calling thread's last-warning record (message and identifier) and the method goes on or returns.
#pragma once

#include <stdexcept>
#include <string>

namespace solvers {

class SolverError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LastWarning {
  std::string message;
  std::string identifier;
};

/// Returns the calling thread's record of its most recent warning.
LastWarning& lastWarning();

/// Records a warning as the most recent one.
void warning(const std::string& identifier, const std::string& message);

/// Clears the last-warning record.
void clearLastWarning();

}  // namespace solvers
