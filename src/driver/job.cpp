// Jobs as values: a run on a context of its own, a job read from a folder without touching it,
// and a result written as the file program's result files.
#include "driver/job.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "context/atomic_file.h"
#include "context/message.h"
#include "driver/result_files.h"
#include "driver/run.h"
#include "inputs/pattern_reader.h"
#include "inputs/readers.h"
#include "inputs/steps.h"

namespace driver {

namespace {

namespace fs = std::filesystem;

// The error_code overload does not throw: a path whose status cannot be determined counts as
// absent. For a required input that ends in the "is missing" message, for an optional one in a job
// without it.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Hands the lines of a folder's input to parse through the file program's bounded reader
// (regular files within the input limit, read line by line) and returns what parse gives.
template <class Parse>
auto readFolderInput(const fs::path& p, Parse parse) {
  if (!present(p)) throw std::runtime_error(p.string() + " is missing.");
  // The parsed value leaves the callback through this variable, so whatever parse returns must be
  // default-constructible and assignable.
  std::invoke_result_t<Parse, inputs::LineReader&> out;
  inputs::readInput(p.string(), [&](inputs::LineReader& in) { out = parse(in); });
  return out;
}

// The folder's only .ops file's model name.
std::string onlyModel(const fs::path& dir) {
  std::string found;
  std::error_code ec;
  // If the folder cannot be opened, the iterator starts at its end and the loop body is skipped,
  // leaving the reason in ec for the check below.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // The extension is what follows the last dot of the name, so "clock.ops" gives the model
    // "clock", while a file named just ".ops" has no extension and is passed over.
    if (e.path().extension() != ".ops") continue;
    if (!found.empty()) {
      throw std::runtime_error("The job folder " + dir.string() +
                               " holds more than one .ops file (" + found + ".ops and " +
                               e.path().filename().string() + "): name the model.");
    }
    found = e.path().stem().string();
  }
  // Tested before the empty case, so that an unreadable folder is reported as such and not as one
  // lacking an .ops file.
  if (ec) {
    throw std::runtime_error("The job folder " + dir.string() + " cannot be read: " + ec.message() +
                             ".");
  }
  if (found.empty()) {
    throw std::runtime_error("The job folder " + dir.string() +
                             " holds no .ops file naming the output codes.");
  }
  return found;
}

}  // namespace

const char* statusName(Status s) {
  switch (s) {
    case Status::Ok:
      return "ok";
    case Status::EarlyStop:
      return "early-stop";
    case Status::Failed:
      break;
  }
  // Reached by Failed, and by a value outside the enumeration too.
  return "failed";
}

Result runJob(const Job& job, const std::atomic<bool>* cancel, double memoryShare) {
  Result r;
  // NaN marks that no time was recorded; it stays if the run ends with an empty TIME_POINTS.
  r.finalTime = std::numeric_limits<double>::quiet_NaN();
  context::SimulationContext c;
  // Declared after the context, so the binding is released before the context it refers to is
  // destroyed. Both stand outside the try block and outlive the error handling.
  const context::ContextBinding binding(c);
  try {
    if (!std::isfinite(job.tmax)) {
      throw std::runtime_error("The duration is not a finite number of hours.");
    }
    if (job.settings.ODESolver && *job.settings.ODESolver == "bvp4c") {
      throw std::runtime_error(
          "The solver bvp4c searches a periodic orbit seeded by an earlier run's files; a job "
          "run as a value integrates forward with one of ode45, ode23, ode113, ode23s, ode23t, "
          "ode23tb, ode15s.");
    }
    // The context has to hold the job's inputs before integrateRun starts, since RunInput carries
    // just the settings, duration, states and timespans.
    useJobInputs(c, job);
    c.cancel = cancel;
    c.memoryShare = std::clamp(memoryShare, 0.0, 1.0);

    RunInput in;
    in.settings = job.settings;
    in.tmax = job.tmax;
    in.states = job.states;
    in.timespans = inputs::cutTimespans(job.statePerturbations, job.tmax);
    if (job.keepStatesHours > 0) {
      // With tmax = 120 and keepStatesHours = 24, from is 96: rows before hour 96 are skipped and
      // the first one at or after it sets firstStateRow.
      const double from = job.tmax - job.keepStatesHours;
      in.onRow = [&r, from](std::size_t row, double t, const Eigen::VectorXd& y) {
        // The time matters until the first row is kept; from then on the row number decides, so
        // that states stays aligned with the tables.
        if (t < from && r.states.empty()) return;
        if (r.states.empty()) r.firstStateRow = row;
        if (row < r.firstStateRow) return;
        const std::size_t k = row - r.firstStateRow;
        // Indexing by row, not appending, lets a row reported again replace its earlier state.
        // With firstStateRow = 960, row 962 goes to index 2 and the vector grows to 3 entries.
        if (k >= r.states.size()) r.states.resize(k + 1);
        r.states[k].assign(y.data(), y.data() + y.size());
      };
    }
    RunOutcome out = integrateRun(in);
    if (job.keepStatesHours > 0) {
      // States reported for rows past the final count are cut off, so that states never runs
      // beyond the tables: 1000 rows with firstStateRow = 960 leave at most 40. The comparison
      // keeps the unsigned subtraction from wrapping when the run ended before that row.
      const std::size_t kept = out.rows > r.firstStateRow ? out.rows - r.firstStateRow : 0;
      if (r.states.size() > kept) r.states.resize(kept);
      r.job = std::make_shared<const Job>(job);
    }

    r.status = out.early.stopped ? Status::EarlyStop : Status::Ok;
    if (out.early.stopped) r.message = earlyStopMessage(out, in.timespans.size());
    r.memoryLimited = out.early.memoryFull;
    r.finalState = std::move(out.finalState);
    r.format = out.format;
    // Must come before the move below, which takes the table away from the context.
    if (!c.TIME_POINTS.empty()) r.finalTime = c.TIME_POINTS.at(c.TIME_POINTS.rows() - 1, 0);
    r.time = std::move(c.TIME_POINTS);
    r.data = std::move(c.RESULTS);
    r.hasLd = c.HAS_LD > 0;
    r.hasTemp = c.HAS_TEMP > 0;
    r.hasVern = c.HAS_VERN > 0;
    // The tables can be moved out because the context is local to this call and ends with it.
    if (r.hasLd) r.ld = std::move(c.LD_CYCLE);
    if (r.hasTemp) r.temp = std::move(c.TEMP_CYCLE);
    if (r.hasVern) r.vern = std::move(c.VERN_VALS);
    r.perturbedParams = c.PETURBED_PARAMS;
    // The parameter table is handed over just when some parameter was perturbed; writeResultFiles
    // tests the same list before writing ParamVals.txt.
    if (!r.perturbedParams.empty()) r.params = std::move(c.PARAMETERS);
  } catch (const std::exception& e) {
    // Starting from a fresh Result drops states, tables and flags already filled in, so a failed
    // run carries no partial data.
    r = Result{};
    r.finalTime = std::numeric_limits<double>::quiet_NaN();
    r.status = Status::Failed;
    r.message = e.what();
    // The exception's dynamic type tells a refusal by the memory budget from other failures, which
    // a caller could not do from the message text.
    r.memoryLimited = dynamic_cast<const MemoryLimitError*>(&e) != nullptr;
  }
  return r;
}

// The job is const and its values are copied, so it can be run again or shared between runs.
void useJobInputs(context::SimulationContext& c, const Job& job) {
  c.ENVFILE = job.envFile;
  c.OPREQUIRED = job.outputCodes;
  c.PARAM_VALS = job.params;
  // Carries the number of light values per row, not just a flag; 0 means no schedule. The
  // temperature and vern counterparts are plain 0 or 1.
  c.HAS_LD = job.ldValues;
  c.LD_DEF = job.ld;
  c.HAS_TEMP = job.hasTemp ? 1 : 0;
  c.TEMP_DEF = job.temp;
  c.HAS_VERN = job.hasVern ? 1 : 0;
  c.VERN_VALS = job.vern;
  c.PARAM_PET = job.paramPerturbations;
  // Derived from the perturbation list here, so the two cannot disagree; runJob later uses it to
  // decide whether to return the parameter table.
  c.PETURBED_PARAMS = inputs::perturbedParams(job.paramPerturbations);
  c.STATE_PET = job.statePerturbations;
}

Job jobFromFolder(const fs::path& dir, const std::string& model, double tmax) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    throw std::runtime_error("The job folder " + dir.string() + " is not a directory.");
  }
  Job job;
  // Called outside the try block below because the messages of onlyModel already name the folder.
  job.model = model.empty() ? onlyModel(dir) : model;
  // The name is joined to the folder path with a suffix: a slash would make it point into another
  // directory, and a zero byte would end the path early in system calls.
  if (job.model.find('/') != std::string::npos || job.model.find('\0') != std::string::npos) {
    throw std::runtime_error("The model name " + context::quoted(job.model) +
                             " is not a plain file name.");
  }
  job.tmax = tmax;
  // The parsers name the file and line; the folder is added in front.
  try {
    const inputs::Settings s = readFolderInput(
        dir / "Settings.txt", [](inputs::LineReader& in) { return inputs::parseSettings(in); });
    job.settings = s.run;
    job.envFile = s.envFile;
    const std::string ops = job.model + ".ops";
    job.outputCodes =
        readFolderInput(dir / ops, [](inputs::LineReader& in) { return inputs::parseOps(in); });
    job.params = readFolderInput(dir / "Params.txt",
                                 [](inputs::LineReader& in) { return inputs::parseNumbers(in); });
    job.states = readFolderInput(dir / "States.txt",
                                 [](inputs::LineReader& in) { return inputs::parseNumbers(in); });
    // An absent schedule is no error: the job keeps its defaults, here ldValues = 0, which
    // switches the light off as an input.
    if (present(dir / "LD.txt")) {
      inputs::LightDark ld = readFolderInput(
          dir / "LD.txt", [](inputs::LineReader& in) { return inputs::parseLightDark(in); });
      job.ld = std::move(ld.table);
      job.ldValues = ld.valueCount;
    }
    if (present(dir / "Temp.txt")) {
      job.temp = readFolderInput(
          dir / "Temp.txt", [](inputs::LineReader& in) { return inputs::parseTemperature(in); });
      job.hasTemp = true;
    }
    if (present(dir / "Vern.txt")) {
      job.vern = readFolderInput(dir / "Vern.txt",
                                 [](inputs::LineReader& in) { return inputs::parseVern(in); });
      job.hasVern = true;
    }
    const std::string pmpt = job.model + ".pmpt";
    if (present(dir / pmpt)) {
      job.paramPerturbations = readFolderInput(dir / pmpt, [&](inputs::LineReader& in) {
        // Needs the parameter count, so Params.txt must have been read first; the state
        // perturbations depend on States.txt in the same way.
        return inputs::parseParamPerturbations(in, job.params.size());
      });
    }
    const std::string stpt = job.model + ".stpt";
    if (present(dir / stpt)) {
      job.statePerturbations = readFolderInput(dir / stpt, [&](inputs::LineReader& in) {
        return inputs::parseStatePerturbations(in, job.states.size());
      });
    }
  } catch (const std::exception& e) {
    throw std::runtime_error("Job folder " + dir.string() + ": " + e.what());
  }
  return job;
}

void writeResultFiles(const Result& r, const fs::path& dir) {
  const auto at = [&](const char* name) { return (dir / name).string(); };
  // A failed result has no tables to write, so its message is the one file produced.
  if (r.status == Status::Failed) {
    context::writeFileAtomically(at("ReturnMsg.txt"), r.message);
    return;
  }
  // All files are complete on the disk before the first takes its final name.
  ResultSet files;
  files.column(at("Time.txt"), r.time, r.format);
  files.matrix(at("Data.txt"), r.data, nullptr, r.format);
  if (r.hasLd) files.matrix(at("LD.txt"), r.ld, nullptr, r.format);
  if (r.hasTemp) files.column(at("Temp.txt"), r.temp, r.format);
  if (r.hasVern) files.lines(at("Vern.txt"), r.vern);
  if (!r.perturbedParams.empty()) {
    // The perturbed parameters form the first line, above the rows of values; the other matrices
    // pass nullptr and start directly with data.
    files.matrix(at("ParamVals.txt"), r.params, &r.perturbedParams, r.format);
  }
  // Until this call the tables exist just as temporaries, so an error while writing one leaves
  // none under its final name.
  files.publish();
  // Written after the tables are in place, so a failure in publishing them leaves no new
  // early-stop message behind.
  if (r.status == Status::EarlyStop) context::writeFileAtomically(at("ReturnMsg.txt"), r.message);
}

}  // namespace driver
