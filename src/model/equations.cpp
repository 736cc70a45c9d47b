// Placeholder until this subsystem lands.
#include "model/equations.h"
