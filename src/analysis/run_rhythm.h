// The rhythm of a finished run: the file program's Time.txt, Data.txt and (when present)
// LD.txt, or a `vantik run` folder's run.csv and run.json, read back without changing them,
// and every output column measured.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "analysis/rhythm.h"

namespace analysis {

struct RunRhythm {
  std::size_t rows = 0;
  std::vector<double> codes;  ///< the output codes of the folder's one .ops file, when it has one
  std::vector<std::string> names;  ///< the columns' names (run.csv's header, or the codes' names)
  std::vector<std::string> warnings;  ///< run.json's warnings (such as a run past LD.txt's end)
  LightTimes light;                   ///< from LD.txt's first light column; empty without LD.txt
  std::vector<Rhythm> columns;
  std::string returnMessage;  ///< ReturnMsg.txt's text, lines joined; empty without one
  double endTime = 0;         ///< the last recorded time
};

/// Reads and measures a result folder: Time.txt and Data.txt when there, else run.csv (its
/// `light` column as the schedule, run.json's outcome and warnings). Throws naming the file,
/// line and field of a bad value, or the file that is missing.
RunRhythm measureRun(const std::filesystem::path& dir, const RhythmOptions& options = {});

/// A line about ReturnMsg.txt when the run left one (a run that stopped early says so), one
/// line about the light, then one tab-separated row per column (a header first).
std::string rhythmTableTsv(const RunRhythm& r);

/// rhythm.csv: one row per column (column, name, code, then the table's measures); numbers in
/// the shortest form that reads back the same, NaN for a missing value, no comment line.
std::string rhythmCsv(const RunRhythm& r);

}  // namespace analysis
