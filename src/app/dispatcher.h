// The dispatcher of the command line, the argument-count guard and the two empty bodies.
#pragma once

#include <optional>
#include <stdexcept>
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

/// A failure whose report could not be written; the message gives the reason. The failure's
/// own message is on standard error already.
struct ReportLost : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Chooses the mode ("run" unless a third argument says otherwise) and runs it, turning every
/// failure of a mode's work into ReturnMsg.txt and standard error. Mode "run" first locks the
/// working directory (DirectoryBusy, of run_lock.h, when another run holds it). Throws
/// ReportLost when the report cannot be written.
void vantik_03_b(const Arg& modelname, const Arg& tmax, const Arg& mode);

/// The text that --help prints: arguments, modes, files and exit statuses.
std::string usage();

/// The program's name and version, as --version prints them.
std::string version();

}  // namespace app
