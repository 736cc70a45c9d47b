// `vantik sensitivity`: the free-running period's sensitivity to every parameter, from the
// adjoint along the orbit, or (--forced) the sensitivity of the phase of entrainment, from the
// entrained orbit's periodic response to the parameters; written as sensitivity.csv.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>

#include "analysis/report.h"
#include "app/analysis_options.h"
#include "app/commands.h"
#include "app/output_lock.h"
#include "maps/sensitivity.h"

namespace app {

// Computes one of two sensitivity tables for a job, writes it as a CSV file and prints its first
// rows. The callback locks the output folder, reads the job, builds an OrbitRequest from the
// shared analysis options, and then branches on --forced. Both branches write the file before they
// print, so the closing line names a file already written.
void addSensitivityCommand(CLI::App& app) {
  struct Args {
    std::string job, out;
    bool free = false, forced = false;
    AnalysisArgs common;
  };
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand(
      "sensitivity",
      "The free-running period's sensitivity to every parameter, dT/dP and the relative "
      "(P/T) dT/dP, from the phase response along the orbit in one pass; or, with --forced, the "
      "sensitivity of the phase of entrainment (ZT of an output's peak on the orbit the job's "
      "schedule entrains) to every parameter, dphase/dP and P dphase/dP, from the orbit's "
      "periodic response to all of them in one pass. Writes sensitivity.csv sorted by the "
      "relative sensitivity's magnitude; the job's files are read, never changed.");
  cmd->add_option("JOB_DIR", args->job,
                  "Job folder (Settings.txt, Params.txt, States.txt, LD.txt, <model>.ops)")
      ->required();
  // The pointer is kept so that --forced can exclude this flag.
  CLI::Option* free = cmd->add_flag("--free", args->free,
                                    "The free-running orbit under constant light (the default)");
  cmd->add_flag("--forced", args->forced,
                "The orbit entrained by the job's light-dark schedule (a run that is not "
                "entrained 1:1 is refused): the phase of entrainment's sensitivities")
      ->excludes(free);
  cmd->add_option("--out", args->out, "Folder of the output file (default: the job folder)");
  addAnalysisOptions(*cmd, args->common);
  // Writes into the same field as --marker, so the two exclude each other. addAnalysisOptions must
  // run first, because get_option throws when --marker is not yet defined.
  cmd->add_option("--column", args->common.marker,
                  "--forced: the output column whose peak gives the phase (the same as --marker: "
                  "its number from 1, or its output code by name)")
      ->excludes(cmd->get_option("--marker"));
  cmd->callback([args] {
    const std::string out = args->out.empty() ? args->job : args->out;
    // The lock is a named local, so it is held until the callback returns and covers the
    // computation as well as the writing. The second argument is true only when --out was given.
    const OutputLock lock(out, !args->out.empty());  // before any work; one writer at a time
    const analysis::ClockJob job = analysis::readClockJob(args->job);
    analysis::OrbitRequest rq = orbitRequest(args->common, job);
    if (args->forced) {
      const maps::PhaseSensitivityResult r = maps::phaseSensitivities(job, rq, rq.marker);
      analysis::writeFilesAtomically(out, {{"sensitivity.csv", maps::phaseSensitivityCsv(r)}});
      // r.column counts from 0, and the 1 added here matches the numbering that --column takes:
      // column 0 is printed as 1.
      std::printf("Entrained by the %.9g h schedule: output column %d peaks at ZT %.6f h\n",
                  r.orbit.period, r.column + 1, r.phase);
      std::printf("%-6s %14s %16s %14s\n", "param", "value", "dphase/dP (h)", "relative (h)");
      // The screen shows at most ten parameters, while the CSV above was made from the whole
      // result.
      for (std::size_t i = 0; i < r.parameters.size() && i < 10; ++i) {
        const maps::PhaseSensitivity& p = r.parameters[i];
        std::printf("%-6s %14.6g %16.6g %14.6g\n", p.name.c_str(), p.value, p.dPhasedP, p.relative);
      }
      std::printf("Written: %s/sensitivity.csv\n", out.c_str());
      return;
    }
    // Set whether or not --free was typed, which is what makes the free-running orbit the default.
    rq.free = true;
    const maps::SensitivityResult r = maps::periodSensitivities(job, rq);
    analysis::writeFilesAtomically(out, {{"sensitivity.csv", maps::sensitivityCsv(r)}});
    // The phase response Z is scaled so that its product with the velocity f is 1 along the orbit;
    // the printed deviation from 1 therefore shows how accurate the adjoint is.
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
