// Factories of the seven initial-value methods, one per method file.
#pragma once

#include <memory>

#include "solvers/stepper.h"

namespace solvers {

std::unique_ptr<Stepper> makeOde45();
std::unique_ptr<Stepper> makeOde23();
std::unique_ptr<Stepper> makeOde113();
std::unique_ptr<Stepper> makeOde23s();
std::unique_ptr<Stepper> makeOde23t();
std::unique_ptr<Stepper> makeOde23tb();
std::unique_ptr<Stepper> makeOde15s();

}  // namespace solvers
