// `vantik rhythm`: the rhythm of each output column of a finished run, read from its result
// files (never changed), as a table on standard output and, with --out, as rhythm.csv.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>

#include "analysis/report.h"
#include "analysis/run_rhythm.h"
#include "app/commands.h"
#include "app/tidy_run.h"

namespace app {

// Registers the command; the work happens in the callback, which measures the run once and gives
// that one result to the warnings, the printed table and the CSV, so they cannot disagree.
void addRhythmCommand(CLI::App& app) {
  struct Args {
    std::string dir, out;
    analysis::RhythmOptions options;
  };
  // Shared with the callback, which runs after this function has returned.
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand(
      "rhythm",
      "The rhythm of a finished run, from its Time.txt, Data.txt and LD.txt (or a `vantik run` "
      "folder's run.csv and run.json): per output column "
      "the period by three estimators, each with its standard error (peak to peak, peaks "
      "located between the recorded points; a least-squares cosine with harmonics, period "
      "free; the autocorrelation), the one trusted and why; its spread over the last cycles, "
      "the mean, the amplitude, the damping, the peak's ZT and whether it is entrained to the "
      "light schedule (judged on each of the last cycles after the schedule's last irregular "
      "event, such as a pulse), or locked to it and repeating every k cycles; or plainly that "
      "it does not oscillate. A run that stopped early (ReturnMsg.txt) says so first, and a run "
      "that went past its LD.txt's last row (run.json) is warned about. With --out, the table "
      "is also written as rhythm.csv (one row per column, NaN for a missing value).");
  cmd->add_option("RESULT_DIR", args->dir,
                  "Folder of a finished run (the file program's or `vantik run`'s)")
      ->required();
  cmd->add_option("--out", args->out,
                  "Folder to write rhythm.csv into, created when missing (the result folder "
                  "itself is never changed unless named here)");
  // The numeric options write straight into the RhythmOptions passed to measureRun, so the
  // defaults shown in the help are that struct's own initial values.
  cmd->add_option("--last-cycles", args->options.lastCycles,
                  "Cycles the period, spread, mean and entrainment are taken over")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  // Must be above zero. With a schedule of 24 h, a period of 24.3 h is within a tolerance of 0.5
  // but not of 0.2.
  cmd->add_option("--tolerance", args->options.entrainTolerance,
                  "Hours each of the last periods may differ from the schedule's and still count "
                  "as entrained")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cmd->add_option("--harmonics", args->options.harmonics,
                  "Harmonics of the cosine fits (period estimate, per-cycle peaks)")
      ->capture_default_str()
      ->check(CLI::Range(1, 12));
  cmd->callback([args] {
    // The output folder is made and checked before the run is read.
    std::optional<OutputLock> lock;
    // Without --out the optional stays empty, so no folder is created or locked. Otherwise the
    // lock lives to the end of the callback, past the write of rhythm.csv, and is also released
    // when an exception leaves it.
    if (!args->out.empty()) lock.emplace(prepareOutputFolder(args->out));
    const analysis::RunRhythm r = analysis::measureRun(args->dir, args->options);
    // Warnings and the closing "Written" line go to standard error, which leaves only the table on
    // standard output for a pipe or a redirect.
    for (const std::string& w : r.warnings)
      std::fprintf(stderr, "vantik rhythm: warning: %s\n", w.c_str());
    std::fputs(analysis::rhythmTableTsv(r).c_str(), stdout);
    // The file comes after the table, so a failed write does not cost the user the result.
    if (!args->out.empty()) {
      analysis::writeFilesAtomically(args->out, {{"rhythm.csv", analysis::rhythmCsv(r)}});
      std::fprintf(stderr, "Written: %s/rhythm.csv\n", args->out.c_str());
    }
  });
}

}  // namespace app
