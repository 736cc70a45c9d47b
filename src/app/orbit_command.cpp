// `vantik orbit`: the free-running or the entrained orbit of a job, with its period, Floquet
// multipliers and per-column measures, written as tidy tables (orbit-summary.csv, one row of the
// orbit-wide figures; orbit-columns.csv, one row per output column), orbit-summary.tsv
// (measure and value) and orbit.tsv (the orbit sampled, one named column per output).
#include <CLI/CLI.hpp>
#include <cstdio>

#include "analysis/report.h"
#include "app/analysis_options.h"
#include "app/commands.h"
#include "app/tidy_run.h"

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
      "peak, trough, mean, amplitude and phase of each output column. Writes orbit-summary.csv "
      "(one row of the orbit-wide figures), orbit-columns.csv (one row per output column), "
      "orbit-summary.tsv (measure, value) and orbit.tsv (the orbit, a named column per "
      "output); the job's files are read, never changed.");
  cmd->add_option("JOB_DIR", args->job,
                  "Job folder (Settings.txt, Params.txt, States.txt, "
                  "LD.txt, <model>.ops)")
      ->required();
  cmd->add_flag("--free", args->free, "Free-running orbit under constant light");
  cmd->add_flag("--locked", args->locked,
                "Entrained: when the rhythm is locked (its state at lights-on repeats every p "
                "cycles), search the orbit over those p cycles instead of refusing");
  cmd->add_option("--out", args->out,
                  "Folder of the output files, created when missing (default: the job folder)");
  addAnalysisOptions(*cmd, args->common);
  cmd->callback([args] {
    const std::string out = args->out.empty() ? args->job : args->out;
    // The output folder is made and checked before the job is read or any orbit searched.
    const OutputLock lock = args->out.empty() ? OutputLock(out, false) : prepareOutputFolder(out);
    const analysis::ClockJob job = analysis::readClockJob(args->job);
    const model::Names names = model::Names::forFolder(job.folder, job.model);
    analysis::OrbitRequest rq = orbitRequest(args->common, job);
    rq.free = args->free;
    rq.locked = args->locked;
    const analysis::OrbitAnalysis a = analysis::analyseOrbit(job, rq);
    analysis::writeFilesAtomically(out, {{"orbit-summary.csv", analysis::orbitSummaryCsv(a, names)},
                                         {"orbit-columns.csv", analysis::orbitColumnsCsv(a, names)},
                                         {"orbit-summary.tsv", analysis::orbitSummaryTsv(a)},
                                         {"orbit.tsv", analysis::orbitTableTsv(a, names)}});
    std::fputs(analysis::orbitReport(a, names).c_str(), stdout);
    std::printf("Written: %s/orbit-summary.csv, orbit-columns.csv, orbit-summary.tsv, orbit.tsv\n",
                out.c_str());
  });
}

}  // namespace app
