// The run sequence of mode "run": inputs, allocation, integration, result files.
#pragma once

#include <string>

namespace driver {

/// Runs one job in the working directory; every failure is an exception carrying a message.
void run(const std::string& modelname, const std::string& tmax);

}  // namespace driver
