// The reading steps of the run sequence, in the order it calls them.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inputs {

/// The run settings of Settings.txt; every field absent until a line sets it.
struct RunSettings {
  std::optional<double> maxStep;
  std::optional<double> relt;
  std::optional<double> abst;
  std::optional<double> refine;
  std::optional<std::string> ODESolver;
  std::optional<std::string> NMax;
  std::optional<std::string> breakpoints;  ///< "on" or "off": land the steps on the input jumps
  std::optional<std::string> digits;       ///< significant digits of the result files' numbers
  std::optional<std::string> jacobian;  ///< "differences" or "exact": df/dy of the implicit methods
};

/// One row per time span: start and end.
using Timespans = std::vector<std::array<double, 2>>;

/// Reads a decimal number (sign, digits, fraction, exponent) filling the whole text, white space
/// around it allowed; NaN when the text is not such a number.
double textToNumber(std::string_view text);

class LineReader;

/// Opens an input file, hands its lines to parse, and closes it. Only regular files within the
/// input limit of the memory budget are read; the failures name the file.
void readInput(const std::string& name, const std::function<void(LineReader&)>& parse);

/// Deletes an input file once read; throws naming it when it cannot be deleted.
void deleteInput(const std::string& name);

/// Clears ENVFILE, reads and deletes Settings.txt, and turns tmaxText into tmax.
RunSettings settingsStep(const std::string& tmaxText, double& tmax);

/// Reads <modelname>.ops into OPREQUIRED, Params.txt into PARAM_VALS (deleting it) and
/// States.txt (deleting it); returns the initial state.
std::vector<double> modelFilesStep(const std::string& modelname);

/// Reads LD.txt, Temp.txt and Vern.txt when present, deleting each once read.
void environmentStep();

/// Reads <modelname>.pmpt and <modelname>.stpt when present (deleting neither), refusing
/// parameter numbers outside PARAM_VALS and state numbers outside 1..numStates, and returns
/// the time spans of [0, tmax] cut at the state perturbation times.
Timespans perturbationStep(const std::string& modelname, double tmax, std::size_t numStates);

}  // namespace inputs
