// The integration driver: option checks, the loop over accepted steps, the output protocol and
// the result, written once for all seven initial-value methods.
#include "solvers/integrate.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "context/message.h"
#include "solvers/initial_step.h"
#include "solvers/methods.h"
#include "solvers/solver_error.h"
#include "solvers/step_control.h"

namespace solvers {

namespace {

constexpr const char* kStoppedId = "solvers:integrate:Stopped";
// More output points per step than any use needs; the bound keeps the count a sane number.
constexpr double kMaxRefine = 1e6;

using context::num;

// Where the integration must stop: the breakpoints inside the span, in the direction of
// integration, and the span's end. f at a breakpoint is taken as the value in force from then
// on (as a schedule's lookup gives it). The step that ends on a stop with a jump sees f there
// at `left`, the neighbouring double on the side it comes from; the piece after it starts from
// f at `right`: the breakpoint itself going forward, the double below it going backward.
// Breakpoints closer than the smallest step after a stop (or after the start) join it, since no
// step may be that short: left belongs to the first of them, right to the last; those that
// close before the end join the end.
struct Stop {
  double t;
  double left;   ///< where the step ending here evaluates f at t
  double right;  ///< where the piece after it evaluates f at t
  bool jump;
};

// Returns the stops of [t0, tEnd] and sets startRight to where the first piece evaluates f at
// t0 (t0 itself unless breakpoints lie on or just after it).
std::vector<Stop> planStops(const std::vector<double>& breakpoints, double t0, double tEnd, int dir,
                            double& startRight) {
  for (std::size_t i = 0; i < breakpoints.size(); ++i) {
    if (!std::isfinite(breakpoints[i])) {
      throw SolverError("The option Breakpoints has the value " + num(breakpoints[i]) +
                        " at position " + std::to_string(i + 1) +
                        ", which is not a finite number.");
    }
    if (i > 0 && breakpoints[i] < breakpoints[i - 1]) {
      throw SolverError("The option Breakpoints must be sorted ascending, but its value " +
                        num(breakpoints[i]) + " at position " + std::to_string(i + 1) +
                        " follows " + num(breakpoints[i - 1]) + ".");
    }
  }
  const double inf = std::numeric_limits<double>::infinity();
  const auto leftOf = [&](double b) { return std::nextafter(b, -dir * inf); };
  const auto rightOf = [&](double b) { return dir > 0 ? b : std::nextafter(b, -inf); };
  std::vector<Stop> stops;
  Stop end{tEnd, tEnd, tEnd, false};
  startRight = t0;
  const std::size_t nb = breakpoints.size();
  for (std::size_t j = 0; j < nb; ++j) {
    const double b = breakpoints[dir > 0 ? j : nb - 1 - j];
    if (dir * (b - t0) < 0) continue;
    if (dir * (b - tEnd) > 0) break;
    if (dir * (tEnd - b) < minStep(tEnd)) {
      if (!end.jump) end.left = leftOf(b);
      end.jump = true;
      continue;
    }
    const double head = stops.empty() ? t0 : stops.back().t;
    if (dir * (b - head) < minStep(b)) {
      (stops.empty() ? startRight : stops.back().right) = rightOf(b);
      continue;
    }
    stops.push_back({b, leftOf(b), rightOf(b), true});
  }
  stops.push_back(end);
  return stops;
}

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

void Problem::throwJacobianSize(Eigen::Index rows, Eigen::Index cols, Eigen::Index n) {
  throw SolverError("The Jacobian function returned a " + std::to_string(rows) + " by " +
                    std::to_string(cols) + " matrix for a state of " + std::to_string(n) +
                    " values.");
}

double minStep(double t) {
  const double a = std::abs(t);
  // The next double above a: for a non-negative a, the one whose bits follow a's (infinity
  // after the largest double, a NaN after infinity), as std::nextafter(a, inf) gives it.
  const double next = a == a ? std::bit_cast<double>(std::bit_cast<std::uint64_t>(a) + 1) : a;
  return 16 * (next - a);
}

std::string stepTooSmallMessage(double t, double hMin) {
  return "Unable to meet the integration tolerances without reducing the step size below the "
         "smallest value allowed (" +
         num(hMin) + ") at time " + num(t) + ".";
}

void OneStepMethod::start(Problem& p, double t0, const Vector& y0, const Vector& f0,
                          const StepLimits& lim) {
  startAt(p, t0, y0);
  m_absh = initialStep(y0, f0, t0, lim.tEnd - t0, lim.hMax, p.relTol, p.absTol, m_errorOrder);
  begin(f0);
}

void OneStepMethod::restart(const Vector& f0, const StepLimits&) { restartAfterJump(f0); }

// The step loop of every one-step method. A trial is fitted to the end (no sliver, never above
// hMax), attempted, and accepted when its error passes; a rejection shrinks the step from the
// error norm, halves it on later rejections of the same step, and shrinks it by kNewtonShrink
// when the implicit stages did not converge. No step is tried below the smallest step unless it
// ends the span; a step rejected at the smallest step ends the integration with a warning.
// After an accepted step the estimate grows from the error, not at all after a rejection; a
// step that was shortened to hit the end may grow back up to the step it was cut from.
bool OneStepMethod::step(const StepLimits& lim) {
  Problem& p = *m_p;
  const double hMin = minStep(m_t);
  const double remaining = std::abs(lim.tEnd - m_t);
  const double wanted = std::min(std::max(m_absh, hMin), lim.hMax);
  double absh = wanted;
  bool rejected = false;
  for (;;) {
    bool toEnd = false;
    absh = fitToEnd(absh, remaining, lim.hMax, toEnd);
    const double h = toEnd ? lim.tEnd - m_t : p.dir * absh;
    const double tNew = toEnd ? lim.tEnd : m_t + h;
    const Trial trial = attempt(h, tNew);
    if (trial.solved && trial.err <= p.relTol) {
      m_tOld = m_t;
      m_t = tNew;
      accept();
      m_absh = rejected ? absh
                        : absh * growthFactor(trial.err, p.relTol, m_errorOrder,
                                              std::max(kMaxGrowth, wanted / absh));
      return true;
    }
    ++p.stats.failedSteps;
    const double factor =
        trial.solved ? shrinkFactor(trial.err, p.relTol, m_errorOrder, !rejected) : kNewtonShrink;
    if (!shrinkRetry(absh, factor, hMin)) return stepTooSmall(hMin);
    rejected = true;
  }
}

Result solve(std::string_view keyword, const Rhs& f, double t0, double tEnd, const Vector& y0,
             const Options& opts) {
  const Method* method = findMethod(keyword);
  if (!method) {
    throw SolverError("The solver setting \"" + std::string(keyword) +
                      "\" names no integration method.");
  }
  auto stepper = method->make();
  return integrate(*stepper, f, t0, tEnd, y0, opts);
}

// Steps: check the span and the options; evaluate f at the start and report "init"; then take
// accepted steps until the span's end, reporting the refined points and each step's end with f
// evaluated there last; close with "done". No step crosses a breakpoint: the steps end on each
// one, seeing f from the left there, and the stepper restarts on its right.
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
  double startRight = t0;
  const std::vector<Stop> stops = planStops(opts.Breakpoints, t0, tEnd, dir, startRight);
  std::size_t stop = 0;
  // The steps go to the next stop; a first step (at the start and past a breakpoint) is sized
  // against the whole span, the fitting cutting it to the stop.
  const StepLimits span{std::min(opts.MaxStep, std::abs(tEnd - t0)), tEnd};
  StepLimits lim{span.hMax, stops[0].t};
  const long refine = static_cast<long>(opts.Refine);

  Problem p(f, relTol, opts.AbsTol, dir, n);
  p.setJacobian(opts.Jacobian);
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

  Vector yi(y0.size()), fi(y0.size());
  // The piece under way: its start, where it evaluates f at its start, and its end stop. The
  // stepper sees the piece only while it steps; the reports see f as it is.
  double pieceFrom = t0, pieceFromSide = startRight;
  const auto enterPiece = [&] {
    const Stop& to = stops[stop];
    p.setPiece(pieceFrom, pieceFromSide, to.jump ? to.t : std::numeric_limits<double>::quiet_NaN(),
               to.left);
  };
  // A breakpoint on or just after the start: the first piece takes f from its side of it.
  enterPiece();
  if (!stopped && startRight != t0) p.eval(startRight, y0, f0);
  if (!stopped) stepper.start(p, t0, y0, f0, span);
  bool atEnd = false;
  while (!stopped && !atEnd) {
    enterPiece();
    const bool ok = stepper.step(lim);
    p.clearPiece();
    if (!ok) {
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
    bool fAtStepEnd = false;  // fi holds f at exactly (tb, y)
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
      if (!p.lastEvalAt(tb, stepper.y())) {
        p.eval(tb, stepper.y(), fi);
        fAtStepEnd = true;
      }
      ++res.count;
      stopped = opts.outputFcn(tb, stepper.y(), "") != 0;
    } else {
      res.count += refine;
    }
    res.tLast = tb;
    res.yLast = stepper.y();
    atEnd = tb == tEnd;
    if (stopped || atEnd || tb != lim.tEnd) continue;
    // On a breakpoint: go on as from a new start past it, toward the next stop. Going forward,
    // the report has just evaluated f at exactly the breakpoint when the output function is set.
    const Stop& here = stops[stop];
    if (!(fAtStepEnd && here.right == tb)) p.eval(here.right, stepper.y(), fi);
    lim.tEnd = stops[++stop].t;
    pieceFrom = tb;
    pieceFromSide = here.right;
    enterPiece();
    stepper.restart(fi, span);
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
