// Placeholder until this subsystem lands.
#include "inputs/steps.h"
