// `vantik run`: a job folder run without changing it, into one tidy CSV of named columns and a
// run.json record of what ran.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "analysis/report.h"
#include "app/commands.h"
#include "app/tidy_run.h"

namespace fs = std::filesystem;

namespace app {

// Registers the command; its callback loads the job, applies the overrides in memory, runs it and
// writes both files. The order matters: hashes, warnings and overrides must be in the record
// before run.json is made from it.
void addRunCommand(CLI::App& app) {
  struct Args {
    std::string dir;
    // The 0 never reaches a run: --tmax is required and must be positive.
    double tmax = 0;
    std::string out = ".";
    std::string model;
    std::vector<std::string> sets;
  };
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand(
      "run",
      "Runs a job folder without changing it: writes run.csv (time, light, one named column per "
      "output code) and run.json (version, settings, the inputs' hashes, the outcome) into "
      "--out.");
  cmd->add_option("JOB_DIR", args->dir, "The job folder (only read)")->required();
  cmd->add_option("--tmax", args->tmax, "Simulated hours")->required()->check(CLI::PositiveNumber);
  cmd->add_option("--out", args->out, "Folder of run.csv and run.json (created when missing)")
      ->capture_default_str();
  cmd->add_option("--model", args->model, "The model's name (default: the folder's .ops file)");
  cmd->add_option("--set", args->sets,
                  "KEY=VALUE: a parameter (P13 or its name), an initial state (S4 or its name) "
                  "or a Settings.txt key; may be repeated");
  cmd->callback([args] {
    const fs::path out = args->out;
    const OutputLock lock = prepareOutputFolder(out);  // before any work
    driver::Job job = driver::jobFromFolder(args->dir, args->model, args->tmax);
    // Uses job.model rather than args->model, which is empty when --model is not given.
    const model::Names names = model::Names::forFolder(args->dir, job.model);
    RunRecord record;
    // Made absolute so that the record still names the folder when read from another working
    // directory.
    record.jobDir = fs::absolute(args->dir).lexically_normal().string();
    for (const std::string& s : args->sets) {
      // Splits at the first '=', so a value may itself contain one: P13=0.5 gives the key P13 and
      // the value 0.5. An empty key is refused here; an empty value is passed on to
      // overrideSetting.
      const std::size_t eq = s.find('=');
      if (eq == std::string::npos || eq == 0) {
        throw std::runtime_error("--set " + s + ": give KEY=VALUE, e.g. --set P13=0.5.");
      }
      overrideSetting(job, names, s.substr(0, eq), s.substr(eq + 1));
      // Recorded only once applied, in the order given, and a repeated key is recorded each time.
      record.overrides.emplace_back(s.substr(0, eq), s.substr(eq + 1));
    }
    record.hashes = inputHashes(args->dir, job.model);
    // Asked after the overrides, so it judges the job that will run and not the one in the folder.
    if (auto w = scheduleWarning(job)) record.warnings.push_back(*w);

    catchInterrupts();  // Ctrl-C stops the run at its next output point, keeping the rows
    const driver::Result r = driver::runJob(job, &interruptFlag());
    // Written before the status is looked at, so a failed run also leaves its rows and its record,
    // to which the error below points.
    analysis::writeFilesAtomically(out,
                                   {{"run.csv", runCsv(r, names.outputColumns(job.outputCodes))},
                                    {"run.json", runJson(job, r, record)}});
    for (const std::string& w : record.warnings)
      std::fprintf(stderr, "vantik: warning: %s\n", w.c_str());
    // Only Failed leads to exit code 4; any other status goes on to the summary line.
    if (r.status == driver::Status::Failed) {
      throw CommandExit(4,
                        "the run failed: " + r.message + " (" + (out / "run.json").string() + ")");
    }
    std::printf("%s: %zu rows to %g h%s%s; %s and %s\n", driver::statusName(r.status), r.rows(),
                r.finalTime, r.message.empty() ? "" : ": ", r.message.c_str(),
                (out / "run.csv").c_str(), (out / "run.json").c_str());
  });
}

}  // namespace app
