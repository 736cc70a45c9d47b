// The empty bodies of mode "final" and of the envFile hook.
#include "driver/bodies.h"

namespace driver {

void final(const std::string&) {}

void DoCalculations(const std::string&) {}

}  // namespace driver
