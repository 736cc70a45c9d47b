// Placeholder until this subsystem lands.
#include "surroundings/schedules.h"
