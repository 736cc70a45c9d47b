// `vantik prc`: the phase response curves to light of a job's free-running orbit, from the
// adjoint (iPRC) and from simulated pulses, in prc.tsv and, when gnuplot is present, prc.png.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "analysis/report.h"
#include "app/analysis_options.h"
#include "app/commands.h"
#include "app/gnuplot.h"
#include "app/tidy_run.h"

namespace app {

namespace {

/// The absolute path of gnuplot (app/gnuplot.h), or empty.
std::string findGnuplot() { return gnuplotPath(); }

/// Draws prc.tsv of `dir` into prc.png there, through the shared launcher (app/gnuplot.h): a
/// fixed script as one argument, a clean environment, a private file renamed into place.
/// Returns false when gnuplot fails; prc.png is then as it was.
bool plotPrc(const std::string&, const std::string& dir, const std::string& title) {
  PlotRequest plot;
  plot.commands =
      "set datafile commentschars '#'; set key top left; set xlabel 'circadian time (CT)'; "
      "set ylabel 'phase shift (h, advance positive)'; set xrange [0:24]; set xtics 0,3,24; "
      "set grid; set zeroaxis; set title '" +
      title +
      "'; plot 'prc.tsv' using 1:4 skip 1 with lines lw 2 title 'iPRC (adjoint)', "
      "'' using 1:5 skip 1 with points pt 7 title 'simulated pulses'";
  return drawPlot(dir, "prc.png", plot);
}

}  // namespace

void addPrcCommand(CLI::App& app) {
  struct Args {
    std::string job, out;
    double pulseHours = 1, pulseLight = 1;
    int phases = 24, cycles = 10;
    unsigned jobs = 0;
    AnalysisArgs common;
  };
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand(
      "prc",
      "Phase response curves to light of a job's free-running orbit: the infinitesimal PRC "
      "from the adjoint, and the shifts of simulated light pulses at evenly spaced phases (CT 0 "
      "at the peak of output column 1 or --marker; advances positive). Writes prc.tsv, and prc.png "
      "when "
      "gnuplot is installed; the job's files are read, never changed.");
  cmd->add_option("JOB_DIR", args->job, "Job folder")->required();
  cmd->add_option("--pulse-hours", args->pulseHours, "Length of a pulse (h)")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cmd->add_option("--pulse-light", args->pulseLight, "Light level during a pulse")
      ->capture_default_str();
  cmd->add_option("--phases", args->phases, "Pulse phases over one cycle")
      ->capture_default_str()
      ->check(CLI::Range(2, 100000));
  cmd->add_option("--cycles", args->cycles, "Cycles after a pulse before its shift is read")
      ->capture_default_str()
      ->check(CLI::Range(1, 10000));
  cmd->add_option("--jobs", args->jobs, "Worker threads (default: every core)");
  cmd->add_option("--out", args->out,
                  "Folder of the output files, created when missing (default: the job folder)");
  addAnalysisOptions(*cmd, args->common);
  cmd->footer(gnuplotHelp());
  cmd->callback([args] {
    const std::string out = args->out.empty() ? args->job : args->out;
    // The output folder is made and checked before the job is read or any pulse simulated.
    const OutputLock lock = args->out.empty() ? OutputLock(out, false) : prepareOutputFolder(out);
    const analysis::ClockJob job = analysis::readClockJob(args->job);
    const model::Names names = model::Names::forFolder(job.folder, job.model);
    analysis::PrcRequest rq;
    rq.orbit = orbitRequest(args->common, job);
    rq.pulseHours = args->pulseHours;
    rq.pulseLight = args->pulseLight;
    rq.phases = args->phases;
    rq.cycles = args->cycles;
    rq.threads = args->jobs;
    const analysis::PrcResult r = analysis::phaseResponseCurves(job, rq);
    analysis::writeFilesAtomically(out, {{"prc.tsv", analysis::prcTableTsv(r)}});
    std::fputs(analysis::prcReport(r, names).c_str(), stdout);
    std::printf("Written: %s/prc.tsv\n", out.c_str());
    const std::string gnuplot = findGnuplot();
    char title[160];
    std::snprintf(title, sizeof title, "light pulses of %g h at light %g, period %.3f h",
                  rq.pulseHours, rq.pulseLight, r.orbit.period);
    if (gnuplot.empty())
      std::printf("(Install gnuplot to get the plot prc.png.)\n");
    else if (plotPrc(gnuplot, out, title))
      std::printf("Plot: %s/prc.png\n", out.c_str());
    else
      std::fprintf(stderr, "vantik prc: gnuplot could not draw prc.png (prc.tsv is written).\n");
  });
}

}  // namespace app
