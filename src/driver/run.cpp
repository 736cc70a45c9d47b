// The run sequence.
#include "driver/run.h"

#include <stdexcept>

namespace driver {

void run(const std::string&, const std::string&) {
  throw std::runtime_error("The forward run is not available in this build yet.");
}

}  // namespace driver
