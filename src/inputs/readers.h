// The pure parsers of the input files: each takes a file's lines and returns what the run
// sequence stores, failing with a message that names the file and the place. The file steps
// of steps.h open, read, close and delete around them; the overloads taking a text read it
// from memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/simulation_context.h"
#include "context/table.h"
#include "inputs/pattern_reader.h"
#include "inputs/steps.h"

namespace inputs {

/// What Settings.txt sets: the run settings and the envFile text.
struct Settings {
  RunSettings run;
  std::optional<std::string> envFile;
};
Settings parseSettings(LineReader& in);
Settings parseSettings(std::string_view text);

/// The output codes of a .ops file (named `file` in messages), each a whole number.
std::vector<double> parseOps(LineReader& in);
std::vector<double> parseOps(std::string_view text, std::string_view file);

/// The numbers of Params.txt or States.txt, up to the first word that is not a number; a
/// number with trailing characters is refused.
std::vector<double> parseNumbers(LineReader& in);
std::vector<double> parseNumbers(std::string_view text, std::string_view file = "Params.txt");

/// LD.txt: one row per line that starts with a number, and the count of light-dark values
/// per row (columns less 1; -1 when no line holds a number).
struct LightDark {
  context::Table table;
  double valueCount = -1;
};
LightDark parseLightDark(LineReader& in);
LightDark parseLightDark(std::string_view text);

/// Temp.txt: pairs of time and temperature.
context::Table parseTemperature(LineReader& in);
context::Table parseTemperature(std::string_view text);

/// Vern.txt: its lines, each with its line end.
std::vector<std::string> parseVern(LineReader& in);
std::vector<std::string> parseVern(std::string_view text);

/// A .pmpt file, refusing parameter numbers outside 1..numParams.
std::vector<context::ParamPerturbation> parseParamPerturbations(LineReader& in,
                                                                std::size_t numParams);
std::vector<context::ParamPerturbation> parseParamPerturbations(std::string_view text,
                                                                std::string_view file,
                                                                std::size_t numParams);

/// The distinct parameter numbers of the records, ascending.
std::vector<double> perturbedParams(const std::vector<context::ParamPerturbation>& records);

/// A .stpt file, refusing state numbers outside 1..numStates.
std::vector<context::StatePerturbation> parseStatePerturbations(LineReader& in,
                                                                std::size_t numStates);
std::vector<context::StatePerturbation> parseStatePerturbations(std::string_view text,
                                                                std::string_view file,
                                                                std::size_t numStates);

/// The spans of [0, tmax] cut at the record times, in file order.
Timespans cutTimespans(const std::vector<context::StatePerturbation>& records, double tmax);

}  // namespace inputs
