// The run sequence of mode "run": read every input, then the integration core (size the result
// tables, build the method's options, integrate over the time spans, cut the tables to the
// rows recorded), then write the result files. The library's jobs share the core.
#include "driver/run.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>

#include "context/convert.h"
#include "context/memory_budget.h"
#include "context/message.h"
#include "context/return_msg.h"
#include "context/simulation_context.h"
#include "context/stop_signal.h"
#include "driver/bodies.h"
#include "driver/result_files.h"
#include "driver/run_solver.h"
#include "driver/write_data.h"
#include "inputs/steps.h"
#include "model/equations.h"
#include "solvers/bvp4c.h"

namespace driver {

namespace {

// Rows allocated ahead per 24 hours of simulated time: those a run that writes fewer rows than
// it counts keeps as zeros.
constexpr double kPointsPerDay = 50;
// Room reserved per 24 hours of simulated time: a reserve is only address space until rows are
// written into it, so it is taken generously (the example job records about 320 rows a day),
// and a long run does not copy its tables over and over as they grow.
constexpr double kReservedPerDay = 400;
// The estimate is only a guess: reserve at most this many rows ahead and grow on demand.
constexpr std::size_t kMaxPreallocatedRows = 1 << 16;

// The rows the latest run on this thread recorded: the jobs of a scan mostly record about as
// many rows as the one before, so reserving that many saves the tables' regrowth.
thread_local std::size_t tLatestRows = 0;

// Makes the table `cols` wide with no rows and room for `rows` rows: the rows are written one
// past the last, so none is written twice (once as a zero).
void reserveTable(context::Table& t, std::size_t rows, std::size_t cols) {
  t.reset(0, cols);
  t.reserveRows(rows);
}

// Cuts a table the run wrote to `rows` rows. Where fewer were written than counted, the rows
// up to `ahead` hold zeros, as rows allocated ahead and never written would.
void fitTable(context::Table& t, std::size_t rows, std::size_t ahead) {
  t.cutTo(rows);
  t.growTo(std::min(rows, ahead));
}

using context::num;

template <class T>
const T& need(const std::optional<T>& field, const char* key) {
  if (!field) {
    throw std::runtime_error("The setting " + std::string(key) +
                             " is missing: Settings.txt has no line " + key + "=...");
  }
  return *field;
}

// Returns how many rows of valuesPerRow doubles the result tables may hold within the memory
// budget (which respects the process's limits and its control group's).
long rowsThatFit(std::size_t valuesPerRow) {
  const double rowBytes =
      static_cast<double>(std::max<std::size_t>(valuesPerRow, 1)) * sizeof(double);
  return std::max(
      2L, context::clampedCast<long>(static_cast<double>(context::tableBudget()) / rowBytes));
}

// Refuses, before any integration, a run whose smallest possible number of recorded rows
// exceeds what fits: every span takes at least one step and at least its length over MaxStep,
// and every step records Refine rows. Such a run would otherwise end in an out-of-memory kill
// or go on for days instead of with a report.
void checkRunFits(const inputs::Timespans& spans, const solvers::Options& o, long maxRows,
                  std::size_t valuesPerRow) {
  if (!(o.MaxStep > 0) || !(o.Refine >= 1) || !std::isfinite(o.Refine)) return;  // refused later
  auto refuse = [&](double rows, const std::string& why) {
    const double bytes = rows * static_cast<double>(valuesPerRow) * sizeof(double);
    throw MemoryLimitError("The run cannot fit in memory: " + why + " it records at least " +
                           num(rows) + " rows of " + std::to_string(valuesPerRow) + " values (" +
                           num(bytes / 1e9) + " GB), more than the " + std::to_string(maxRows) +
                           " rows the memory budget of this run allows. Use a larger maxStep, "
                           "a smaller refine or a shorter duration.");
  };
  if (o.Refine > static_cast<double>(maxRows)) {
    refuse(o.Refine, "with refine=" + num(o.Refine) + " every step alone");
  }
  double rows = 1;
  for (const auto& s : spans) {
    const double len = std::abs(s[1] - s[0]);
    if (!std::isfinite(len)) return;  // the method refuses a non-finite span
    rows += std::max(1.0, std::ceil(len / o.MaxStep)) * o.Refine;
  }
  if (rows > static_cast<double>(maxRows)) {
    refuse(rows, "with maxStep=" + num(o.MaxStep) + " and refine=" + num(o.Refine));
  }
}

// Runs one stage of the run sequence, turning an allocation failure into a message that says
// what was being done and, while integrating, at what model time.
template <class F>
auto stage(const std::string& doing, F&& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    // The row being recorded when the memory ran out may be incomplete: the time is that of
    // the row before it.
    std::string when;
    const auto& times = context::ctx().TIME_POINTS;
    const auto done = std::min(
        static_cast<std::size_t>(std::max(processRecorder().NextRow - 1, 0L)), times.rows());
    if (doing.rfind("integrating", 0) == 0 && done > 0) {
      when = " at model time t = " + num(times.at(done - 1, 0)) + " h, after " +
             std::to_string(done) + " recorded rows";
    }
    throw std::runtime_error("The memory ran out while " + doing + when +
                             ". Use a larger maxStep, a smaller refine, a shorter duration, or "
                             "run the job with more memory.");
  }
}

// Returns the text without the blanks around it.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The breakpoints= setting: whether the steps land on the jumps of the light and of the
// parameter perturbations ("on", the default) or step straight through them ("off").
bool breakpointsSetting(const std::optional<std::string>& text) {
  if (!text) return true;
  const std::string v = trimmed(*text);
  if (v == "on" || v == "off") return v == "on";
  throw std::runtime_error(
      "The setting breakpoints=" + *text +
      " is neither on nor off: Settings.txt must give breakpoints=on (steps "
      "end on every jump of the light and the parameters) or breakpoints=off.");
}

// The digits= setting: the significant digits of the numbers of the result files, or 0 for the
// "%f" form when it is absent.
NumberFormat digitsSetting(const std::optional<std::string>& text) {
  if (!text) return {};
  const double n = inputs::textToNumber(*text);
  if (!(n >= 1 && n <= 17 && n == std::trunc(n))) {
    throw std::runtime_error("The setting digits=" + *text +
                             " is not a whole number from 1 to 17 (the significant digits of "
                             "the numbers in the result files).");
  }
  return {static_cast<int>(n)};
}

}  // namespace

// The file program's reading steps: settings; model files; environment files; perturbation
// files and spans.
RunInput readRunInputs(const std::string& modelname, const std::string& tmaxText) {
  RunInput in;
  double& tmax = in.tmax;
  in.settings = stage("reading Settings.txt", [&] { return inputs::settingsStep(tmaxText, tmax); });
  if (!std::isfinite(tmax)) {
    throw std::runtime_error("The duration \"" + context::cut(tmaxText) +
                             "\" is not a finite number of hours.");
  }
  in.states = stage("reading the model files, Params.txt and States.txt",
                    [&] { return inputs::modelFilesStep(modelname); });
  stage("reading LD.txt, Temp.txt and Vern.txt", [] { inputs::environmentStep(); });
  in.timespans = stage("reading the perturbation files",
                       [&] { return inputs::perturbationStep(modelname, tmax, in.states.size()); });
  return in;
}

// The core, on the current context: allocation; options; integration; cutting.
RunOutcome integrateRun(const RunInput& in) {
  auto& c = context::ctx();
  const double tmax = in.tmax;
  const inputs::RunSettings& settings = in.settings;
  const std::vector<double>& State_Vals = in.states;
  const inputs::Timespans& timespans = in.timespans;
  RunOutcome out;
  EarlyStop& early = out.early;

  const std::size_t numOps = c.OPREQUIRED.size();
  c.OUTPUT.assign(numOps, 0.0);
  const double estimate = std::trunc(tmax * kPointsPerDay / 24);
  // Clamped before the conversion: a duration of 1e19 h has no row count of its own type.
  const auto numRows = context::clampedCast<std::size_t>(
      std::min(estimate, static_cast<double>(kMaxPreallocatedRows)));
  const auto hasLd = context::clampedCast<std::size_t>(c.HAS_LD > 0 ? c.HAS_LD : 0);
  const std::size_t valuesPerRow =
      numOps + 1 + hasLd + (c.HAS_TEMP > 0 ? 1 : 0) + c.PETURBED_PARAMS.size();
  // Runs side by side share the memory.
  const long maxRows = std::max(
      2L,
      context::clampedCast<long>(static_cast<double>(rowsThatFit(valuesPerRow)) * c.memoryShare));
  // The rows the estimate allocates ahead, and the room reserved (more when the thread's
  // previous run recorded more).
  const std::size_t ahead =
      std::min({numRows, kMaxPreallocatedRows, static_cast<std::size_t>(maxRows)});
  const auto reserved = context::clampedCast<std::size_t>(
      std::min(std::trunc(tmax * kReservedPerDay / 24), static_cast<double>(kMaxPreallocatedRows)));
  const std::size_t room = std::min({std::max({numRows, reserved, tLatestRows}),
                                     kMaxPreallocatedRows, static_cast<std::size_t>(maxRows)});
  stage("allocating the result tables", [&] {
    reserveTable(c.RESULTS, room, numOps);
    reserveTable(c.TIME_POINTS, room, 1);
    if (hasLd > 0) reserveTable(c.LD_CYCLE, room, hasLd);
    if (c.HAS_TEMP > 0) reserveTable(c.TEMP_CYCLE, room, 1);
    if (!c.PETURBED_PARAMS.empty()) reserveTable(c.PARAMETERS, room, c.PETURBED_PARAMS.size());
  });

  const std::string& ODESolver = need(settings.ODESolver, "solver");
  RunOptions options;
  options.breakpoints = breakpointsSetting(settings.breakpoints);
  options.exactJacobian = exactJacobianSetting(settings.jacobian);
  // The number form of the result files, refused before the integration when it is bad.
  out.format = digitsSetting(settings.digits);
  if (ODESolver == "bvp4c") {
    options.NMax = need(settings.NMax, "NMax");
    // A mesh cap that is no positive whole number is refused here, with its text, while the
    // seed files are still in place; inside the search it would only show as a fallback.
    solvers::parseNMax(options.NMax, std::max<long>(2, static_cast<long>(numOps)));
  } else {
    options.ivp.outputFcn = WriteData;
    if (in.onRow) {
      options.ivp.outputFcn = [&in](double t, const Eigen::VectorXd& y, std::string_view flag) {
        const long before = processRecorder().NextRow;
        const int stop = WriteData(t, y, flag);
        const long after = processRecorder().NextRow;
        if (after != before && after > 0) in.onRow(static_cast<std::size_t>(after - 1), t, y);
        return stop;
      };
    }
    options.ivp.Refine = need(settings.refine, "refine");
    options.ivp.MaxStep = need(settings.maxStep, "maxStep");
    options.ivp.RelTol = need(settings.relt, "relt");
    options.ivp.AbsTol = need(settings.abst, "abst");
    processRecorder().maxRows = maxRows;
    checkRunFits(timespans, options.ivp, maxRows, valuesPerRow);
  }

  const long ubound = stage("integrating with " + context::cut(ODESolver), [&] {
    return runSolver(ODESolver, options, timespans, State_Vals, early, &out.finalState);
  });

  // The recorder left P to the latest evaluation: it is brought up to it for what reads the
  // context after the run.
  model::refreshOutputs();
  const auto rows = static_cast<std::size_t>(std::max(ubound, 0L));
  fitTable(c.RESULTS, rows, ahead);
  fitTable(c.TIME_POINTS, rows, ahead);
  if (hasLd > 0) fitTable(c.LD_CYCLE, rows, ahead);
  if (c.HAS_TEMP > 0) fitTable(c.TEMP_CYCLE, rows, ahead);
  if (!c.PETURBED_PARAMS.empty()) fitTable(c.PARAMETERS, rows, ahead);
  tLatestRows = rows;
  out.rows = rows;
  return out;
}

std::string earlyStopMessage(const RunOutcome& out, std::size_t spanCount) {
  const EarlyStop& early = out.early;
  return "The run stopped early at t = " + num(early.time) + " h, in time span " +
         std::to_string(early.span) + " of " + std::to_string(spanCount) + ": " + early.reason +
         " The result files hold the " + std::to_string(out.rows) +
         " rows integrated up to that time.";
}

// Steps: the report that the run did not finish; the reading steps; the core; the result files,
// published under that report (or under an early stop's own); DoCalculations when envFile was
// set; then the report is taken away, or replaced by the periodic-orbit search's outcome.
void run(const std::string& modelname, const std::string& tmaxText) {
  auto& c = context::ctx();
  // From here on a run that ends in any way before its files are in place leaves this report.
  // A report that cannot be written (a full disk) does not stop the run: its own outcome or
  // failure is reported at the end, or said on standard error when that fails too.
  try {
    context::ReturnMsg(context::kRunNotFinished);
  } catch (const std::exception&) {
  }
  const RunInput in = readRunInputs(modelname, tmaxText);
  RunOutcome out = integrateRun(in);
  EarlyStop& early = out.early;
  const NumberFormat& format = out.format;
  const std::string& method = *in.settings.ODESolver;  // present: integrateRun needs it

  if (const int sig = context::stopSignal(); sig != 0) {
    if (early.stopped) {
      early.reason = "it received " + context::signalName(sig) + ", a request to stop.";
    } else if (method == "bvp4c") {
      throw std::runtime_error("The run received " + context::signalName(sig) +
                               ", a request to stop, during the periodic-orbit search; no "
                               "result file was written.");
    }
  }
  // The periodic-orbit search reports its outcome; it stands once every file is in place.
  std::optional<std::string> outcome = context::lastReturnMsg();
  if (outcome == context::kRunNotFinished) outcome.reset();

  stage("writing the result files", [&] {
    // All files are complete on the disk before the first takes its final name.
    ResultSet files;
    files.column("Time.txt", c.TIME_POINTS, format);
    files.matrix("Data.txt", c.RESULTS, nullptr, format);
    if (c.HAS_LD > 0) files.matrix("LD.txt", c.LD_CYCLE, nullptr, format);
    if (c.HAS_TEMP > 0) files.column("Temp.txt", c.TEMP_CYCLE, format);
    if (c.HAS_VERN > 0) files.lines("Vern.txt", c.VERN_VALS);
    if (!c.PETURBED_PARAMS.empty()) {
      files.matrix("ParamVals.txt", c.PARAMETERS, &c.PETURBED_PARAMS, format);
    }
    // While the files take their names, the report says what they are: an early stop's own
    // report, or that the run did not finish. The earlier job's results go first, those this
    // run does not write included, so that no moment shows files of two jobs side by side.
    // The report written at the start stands unless the periodic-orbit search replaced it, its
    // write failed or the run stopped early; writing it again would cost a second fsync.
    const std::string report = early.stopped ? earlyStopMessage(out, in.timespans.size())
                                             : std::string(context::kRunNotFinished);
    if (context::lastReturnMsg() != report) context::ReturnMsg(report);
    files.publishReplacing(
        {"Time.txt", "Data.txt", "LD.txt", "Temp.txt", "Vern.txt", "ParamVals.txt"});
  });

  if (early.stopped) {
    // The files hold what was integrated; the report, in place already, says the run did not
    // reach its end.
    throw std::runtime_error(earlyStopMessage(out, in.timespans.size()));
  }
  if (c.ENVFILE && !c.ENVFILE->empty()) driver::DoCalculations(modelname);
  // Every file is in place: a successful run leaves no report of its own.
  if (outcome) {
    context::ReturnMsg(*outcome);
  } else {
    context::removeReturnMsg();
  }
}

}  // namespace driver
