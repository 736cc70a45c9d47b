// `vantik jetlag`: re-entrainment after shifts of the light-dark schedule, written as
// jetlag.csv (the phase per day, the shifts side by side) and jetlag-summary.csv.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>

#include "analysis/report.h"
#include "app/analysis_options.h"
#include "app/commands.h"
#include "app/maps_plots.h"
#include "app/output_lock.h"
#include "maps/jetlag.h"

namespace app {

// Same pattern as the other analysis commands: options fill a shared struct, and the callback
// locks the folder, reads the job, computes, writes the tables and then draws.
void addJetlagCommand(CLI::App& app) {
  struct Args {
    std::string job, out;
    // Left empty as the sign that no --shift was given; the callback then supplies the default
    // pair.
    std::vector<double> shifts;
    int column = 1;
    int days = 30;
    AnalysisArgs common;
  };
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand(
      "jetlag",
      "Jet lag: from the entrained orbit the light-dark schedule is shifted at a lights-on "
      "(+6 an advance, the next lights-on 6 h early; -6 a delay) and the phase of an output's "
      "daily peak (higher than every value within 12 h either side) is read each day against "
      "the new schedule, with the days until it stays within 1 h and 0.25 h of the entrained "
      "phase. Writes jetlag.csv and jetlag-summary.csv; the job's files are read, never "
      "changed.");
  cmd->add_option("JOB_DIR", args->job,
                  "Job folder (Settings.txt, Params.txt, States.txt, LD.txt, <model>.ops)")
      ->required();
  // Each --shift takes exactly one value and is repeated for more. Without this limit a vector
  // option would go on taking arguments, so in "--shift 6 JOB_DIR" the folder would be read as
  // another shift.
  cmd->add_option("--shift", args->shifts,
                  "Hours the schedule moves, positive an advance (repeatable; default +6 and -6)")
      ->allow_extra_args(false);
  cmd->add_option("--column", args->column, "Output column whose daily peak is read (from 1)")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cmd->add_option("--days", args->days, "Days followed after the shift")
      ->capture_default_str()
      ->check(CLI::Range(1, 120));
  cmd->add_option("--out", args->out, "Folder of the output files (default: the job folder)");
  addAnalysisOptions(*cmd, args->common);
  cmd->callback([args] {
    const std::string out = args->out.empty() ? args->job : args->out;
    // Held until the callback returns, and so also while plotJetlag writes its own data file and
    // the picture.
    const OutputLock lock(out, !args->out.empty());  // before any work; one writer at a time
    const analysis::ClockJob job = analysis::readClockJob(args->job);
    maps::JetlagRequest rq;
    rq.orbit = orbitRequest(args->common, job);
    // Typed shifts replace the default pair, they don't add to it: "--shift 3" runs 3 alone.
    rq.shifts = args->shifts.empty() ? std::vector<double>{6, -6} : args->shifts;
    // From the user's count from 1 to an index from 0; the printout below adds the 1 back.
    rq.column = args->column - 1;
    rq.days = args->days;
    const maps::JetlagResult r = maps::jetlag(job, rq);
    // Must come before plotJetlag, whose gnuplot commands read jetlag.csv from this folder.
    analysis::writeFilesAtomically(out, {{"jetlag.csv", maps::jetlagCsv(r)},
                                         {"jetlag-summary.csv", maps::jetlagSummaryCsv(r)}});
    std::printf("Entrained phase of output column %d: ZT %.4f h (schedule period %g h)\n",
                r.column + 1, r.entrainedPhase, r.period);
    for (const maps::JetlagTrace& t : r.traces) {
      // An empty optional means that the phase did not settle within the limit in the days
      // followed, so words are printed instead of a number.
      const auto days = [](const std::optional<int>& d) {
        return d ? "day " + std::to_string(*d) : std::string("no day followed");
      };
      std::printf("Shift %+g h: within 1 h from %s, within 0.25 h from %s\n", t.shift,
                  days(t.within1h).c_str(), days(t.within15min).c_str());
    }
    std::printf("Written: %s/jetlag.csv, %s/jetlag-summary.csv\n", out.c_str(), out.c_str());
    // The tables stand even when the drawing fails; the command then only reports why.
    if (std::string why; plotJetlag(out, r, &why))
      std::printf("Drawn: %s/jetlag.png (actogram data in jetlag-actogram.tsv)\n", out.c_str());
    else
      std::printf("No jetlag.png: %s\n", why.c_str());
  });
}

}  // namespace app
