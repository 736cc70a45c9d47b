// The two functions whose bodies are empty by design.
#pragma once

#include <string>

namespace driver {

/// The body of mode "final": does nothing at all.
void final(const std::string& modelname);

/// Called at the end of a run whose settings hold envFile: does nothing at all.
void DoCalculations(const std::string& modelname);

}  // namespace driver
