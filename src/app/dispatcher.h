// The dispatcher of the command line, the argument-count guard and the two empty bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/bodies.h"

namespace app {

/// An argument that may be absent (distinct from empty text).
using Arg = std::optional<std::string>;

/// Which count the guard found too large.
enum class GuardKind { Inputs, Outputs };

/// Returns the argument-count guard's message for a function of the program ("vantik_03_b",
/// "WriteData", ...). Throws std::invalid_argument for a name that is not in the table.
std::string guardMessage(std::string_view function, GuardKind kind);

/// Returns the declared number of inputs of a function of the program.
int declaredInputs(std::string_view function);

/// Chooses the mode ("run" unless a third argument says otherwise) and runs it, turning every
/// failure of a mode's work into ReturnMsg.txt.
void vantik_03_b(const Arg& modelname, const Arg& tmax, const Arg& mode);

}  // namespace app
