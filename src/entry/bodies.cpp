// The empty bodies of mode "final" and of the envFile hook.
#include "entry/bodies.h"

namespace entry {

void final(const std::string&) {}

void DoCalculations(const std::string&) {}

}  // namespace entry
