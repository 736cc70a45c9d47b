// The integration driver: option checks, the loop over accepted steps, the output protocol and
// the result, written once for all seven initial-value methods.
#include "solvers/integrate.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "context/message.h"
#include "solvers/methods.h"
#include "solvers/solver_error.h"

namespace solvers {

namespace {

struct MethodEntry {
  std::string_view keyword;
  StepperFactory make;
};

// The keywords in the order the runner tests them.
constexpr MethodEntry kMethods[] = {
    {"ode45", makeOde45},   {"ode23", makeOde23},   {"ode113", makeOde113},
    {"ode23s", makeOde23s}, {"ode23t", makeOde23t}, {"ode23tb", makeOde23tb},
    {"ode15s", makeOde15s},
};

constexpr const char* kStoppedId = "solvers:integrate:Stopped";
// More output points per step than any use needs; the bound keeps the count a sane number.
constexpr double kMaxRefine = 1e6;

using context::num;

void checkPositive(const char* name, double v) {
  if (!(v > 0)) {
    throw SolverError("The option " + std::string(name) + " must be a positive number, not " +
                      num(v) + ".");
  }
}

}  // namespace

void Problem::throwSizeMismatch(Eigen::Index got, Eigen::Index want) {
  throw SolverError("The right-hand side returned " + std::to_string(got) +
                    " derivatives for a state of " + std::to_string(want) + " values.");
}

double minStep(double t) {
  double a = std::abs(t);
  return 16 * (std::nextafter(a, std::numeric_limits<double>::infinity()) - a);
}

std::string stepTooSmallMessage(double t, double hMin) {
  return "Unable to meet the integration tolerances without reducing the step size below the "
         "smallest value allowed (" +
         num(hMin) + ") at time " + num(t) + ".";
}

StepperFactory findMethod(std::string_view keyword) {
  for (const auto& m : kMethods) {
    if (m.keyword == keyword) return m.make;
  }
  return nullptr;
}

Result solve(std::string_view keyword, const Rhs& f, double t0, double tEnd, const Vector& y0,
             const Options& opts) {
  StepperFactory make = findMethod(keyword);
  if (!make) {
    throw SolverError("The solver setting \"" + std::string(keyword) +
                      "\" names no integration method.");
  }
  auto stepper = make();
  return integrate(*stepper, f, t0, tEnd, y0, opts);
}

// Steps: check the span and the options; evaluate f at the start and report "init"; then take
// accepted steps until the span's end, reporting the refined points and each step's end with f
// evaluated there last; close with "done".
Result integrate(Stepper& stepper, const Rhs& f, double t0, double tEnd, const Vector& y0,
                 const Options& opts) {
  if (!std::isfinite(t0) || !std::isfinite(tEnd)) {
    throw SolverError("The time span [" + num(t0) + ", " + num(tEnd) +
                      "] has an end that is not a finite number.");
  }
  if (t0 == tEnd) {
    throw SolverError("The time span [" + num(t0) + ", " + num(tEnd) + "] has zero length.");
  }
  checkPositive("RelTol", opts.RelTol);
  checkPositive("AbsTol", opts.AbsTol);
  checkPositive("MaxStep", opts.MaxStep);
  // A largest step below the smallest step allowed could never be taken.
  const double hFloor = minStep(std::max(std::abs(t0), std::abs(tEnd)));
  if (opts.MaxStep < hFloor && opts.MaxStep < std::abs(tEnd - t0)) {
    throw SolverError(
        "The option MaxStep must be at least the smallest step allowed on the span (" +
        num(hFloor) + "), not " + num(opts.MaxStep) + ".");
  }
  // A bound on Refine keeps the count of points per step a sane whole number.
  if (!(opts.Refine >= 1 && opts.Refine <= kMaxRefine) || opts.Refine != std::floor(opts.Refine)) {
    throw SolverError("The option Refine must be a whole number from 1 to " + num(kMaxRefine) +
                      ", not " + num(opts.Refine) + ".");
  }
  for (Eigen::Index i = 0; i < y0.size(); ++i) {
    if (!std::isfinite(y0[i])) {
      throw SolverError("The initial state has the value " + num(y0[i]) + " at position " +
                        std::to_string(i + 1) + ", which is not a finite number.");
    }
  }
  // Tolerances below this floor ask for more than double precision can give.
  const double relTol = std::max(opts.RelTol, 100 * std::numeric_limits<double>::epsilon());
  const int dir = tEnd > t0 ? 1 : -1;
  const auto n = static_cast<std::size_t>(y0.size());
  const StepLimits lim{std::min(opts.MaxStep, std::abs(tEnd - t0)), tEnd};
  const long refine = static_cast<long>(opts.Refine);

  Problem p(f, relTol, opts.AbsTol, dir, n);
  Vector f0(y0.size());
  p.eval(t0, y0, f0);

  Result res;
  res.count = 1;
  res.tLast = t0;
  res.yLast = y0;
  const bool report = static_cast<bool>(opts.outputFcn);
  bool stopped = report && opts.outputFcn(t0, y0, "init") != 0;

  // Samples at or before the start.
  const bool sampling = static_cast<bool>(opts.sampleFcn);
  std::size_t sample = 0;
  Vector ys(y0.size());
  while (sampling && sample < opts.sampleTimes.size() &&
         dir * (opts.sampleTimes[sample] - t0) <= 0) {
    if (opts.sampleTimes[sample] == t0) opts.sampleFcn(t0, y0);
    ++sample;
  }

  if (!stopped) stepper.start(p, t0, y0, f0, lim);
  Vector yi(y0.size()), fi(y0.size());
  bool atEnd = false;
  while (!stopped && !atEnd) {
    if (!stepper.step(lim)) {
      res.message = stepper.message();
      warning(stepper.messageId().empty() ? kStepTooSmallId : stepper.messageId(), res.message);
      break;
    }
    ++p.stats.steps;
    const double ta = stepper.tOld(), tb = stepper.t();
    if (!(dir * (tb - ta) > 0)) {
      throw SolverError("The integration made no progress at t = " + num(ta) + ".");
    }
    while (sampling && sample < opts.sampleTimes.size() &&
           dir * (opts.sampleTimes[sample] - tb) <= 0) {
      const double ts = opts.sampleTimes[sample++];
      if (ts == tb) {
        opts.sampleFcn(ts, stepper.y());
      } else {
        stepper.interpolate(ts, ys);
        opts.sampleFcn(ts, ys);
      }
    }
    if (report) {
      for (long j = 1; j < refine && !stopped; ++j) {
        double tj = ta + (tb - ta) * (static_cast<double>(j) / static_cast<double>(refine));
        stepper.interpolate(tj, yi);
        p.eval(tj, yi, fi);  // the recorder copies what this evaluation leaves behind
        ++res.count;
        res.tLast = tj;
        res.yLast = yi;
        stopped = opts.outputFcn(tj, yi, "") != 0;
      }
      if (stopped) break;
      if (!p.lastEvalAt(tb, stepper.y())) p.eval(tb, stepper.y(), fi);
      ++res.count;
      stopped = opts.outputFcn(tb, stepper.y(), "") != 0;
    } else {
      res.count += refine;
    }
    res.tLast = tb;
    res.yLast = stepper.y();
    atEnd = tb == tEnd;
  }
  if (stopped && !atEnd) {
    res.message = "The output function stopped the integration at t = " + num(res.tLast) + ".";
    warning(kStoppedId, res.message);
  }
  res.completed = atEnd;
  if (report) opts.outputFcn(res.tLast, res.yLast, "done");
  res.stats = p.stats;
  return res;
}

}  // namespace solvers
