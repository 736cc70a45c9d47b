// `vantik rhythm`: the rhythm of each output column of a finished run, read from its result
// files (never changed), as a table on standard output.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "analysis/run_rhythm.h"
#include "app/commands.h"

namespace app {

void addRhythmCommand(CLI::App& app) {
  struct Args {
    std::string dir;
    analysis::RhythmOptions options;
  };
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand(
      "rhythm",
      "The rhythm of a finished run, from its Time.txt, Data.txt and LD.txt: per output column "
      "the period by three estimators, each with its standard error (peak to peak, peaks "
      "located between the recorded points; a least-squares cosine with harmonics, period "
      "free; the autocorrelation), the one trusted and why; its spread over the last cycles, "
      "the mean, the amplitude, the damping, the peak's ZT and whether it is entrained to the "
      "light schedule (judged on each of the last cycles after the schedule's last irregular "
      "event, such as a pulse), or locked to it and repeating every k cycles; or plainly that "
      "it does not oscillate. A run that stopped early (ReturnMsg.txt) says so first.");
  cmd->add_option("RESULT_DIR", args->dir, "Folder of a finished run")->required();
  cmd->add_option("--last-cycles", args->options.lastCycles,
                  "Cycles the period, spread, mean and entrainment are taken over")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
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
    const analysis::RunRhythm r = analysis::measureRun(args->dir, args->options);
    std::fputs(analysis::rhythmTableTsv(r).c_str(), stdout);
  });
}

}  // namespace app
