// The solver runner.
#include "driver/run_solver.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "context/message.h"
#include "context/simulation_context.h"
#include "driver/periodic_orbit.h"
#include "driver/write_data.h"
#include "model/equations.h"
#include "solvers/integrate.h"
#include "surroundings/jumps.h"
#include "surroundings/perturbations.h"

namespace driver {

bool exactJacobianSetting(const std::optional<std::string>& text) {
  if (!text) return false;
  // Only spaces and tabs are trimmed: " exact " is accepted, while a text of nothing but blanks
  // becomes empty and is refused like any other unknown value.
  const auto first = text->find_first_not_of(" \t");
  const std::string v = first == std::string::npos
                            ? ""
                            : text->substr(first, text->find_last_not_of(" \t") - first + 1);
  if (v == "exact" || v == "differences") return v == "exact";
  throw std::runtime_error("The setting jacobian=" + *text +
                           " is neither exact nor differences: Settings.txt must give "
                           "jacobian=exact (the model's own derivatives) or jacobian=differences.");
}

long runSolver(const std::string& ODESolver, const RunOptions& options,
               const inputs::Timespans& timespans, std::vector<double> StateValues,
               EarlyStop& early, std::vector<double>* finalState) {
  // The outputs are computed by the recorder, for the rows it writes.
  const solvers::Rhs f = [](double t, const solvers::Vector& y, solvers::Vector& dydt) {
    model::derivatives(t, y, dydt);
  };
  // The times at which the light and the perturbed parameters jump, found once: a run may have
  // very many spans, and each takes the ones inside it.
  const double inf = std::numeric_limits<double>::infinity();
  // The binary searches below rely on ascending order here. With breakpoints off the list is
  // empty, so no span gets any.
  const std::vector<double> inputJumps =
      options.breakpoints ? surroundings::jumpTimes(-inf, inf) : std::vector<double>{};
  long val = 0;
  const surroundings::StateSchedule jumps(context::ctx().STATE_PET);
  for (std::size_t i = 0; i < timespans.size(); ++i) {
    const auto [start, end] = timespans[i];
    // The state carried over from the span before is perturbed before the method starts. The
    // recorder writes an "init" row only once per run, so the row at a boundary between spans
    // keeps the values from before this change.
    StateValues = jumps.apply(StateValues, start);
    long count = 0;
    if (ODESolver == "bvp4c") {
      // The search receives neither the span nor StateValues; its result is picked up from the
      // context's tables.
      periodicOrbitSearch(options.NMax);
      const auto& c = context::ctx();
      // Without this check, rows() - 1 would wrap around on an empty table.
      if (c.RESULTS.rows() == 0) {
        throw std::runtime_error(
            "The periodic-orbit search left no state to carry on: its seed has no rows.");
      }
      auto last = c.RESULTS.row(c.RESULTS.rows() - 1);
      StateValues.assign(last.begin(), last.end());
      count = static_cast<long>(c.TIME_POINTS.rows());
    } else {
      if (!solvers::findMethod(ODESolver)) {
        throw std::runtime_error("The solver setting " + context::quoted(ODESolver) +
                                 " names no method: use " + solvers::methodKeywords(", ") +
                                 " or bvp4c (letter case counts).");
      }
      const solvers::Vector y0 = Eigen::Map<const solvers::Vector>(
          StateValues.data(), static_cast<Eigen::Index>(StateValues.size()));
      // A fresh copy for each span keeps the breakpoints of one span out of the next.
      solvers::Options spanOptions = options.ivp;
      // No step may cross a jump inside the span (its ends included).
      const auto first =
          std::lower_bound(inputJumps.begin(), inputJumps.end(), std::min(start, end));
      // Jumps equal to either end are kept: with jumps at 6, 18 and 30, a span from 6 to 18 gets 6
      // and 18. The min and max let a span run backwards in time too.
      const auto last =
          std::upper_bound(inputJumps.begin(), inputJumps.end(), std::max(start, end));
      if (first < last) spanOptions.Breakpoints.assign(first, last);
      if (options.exactJacobian) {
        spanOptions.Jacobian = [](double t, const solvers::Vector& y, solvers::Matrix& J) {
          model::jacobian(t, y, J);
        };
      }
      solvers::Result r = solvers::solve(ODESolver, f, start, end, y0, spanOptions);
      StateValues.assign(r.yLast.data(), r.yLast.data() + r.yLast.size());
      count = r.count;
      // The recorder stops the method both when its tables are full and when the run is cancelled;
      // full() tells the first case apart, and otherwise the method's own message is the reason.
      if (!r.completed) {
        const context::RecorderState& rec = processRecorder();
        early = {true, r.tLast, i + 1,
                 rec.full() ? "the result tables hold " + std::to_string(rec.maxRows) +
                                  " rows, as many as the memory budget of this run allows."
                            : r.message,
                 rec.full()};
      }
    }
    // Two spans of 10 and 8 output times give 10 - 1 + 8 = 17 distinct ones.
    if (i > 0) --val;  // the span's first output time is the last one of the span before
    val += count;
    // Leaving only after the addition keeps the rows of the unfinished span in the total.
    if (early.stopped) break;
  }
  if (finalState) *finalState = std::move(StateValues);
  return val;
}

}  // namespace driver
