// The run sequence of mode "run": read every input, then the integration core (size the result
// tables, build the method's options, integrate over the time spans, cut the tables to the
// rows recorded), then write the result files. The library's jobs share the core.
#include "driver/run.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "context/simulation_context.h"
#include "driver/bodies.h"
#include "driver/result_files.h"
#include "driver/run_solver.h"
#include "driver/write_data.h"
#include "inputs/steps.h"
#include "solvers/bvp4c.h"

namespace driver {

namespace {

// Rows allocated ahead per 24 hours of simulated time.
constexpr double kPointsPerDay = 50;
// The estimate is only a guess: allocate at most this many rows ahead and grow on demand.
constexpr std::size_t kMaxPreallocatedRows = 1 << 16;

std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

template <class T>
const T& need(const std::optional<T>& field, const char* key) {
  if (!field) {
    throw std::runtime_error("The setting " + std::string(key) +
                             " is missing: Settings.txt has no line " + key + "=...");
  }
  return *field;
}

// Returns how many rows of valuesPerRow doubles the result tables may hold: a quarter of the
// physical memory, since the tables grow geometrically and may take twice their content.
long rowsThatFit(std::size_t valuesPerRow) {
  const double memory =
      static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
  const double rowBytes =
      static_cast<double>(std::max<std::size_t>(valuesPerRow, 1)) * sizeof(double);
  return static_cast<long>(std::max(2.0, memory / 4 / rowBytes));
}

// Refuses, before any integration, a run whose smallest possible number of recorded rows (each
// span's length over MaxStep, times Refine) exceeds what fits: such a run would end in an
// out-of-memory kill or go on for days instead of with a report.
void checkRunFits(const inputs::Timespans& spans, const solvers::Options& o, long maxRows,
                  std::size_t valuesPerRow) {
  if (!(o.MaxStep > 0) || !(o.Refine >= 1) || !std::isfinite(o.Refine)) return;  // refused later
  double rows = 1;
  for (const auto& s : spans) {
    double len = std::abs(s[1] - s[0]);
    if (!std::isfinite(len)) return;  // the method refuses a non-finite span
    rows += std::ceil(len / o.MaxStep) * o.Refine;
  }
  if (rows > static_cast<double>(maxRows)) {
    const double bytes = rows * static_cast<double>(valuesPerRow) * sizeof(double);
    throw std::runtime_error("The run cannot fit in memory: with maxStep=" + num(o.MaxStep) +
                             " and refine=" + num(o.Refine) + " it records at least " + num(rows) +
                             " rows of " + std::to_string(valuesPerRow) + " values (" +
                             num(bytes / 1e9) +
                             " GB). Use a larger maxStep, a smaller refine or a shorter duration.");
  }
}

}  // namespace

RunOutcome integrateRun(const RunInput& in) {
  auto& c = context::ctx();
  const double tmax = in.tmax;
  const inputs::Timespans& timespans = in.timespans;
  const inputs::RunSettings& settings = in.settings;

  const std::size_t numOps = c.OPREQUIRED.size();
  c.OUTPUT.assign(numOps, 0.0);
  const double estimate = std::trunc(tmax * kPointsPerDay / 24);
  const std::size_t numRows = estimate > 0 ? static_cast<std::size_t>(estimate) : 0;
  const std::size_t ahead = std::min(numRows, kMaxPreallocatedRows);
  c.RESULTS.reset(ahead, numOps);
  c.TIME_POINTS.reset(ahead, 1);
  const auto hasLd = c.HAS_LD > 0 ? static_cast<std::size_t>(c.HAS_LD) : 0;
  if (hasLd > 0) c.LD_CYCLE.reset(ahead, hasLd);
  if (c.HAS_TEMP > 0) c.TEMP_CYCLE.reset(ahead, 1);
  if (!c.PETURBED_PARAMS.empty()) c.PARAMETERS.reset(ahead, c.PETURBED_PARAMS.size());

  const std::string& ODESolver = need(settings.ODESolver, "solver");
  RunOptions options;
  if (ODESolver == "bvp4c") {
    options.NMax = need(settings.NMax, "NMax");
    // A mesh cap that is no positive whole number is refused here, with its text, while the
    // seed files are still in place; inside the search it would only show as a fallback.
    solvers::parseNMax(options.NMax, std::max<long>(2, static_cast<long>(numOps)));
  } else {
    options.ivp.outputFcn = WriteData;
    options.ivp.Refine = need(settings.refine, "refine");
    options.ivp.MaxStep = need(settings.maxStep, "maxStep");
    options.ivp.RelTol = need(settings.relt, "relt");
    options.ivp.AbsTol = need(settings.abst, "abst");
    const std::size_t valuesPerRow =
        numOps + 1 + hasLd + (c.HAS_TEMP > 0 ? 1 : 0) + c.PETURBED_PARAMS.size();
    processRecorder().maxRows = rowsThatFit(valuesPerRow);
    checkRunFits(timespans, options.ivp, processRecorder().maxRows, valuesPerRow);
  }

  RunOutcome out;
  const long ubound =
      runSolver(ODESolver, options, timespans, in.states, out.early, &out.finalState);

  out.rows = static_cast<std::size_t>(std::max(ubound, 0L));
  c.RESULTS.cutTo(out.rows);
  c.LD_CYCLE.cutTo(out.rows);
  c.TEMP_CYCLE.cutTo(out.rows);
  c.TIME_POINTS.cutTo(out.rows);
  c.PARAMETERS.cutTo(out.rows);
  return out;
}

std::string earlyStopMessage(const RunOutcome& out, std::size_t spanCount) {
  return "The run stopped early at t = " + num(out.early.time) + " h, in time span " +
         std::to_string(out.early.span) + " of " + std::to_string(spanCount) + ": " +
         out.early.reason + " The result files hold the " + std::to_string(out.rows) +
         " rows integrated up to that time.";
}

// Steps: settings; model files; environment files; perturbation files and spans; the
// integration core (allocation, options, integration, cutting); result files; DoCalculations
// when envFile was set.
void run(const std::string& modelname, const std::string& tmaxText) {
  auto& c = context::ctx();
  RunInput in;
  in.settings = inputs::settingsStep(tmaxText, in.tmax);
  if (!std::isfinite(in.tmax)) {
    throw std::runtime_error("The duration \"" + tmaxText + "\" is not a finite number of hours.");
  }
  in.states = inputs::modelFilesStep(modelname);
  inputs::environmentStep();
  in.timespans = inputs::perturbationStep(modelname, in.tmax, in.states.size());

  const RunOutcome out = integrateRun(in);

  writeColumn("Time.txt", c.TIME_POINTS);
  writeMatrix("Data.txt", c.RESULTS);
  if (c.HAS_LD > 0) writeMatrix("LD.txt", c.LD_CYCLE);
  if (c.HAS_TEMP > 0) writeColumn("Temp.txt", c.TEMP_CYCLE);
  if (c.HAS_VERN > 0) writeLines("Vern.txt", c.VERN_VALS);
  if (!c.PETURBED_PARAMS.empty()) writeMatrix("ParamVals.txt", c.PARAMETERS, &c.PETURBED_PARAMS);

  // The files hold what was integrated; the report says the run did not reach its end.
  if (out.early.stopped) throw std::runtime_error(earlyStopMessage(out, in.timespans.size()));
  if (c.ENVFILE && !c.ENVFILE->empty()) driver::DoCalculations(modelname);
}

}  // namespace driver
