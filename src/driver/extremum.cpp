// Exact extremum times of a finished run's outputs: the root of an output's rate of change
// along the flow, between the recorded rows either side of a recorded extremum, on a short
// integration from the kept state of the row before with the job's own method and tolerances.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "context/simulation_context.h"
#include "driver/job.h"
#include "driver/run_solver.h"
#include "model/equations.h"
#include "solvers/bracket.h"
#include "solvers/integrate.h"
#include "surroundings/jumps.h"

namespace driver {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The output column c at (t, y): one evaluation of the model, then its outputs.
double outputAt(double t, const solvers::Vector& y, std::size_t c, solvers::Vector& dy) {
  model::derivatives(t, y, dy);
  model::refreshOutputs();
  return context::ctx().OUTPUT.at(c);
}

// The rate of change of output column c along the flow at (t, y): the central difference of
// the output along the model's own derivative f(t, y). For an output that is a state it is
// that state's entry of f, up to rounding; for a rate its error is about 1e-10 of the output's
// scale per hour, which moves the root by well under 1e-9 h.
double outputRate(double t, const solvers::Vector& y, std::size_t c) {
  solvers::Vector f(y.size()), scratch(y.size());
  model::derivatives(t, y, f);
  const double d = 1e-5;
  const double up = outputAt(t + d, y + d * f, c, scratch);
  const double down = outputAt(t - d, y - d * f, c, scratch);
  return (up - down) / (2 * d);
}

bool breakpointsOn(const std::optional<std::string>& text) {
  if (!text) return true;
  return text->find("off") == std::string::npos;  // the run itself refused any other value
}

}  // namespace

double exactExtremumTime(const Result& r, std::size_t row, std::size_t column, bool peak) {
  if (!r.job || row < r.firstStateRow + 1 || row + 1 >= r.rows()) return kNaN;
  const std::size_t k = row - 1 - r.firstStateRow;
  if (k >= r.states.size() || r.states[k].empty()) return kNaN;
  const Job& job = *r.job;
  if (column >= job.outputCodes.size()) return kNaN;
  const double a = r.time.at(row - 1, 0), b = r.time.at(row + 1, 0);
  if (!(a < r.time.at(row, 0) && r.time.at(row, 0) < b)) return kNaN;
  // A state perturbation between the rows makes the state at the row before no start for them.
  for (const auto& p : job.statePerturbations) {
    if (p.time > a && p.time <= b) return kNaN;
  }
  const inputs::RunSettings& s = job.settings;
  if (!s.ODESolver || !s.relt || !s.abst || !s.maxStep) return kNaN;

  context::SimulationContext c;
  const context::ContextBinding binding(c);
  try {
    useJobInputs(c, job);
    c.OUTPUT.assign(job.outputCodes.size(), 0.0);
    const solvers::Rhs f = [](double t, const solvers::Vector& y, solvers::Vector& dydt) {
      model::derivatives(t, y, dydt);
    };
    solvers::Options o;
    o.RelTol = *s.relt;
    o.AbsTol = *s.abst;
    o.MaxStep = *s.maxStep;
    if (breakpointsOn(s.breakpoints)) o.Breakpoints = surroundings::jumpTimes(a, b);
    if (exactJacobianSetting(s.jacobian)) {
      o.Jacobian = [](double t, const solvers::Vector& y, solvers::Matrix& J) {
        model::jacobian(t, y, J);
      };
    }
    const solvers::Vector ya = Eigen::Map<const solvers::Vector>(
        r.states[k].data(), static_cast<Eigen::Index>(r.states[k].size()));
    bool failed = false;
    // Each state is integrated from the latest point known to lie before the root (the lower end
    // of the bracket), which only moves forward.
    double base = a;
    solvers::Vector yBase = ya;
    const auto stateAt = [&](double t) -> solvers::Vector {
      if (!(t > base)) return yBase;
      const solvers::Result run = solvers::solve(*s.ODESolver, f, base, t, yBase, o);
      if (!run.completed) failed = true;
      return run.yLast;
    };
    // The rate falls through zero at a peak and rises through it at a trough.
    const double sign = peak ? 1 : -1;
    double lo = a, hi = b, rlo = sign * outputRate(a, ya, column);
    double rhi = sign * outputRate(b, stateAt(b), column);
    if (failed || !(rlo > 0 && rhi < 0)) return kNaN;
    const double width = 1e-11 + 8 * std::numeric_limits<double>::epsilon() * std::abs(b);
    solvers::Vector yt;
    const auto rate = [&](double t) {
      yt = stateAt(t);
      return failed ? kNaN : sign * outputRate(t, yt, column);
    };
    const auto restartFrom = [&](double t) {
      base = t;
      yBase = yt;
    };
    return solvers::illinoisZero(rate, lo, hi, rlo, rhi, width, restartFrom);
  } catch (const std::exception&) {
    return kNaN;  // the short integration refused: the recorded time stands
  }
}

}  // namespace driver
