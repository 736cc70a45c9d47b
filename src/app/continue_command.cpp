// `vantik continue`: the free-running orbit (or, with --forced, the entrained one) continued in
// one parameter, with its multipliers and bifurcations, written as branch.csv and points.csv.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "analysis/report.h"
#include "app/analysis_options.h"
#include "app/commands.h"
#include "app/maps_plots.h"
#include "app/output_lock.h"
#include "maps/clock_branch.h"
#include "maps/forced_branch.h"
#include "maps/parameters.h"

namespace app {

// Registers the subcommand and its options on the command line; the work happens later, in the
// callback that CLI11 runs once parsing has succeeded. The callback locks the output folder, reads
// the job, turns the arguments into a forced or a free branch request, and has the maps code
// compute the branch. Both kinds of request yield the same ClockBranch, so the writing, the
// printed summary and the plot that follow are shared. The two CSV files are written before the
// summary is printed and the picture is tried.
void addContinueCommand(CLI::App& app) {
  struct Args {
    std::string job, out, param;
    double to = 0;
    int steps = 100;
    double ds = 0.1, dsMax = 2;
    bool free = true, forced = false;
    AnalysisArgs common;
  };
  // Shared ownership keeps the arguments alive after this function returns: the options hold
  // references into them, and the callback keeps its own copy of the pointer.
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand(
      "continue",
      "Pseudo-arclength continuation of the free-running orbit in one parameter, each point by "
      "collocation, with the Floquet multipliers along the branch and its folds (+1), period "
      "doublings (-1), torus points (a complex pair through the unit circle) and the Hopf end "
      "(the amplitude going to zero, located on the steady state's eigenvalues). With --forced, "
      "the orbit entrained by the schedule instead, each point by Newton shooting over one "
      "schedule period (the light's jumps kept exact), its period fixed to the schedule's. "
      "Writes branch.csv and points.csv; the job's files are read, never changed.");
  cmd->add_option("JOB_DIR", args->job,
                  "Job folder (Settings.txt, Params.txt, States.txt, LD.txt, <model>.ops)")
      ->required();
  cmd->add_option("--param", args->param,
                  "The parameter continued: P<k> (from P1), or light (the constant light level; "
                  "with --forced the schedule's light level), or with --forced T (the "
                  "schedule's period, its switches rescaled) or photoperiod (hours of light)")
      ->required();
  cmd->add_option("--to", args->to, "The value the parameter heads for")->required();
  cmd->add_option("--steps", args->steps, "Largest number of points of the branch")
      ->capture_default_str()
      ->check(CLI::Range(2, 100000));
  cmd->add_option("--ds", args->ds, "First arclength step")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cmd->add_option("--ds-max", args->dsMax, "Largest arclength step")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  // The callback branches on forced alone; this option is kept in a variable so that --forced can
  // exclude it, which makes giving both flags a parse error.
  CLI::Option* free = cmd->add_flag("--free", args->free,
                                    "The free-running orbit under constant light (the default)");
  cmd->add_flag("--forced", args->forced,
                "The orbit entrained by the job's light-dark schedule (its run must entrain 1:1), "
                "continued by Newton shooting over one schedule period")
      ->excludes(free);
  cmd->add_option("--out", args->out, "Folder of the output files (default: the job folder)");
  addAnalysisOptions(*cmd, args->common);
  cmd->callback([args] {
    const std::string out = args->out.empty() ? args->job : args->out;
    // Held by name until the callback returns, so the lock covers the CSV files and the picture
    // too; an unnamed temporary would release it at once.
    const OutputLock lock(out, !args->out.empty());  // before any work; one writer at a time
    const analysis::ClockJob job = analysis::readClockJob(args->job);
    maps::ClockBranch b;
    if (args->forced) {
      maps::ForcedBranchRequest rq;
      // Also resolves --marker against the job's output codes, so a bad marker throws before any
      // continuation starts.
      rq.orbit = orbitRequest(args->common, job);
      rq.param = maps::forcedParameterIndex(args->param);
      rq.to = args->to;
      rq.steps = args->steps;
      rq.ds = args->ds;
      rq.dsMax = args->dsMax;
      b = maps::forcedClockBranch(job, rq);
    } else {
      maps::ClockBranchRequest rq;
      rq.orbit = orbitRequest(args->common, job);
      // The word light is tested first because it is no P<k> name; the forced case leaves that
      // distinction to forcedParameterIndex.
      rq.param = args->param == "light" ? maps::kLightParameter : maps::parameterIndex(args->param);
      rq.to = args->to;
      rq.steps = args->steps;
      rq.ds = args->ds;
      rq.dsMax = args->dsMax;
      b = maps::clockBranch(job, rq);
    }
    // Both tables are built in full as arguments before the call, so an exception while formatting
    // either one leaves the output files untouched.
    analysis::writeFilesAtomically(
        out, {{"branch.csv", maps::branchCsv(b)}, {"points.csv", maps::pointsCsv(b)}});
    // The summary takes the first and last point, so the branch must hold at least one.
    const auto& pts = b.branch.points;
    std::printf("%s in %s: %zu points from %.6g (period %.6g h) to %.6g (period %.6g h); %s\n",
                b.forced ? "Entrained branch" : "Branch",
                maps::branchParameterName(b.param).c_str(), pts.size(), pts.front().p,
                pts.front().period, pts.back().p, pts.back().period, b.branch.end.c_str());
    for (const maps::Bifurcation& x : b.branch.bifurcations)
      std::printf("  %s at %s = %.10g, period %.8g h\n", maps::kindName(x.kind),
                  maps::branchParameterName(b.param).c_str(), x.p, x.period);
    std::printf("Written: %s/branch.csv, %s/points.csv\n", out.c_str(), out.c_str());
    // The picture comes last and is optional: when plotBranch returns false, its reason is printed
    // and the CSV files stay. The string declared in the condition is still in scope in the else
    // branch.
    if (std::string why; plotBranch(out, b, &why))
      std::printf("Drawn: %s/branch.png\n", out.c_str());
    else
      std::printf("No branch.png: %s\n", why.c_str());
  });
}

}  // namespace app
