// `vantik sensitivity`: the free-running period's sensitivity to every parameter, from the
// adjoint along the orbit, written as sensitivity.csv.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>

#include "analysis/report.h"
#include "app/analysis_options.h"
#include "app/commands.h"
#include "app/output_lock.h"
#include "maps/sensitivity.h"

namespace app {

void addSensitivityCommand(CLI::App& app) {
  struct Args {
    std::string job, out;
    bool free = true;
    AnalysisArgs common;
  };
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand(
      "sensitivity",
      "The free-running period's sensitivity to every parameter, dT/dP and the relative "
      "(P/T) dT/dP, from the phase response along the orbit in one pass. Writes "
      "sensitivity.csv sorted by the relative sensitivity's magnitude; the job's files are "
      "read, never changed.");
  cmd->add_option("JOB_DIR", args->job,
                  "Job folder (Settings.txt, Params.txt, States.txt, LD.txt, <model>.ops)")
      ->required();
  cmd->add_flag("--free", args->free,
                "The free-running orbit under constant light (the default and, for now, the "
                "only orbit whose sensitivities are computed)");
  cmd->add_option("--out", args->out, "Folder of the output file (default: the job folder)");
  addAnalysisOptions(*cmd, args->common);
  cmd->callback([args] {
    const std::string out = args->out.empty() ? args->job : args->out;
    const OutputLock lock(out, !args->out.empty());  // before any work; one writer at a time
    const analysis::ClockJob job = analysis::readClockJob(args->job);
    analysis::OrbitRequest rq = orbitRequest(args->common, job);
    rq.free = true;
    const maps::SensitivityResult r = maps::periodSensitivities(job, rq);
    analysis::writeFilesAtomically(out, {{"sensitivity.csv", maps::sensitivityCsv(r)}});
    std::printf("Free-running period %.9g h at light %g; |Z.f - 1| <= %.2g\n", r.orbit.period,
                r.orbit.light, r.normError);
    std::printf("%-6s %14s %14s %12s\n", "param", "value", "dT/dP (h)", "relative");
    for (std::size_t i = 0; i < r.parameters.size() && i < 10; ++i) {
      const maps::ParameterSensitivity& p = r.parameters[i];
      std::printf("%-6s %14.6g %14.6g %12.6g\n", p.name.c_str(), p.value, p.dTdP, p.relative);
    }
    std::printf("Written: %s/sensitivity.csv\n", out.c_str());
  });
}

}  // namespace app
