// `vantik orbit`: the free-running or the entrained orbit of a job, with its period, Floquet
// multipliers and per-column measures, written as orbit-summary.tsv and orbit.tsv.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "analysis/report.h"
#include "app/analysis_options.h"
#include "app/commands.h"

namespace app {

void addOrbitCommand(CLI::App& app) {
  struct Args {
    std::string job, out;
    bool free = false;
    bool locked = false;
    AnalysisArgs common;
  };
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand(
      "orbit",
      "The periodic orbit of a job: entrained by its light-dark schedule (the default) or "
      "free-running under constant light (--free); its period, Floquet multipliers and the "
      "peak, trough, mean, amplitude and phase of each output column. Writes orbit-summary.tsv "
      "and orbit.tsv; the job's files are read, never changed.");
  cmd->add_option("JOB_DIR", args->job,
                  "Job folder (Settings.txt, Params.txt, States.txt, "
                  "LD.txt, <model>.ops)")
      ->required();
  cmd->add_flag("--free", args->free, "Free-running orbit under constant light");
  cmd->add_flag("--locked", args->locked,
                "Entrained: when the rhythm is locked (its state at lights-on repeats every p "
                "cycles), search the orbit over those p cycles instead of refusing");
  cmd->add_option("--out", args->out, "Folder of the output files (default: the job folder)");
  addAnalysisOptions(*cmd, args->common);
  cmd->callback([args] {
    const analysis::ClockJob job = analysis::readClockJob(args->job);
    analysis::OrbitRequest rq = orbitRequest(args->common, job);
    rq.free = args->free;
    rq.locked = args->locked;
    const analysis::OrbitAnalysis a = analysis::analyseOrbit(job, rq);
    const std::string out = args->out.empty() ? args->job : args->out;
    analysis::writeFilesAtomically(out, {{"orbit-summary.tsv", analysis::orbitSummaryTsv(a)},
                                         {"orbit.tsv", analysis::orbitTableTsv(a)}});
    std::fputs(analysis::orbitReport(a).c_str(), stdout);
    std::printf("Written: %s/orbit-summary.tsv, %s/orbit.tsv\n", out.c_str(), out.c_str());
  });
}

}  // namespace app
