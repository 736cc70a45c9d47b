// `vantik scan`: runs every row of a design as a job made from a template folder, on this
// machine's cores, or as a Slurm job array whose parts are merged afterwards.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "app/commands.h"
#include "scan/scan.h"
#include "scan/slurm.h"

namespace app {

namespace {

// Parsing fills one shared ScanArgs, and the subcommand's callback then either runs the scan in
// this process or hands it to the Slurm functions. toOptions and toSlurm translate the raw
// arguments into the option structs of the scan library, so both ways describe the same scan. The
// three CLI::Option pointers sit beside the values because their count tells an option that was
// given from one left at its default; addScanCommand must set them before the callback runs.
// Summaries and reports go to standard error, while an interrupted or incomplete scan leaves as a
// CommandExit with its own exit code.
struct ScanArgs {
  std::string design, job, out, model, measure, keep, scanDir;
  double tmax = 0;
  unsigned jobs = 0;
  std::size_t firstRow = 1;
  bool quiet = false;
  bool slurm = false, collect = false, wait = false, resubmit = false;
  unsigned chunks = 0, maxRunning = 0;
  std::vector<std::string> sbatchArgs;
  std::string slurmBin;
  unsigned waitTimeout = 0;
  bool removeParts = false;
  std::size_t task = 0;
  CLI::Option* taskOption = nullptr;
  CLI::Option* tmaxOption = nullptr;
  CLI::Option* jobsOption = nullptr;
};

// A count or row number: a whole number from 1 to 10^15 (so that row numbers added to it stay
// exact), refused in plain words otherwise. A hidden option's message names it (named: "--x ").
CLI::Validator wholeFromOne(const std::string& named = "") {
  // CLI11 takes an empty returned string as a pass and a non-empty one as the error message.
  return CLI::Validator(
      [named](std::string& text) -> std::string {
        // The length limit keeps std::stoull from overflowing and throwing. The first-digit test
        // refuses "0" and "007", and the digits test refuses "-1", "+5" and "1e3".
        const bool digits = !text.empty() && text.size() <= 16 &&
                            text.find_first_not_of("0123456789") == std::string::npos &&
                            text[0] != '0';
        // 10^15 itself has 16 digits, so 9999999999999999 gets past the length test and is refused
        // here.
        if (digits && std::stoull(text) <= 1000000000000000ULL) return {};
        return named + "\"" + text + "\" is not a whole number from 1 to 10^15";
      },
      "WHOLE >= 1", "whole number from 1");
}

// Used for local runs and all Slurm actions alike, and reads tmaxOption, which therefore must not
// be null.
scan::ScanOptions toOptions(const ScanArgs& a) {
  scan::ScanOptions o;
  o.design = a.design;
  o.templateDir = a.job;
  o.out = a.out;
  o.model = a.model;
  // The field is 0 both when the option is absent and after --tmax 0, so the count decides;
  // without it an absent option would be passed on as zero hours.
  if (a.tmaxOption->count() > 0) o.tmax = a.tmax;
  o.jobs = a.jobs;
  o.measures = a.measure;
  if (!a.keep.empty()) o.keepResults = a.keep;
  o.firstRow = a.firstRow;
  o.progress = !a.quiet;
  // The address is passed rather than the value, so an interrupt that arrives during the scan can
  // still be seen through it.
  o.cancel = &interruptFlag();
  return o;
}

void runLocal(const ScanArgs& a) {
  // Comes before the scan so that an interrupt can end it through the cancel flag and still reach
  // the message below.
  catchInterrupts();
  const scan::ScanSummary s = scan::runScan(toOptions(a));
  if (!s.warning.empty()) std::fprintf(stderr, "vantik: warning: %s\n", s.warning.c_str());
  // 130 is the shell's convention for a run ended by Ctrl-C (128 + 2). The rows in the file are
  // those found there plus those added now: 40 skipped and 25 written of 200 are reported as the
  // first 65 of 200.
  if (s.interrupted) {
    throw CommandExit(
        130, "interrupted: " + a.out + " holds the first " + std::to_string(s.skipped + s.written) +
                 " of " + std::to_string(s.rows) + " rows; the same command resumes after them.");
  }
  // The text built for the skipped rows is a temporary, and its c_str() stays valid because
  // temporaries live until the whole fprintf call has ended.
  if (!a.quiet) {
    std::fprintf(stderr, "vantik scan: %zu rows in %s (%zu ok, %zu early-stop, %zu failed%s)\n",
                 s.rows, a.out.c_str(), s.ok, s.earlyStop, s.failed,
                 s.skipped > 0 ? (", " + std::to_string(s.skipped) + " there before").c_str() : "");
  }
}

scan::SlurmOptions toSlurm(const ScanArgs& a) {
  scan::SlurmOptions s;
  // Without --scan-dir the folder sits beside the results: --out r.csv gives r.csv.slurm. A later
  // --collect or --resubmit-failed finds the same folder when given the same --out.
  s.scanDir = a.scanDir.empty() ? a.out + ".slurm" : a.scanDir;
  s.chunks = a.chunks;
  s.maxRunning = a.maxRunning;
  s.sbatchArgs = a.sbatchArgs;
  // In a Slurm scan --jobs means cores per array task. The untouched field holds 0, so the count
  // is needed to fall back to 1 core.
  s.cpusPerTask = a.jobsOption->count() > 0 ? a.jobs : 1;
  s.wait = a.wait;
  s.slurmBin = a.slurmBin;
  s.waitTimeout = a.waitTimeout;
  s.removeParts = a.removeParts;
  return s;
}

// Tries the actions in a fixed order: a single array task, then a submission or resubmission, then
// the merge. The first returns at once; the second goes on to the merge when --wait is given.
void runSlurm(const ScanArgs& a) {
  const scan::ScanOptions o = toOptions(a);
  const scan::SlurmOptions s = toSlurm(a);
  // Tested by count because 0 is also the field's initial value, so the number alone could not
  // tell --task 0 from no --task.
  if (a.taskOption->count() > 0) {
    catchInterrupts();
    scan::runTask(o, s, a.task);
    return;
  }
  if (a.slurm) {
    const std::string id = scan::submitScan(o, s);
    std::fprintf(stderr, "vantik scan: submitted Slurm job %s (scan folder %s)\n", id.c_str(),
                 s.scanDir.c_str());
    // With --wait control falls through to collectScan, which gets the same wait setting in s.
    if (!a.wait) return;
  } else if (a.resubmit) {
    const std::string id = scan::resubmitFailed(o, s);
    // An empty id means that nothing was submitted. This is not an error, and with --wait the
    // merge still follows.
    if (id.empty()) {
      std::fprintf(stderr, "vantik scan: no chunk is missing or failed\n");
    } else {
      std::fprintf(stderr, "vantik scan: resubmitted as Slurm job %s\n", id.c_str());
    }
    if (!a.wait) return;
  }
  // Reached by --collect, by --wait alone, and after a submission or resubmission with --wait.
  const scan::CollectReport r = scan::collectScan(o, s);
  // Exit code 3 sets an incomplete merge apart from other failures. The report travels in the
  // exception, so --quiet does not suppress it here.
  if (!r.complete) throw CommandExit(3, r.text);
  if (!a.quiet) std::fprintf(stderr, "%s", r.text.c_str());
}

}  // namespace

// The options keep references to the fields of the ScanArgs, and the callback's copy of the shared
// pointer keeps those fields alive after this function returns.
void addScanCommand(CLI::App& program) {
  auto a = std::make_shared<ScanArgs>();
  CLI::App* cmd = program.add_subcommand(
      "scan",
      "Run every row of a design (a CSV file whose columns P<k>, S<k>, tmax, Settings.txt "
      "keys, a light protocol's (protocol, T, photoperiod, light, dark, lights_on, "
      "skeleton_hours, shift_h, shift_day, work_days, rest_days) and pulses' (pulse_start, "
      "pulse_hours, pulse_light; pulse2_start, ...) change a template job) and write one CSV "
      "row per job, in design order. Running the same command again resumes.");
  cmd->add_option(
         "DESIGN", a->design,
         "The design: a CSV file, a header then one row per job (read once, whole: a FIFO or "
         "/dev/stdin works)")
      ->required()
      ->check(CLI::ExistingFile);
  cmd->add_option("--job", a->job, "The template job folder (read, never changed)")
      ->required()
      ->check(CLI::ExistingDirectory);
  cmd->add_option("--out", a->out, "The results CSV file")->required();
  a->jobsOption = cmd->add_option("--jobs,-j", a->jobs,
                                  "Worker threads (default: every core; at most 4 per core, "
                                  "at least 64); with --slurm, the cores each array task asks "
                                  "for (default 1)");
  a->tmaxOption = cmd->add_option("--tmax", a->tmax, "Simulated hours of rows that set no tmax");
  cmd->add_option("--model", a->model, "The template's model name (default: its only .ops file)");
  cmd->add_option("--measure", a->measure,
                  "Summary measures per output column, comma-separated: min, max, mean, tpeak "
                  "(time of the maximum in the last 24 h), period, phase (ZT of the last "
                  "peak), amplitude, entrained (1 or 0), period_se, period_method (1 peak to "
                  "peak, 2 cosine fit, 3 autocorrelation, 4 repetition), repeats (schedule "
                  "cycles per repetition), or all; output codes in the list "
                  "(such as 1,52) choose the columns, by default every one");
  cmd->add_option("--keep-results", a->keep, "Also write each job's result files into DIR/<row>/");
  cmd->add_flag("--quiet,-q", a->quiet, "No progress or summary on standard error");
  // An empty group name hides the option from the help text, though it is still parsed.
  cmd->add_option("--first-row", a->firstRow, "The number of the design's first row")
      ->group("")
      ->check(wholeFromOne("--first-row "));

  cmd->add_flag("--slurm", a->slurm,
                "Submit the scan as a Slurm job array of chunks instead of running it here");
  cmd->add_flag("--collect", a->collect,
                "Merge the Slurm parts into --out in design order, listing missing or failed "
                "chunks");
  cmd->add_flag("--wait", a->wait,
                "Wait for the Slurm job to end, then collect (alone: --collect --wait)");
  cmd->add_flag("--resubmit-failed", a->resubmit,
                "Submit again only the chunks whose part is missing or fails its check (a "
                "damaged part is renamed aside, never deleted)");
  cmd->add_option("--chunks", a->chunks, "Chunks (array tasks) of a Slurm scan")
      ->check(wholeFromOne("--chunks "));
  cmd->add_option("--max-running", a->maxRunning, "Most array tasks running at once")
      ->check(wholeFromOne("--max-running "));
  // A vector option would otherwise take several values after one flag and could swallow the
  // DESIGN argument that follows it. This way each --sbatch-arg takes one value.
  cmd->add_option("--sbatch-arg", a->sbatchArgs,
                  "An argument passed to sbatch as it is (repeat for several)")
      ->allow_extra_args(false);
  cmd->add_option("--scan-dir", a->scanDir,
                  "The Slurm scan folder on shared storage, made new by --slurm (default: "
                  "RESULTS.csv.slurm)");
  cmd->add_option("--slurm-bin", a->slurmBin,
                  "The folder of sbatch, squeue, sacct, scontrol and sinfo (default: the first "
                  "of /usr/bin, /usr/local/bin, /opt/slurm/bin holding sbatch; PATH is not "
                  "searched)");
  cmd->add_option("--wait-timeout", a->waitTimeout,
                  "Seconds --wait waits at most for the Slurm jobs (default: no limit)");
  cmd->add_flag("--remove-parts", a->removeParts,
                "With --collect: delete the parts once the merged output is on disk");
  a->taskOption =
      cmd->add_option("--task", a->task, "Run one array task of a Slurm scan")->group("");

  cmd->callback([a] {
    // --wait is left out of the count because it may be combined with any of the three modes or
    // stand alone.
    const int modes = (a->slurm ? 1 : 0) + (a->collect ? 1 : 0) + (a->resubmit ? 1 : 0);
    if (modes > 1) {
      throw CLI::ValidationError("--slurm, --collect and --resubmit-failed", "choose one of them");
    }
    // --wait alone has zero modes but must not start a local run; it goes to runSlurm, where it
    // skips both submissions and ends in the merge.
    if (modes == 0 && !a->wait && a->taskOption->count() == 0) {
      runLocal(*a);
    } else {
      runSlurm(*a);
    }
  });
}

}  // namespace app
