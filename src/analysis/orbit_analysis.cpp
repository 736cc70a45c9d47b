// The clock's free-running and entrained orbits, their measures, and the phase response curves.
#include "analysis/orbit_analysis.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "analysis/budget.h"
#include "analysis/entrainment.h"
#include "analysis/format.h"
#include "context/simulation_context.h"
#include "solvers/bracket.h"
#include "solvers/periodic_orbit.h"
#include "surroundings/jumps.h"

namespace analysis {

namespace {

/// Codes to record: the job's, or state 1 when it asks for none.
std::vector<double> codesOf(const ClockJob& job) {
  return job.codes.empty() ? std::vector<double>{1} : job.codes;
}

/// The forward run's tolerances: looser than the orbit's, the run only has to settle.
Integration settling(const Integration& in) {
  Integration s = in;
  s.relTol = std::max(in.relTol, 1e-8);
  s.absTol = std::max(in.absTol, 1e-10);
  return s;
}

/// The peak (or trough) of one period sampled at n + 1 equally spaced times (the last equal to
/// the first one period on), by the parabola through the extreme sample and its neighbours
/// across the period's ends; the time lies in [0, T).
Extremum cyclicExtremum(const std::vector<double>& v, double T, bool peak) {
  const int n = static_cast<int>(v.size()) - 1;
  int k = 0;
  for (int i = 1; i < n; ++i)
    if (peak ? v[i] > v[k] : v[i] < v[k]) k = i;
  const double h = T / n;
  const double before = v[(k + n - 1) % n], after = v[(k + 1) % n];
  Extremum e = parabolaVertex(-h, before, 0, v[k], h, after);
  e.time = std::fmod(k * h + e.time + T, T);
  if (T - e.time < 1e-9 * T) e.time = 0;  // a peak at the period's end is one at its start
  return e;
}

/// The time average of one sampled period (trapezoidal rule, periodic).
double cyclicMean(const std::vector<double>& v) {
  const int n = static_cast<int>(v.size()) - 1;
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += 0.5 * (v[i] + v[i + 1]);
  return sum / n;
}

/// Samples the orbit from its start over one period: times since the start, states, outputs.
void sampleOrbit(const Rhs& f, OrbitAnalysis& a, int samples, const Integration& in) {
  const double t0 = a.orbit.t0, T = a.orbit.period;
  std::vector<double> times;
  for (int k = 0; k <= samples; ++k) times.push_back(t0 + k * T / samples);
  times.back() = t0 + T;
  a.times.clear();
  a.states.clear();
  flow(f, t0, t0 + T, a.orbit.y0, in, times, [&](double t, const Vector& y) {
    a.times.push_back(t - t0);
    a.states.push_back(y);
  });
  a.outputs.clear();
  for (std::size_t k = 0; k < a.states.size(); ++k)
    a.outputs.push_back(outputsAt(t0 + a.times[k], a.states[k]));
}

std::vector<double> column(const OrbitAnalysis& a, Eigen::Index c) {
  std::vector<double> v;
  for (const Vector& o : a.outputs) v.push_back(o[c]);
  return v;
}

/// The rate of change of output column c along the flow at (t, y): the central difference of
/// the output along the model's own derivative f(t, y), to about 1e-10 of its scale per hour.
double outputRate(const Rhs& f, double t, const Vector& y, Eigen::Index c) {
  Vector dy(y.size());
  f(t, y, dy);
  const double d = 1e-5;
  const double up = outputsAt(t + d, y + d * dy)[c];
  const double down = outputsAt(t - d, y - d * dy)[c];
  return (up - down) / (2 * d);
}

/// The extremum of output column c on [a, b] of the run through (a, ya): the zero of the
/// output's rate of change along the flow, which changes sign on [a, b], located by the
/// Illinois method on the states the integration gives there, to 1e-10 h. Without a sign
/// change (a flat or a doubled extremum) the larger (smaller) end stands.
Extremum extremumBetween(const Rhs& f, double a, const Vector& ya, double b, Eigen::Index c,
                         bool peak, const Integration& in) {
  const auto stateAt = [&](double s) { return s > a ? flow(f, a, s, ya, in) : ya; };
  const auto rate = [&](double s) { return outputRate(f, s, stateAt(s), c); };
  // The rate falls through zero at a peak and rises through it at a trough.
  const double sign = peak ? 1 : -1;
  double lo = a, hi = b, rlo = sign * rate(lo), rhi = sign * rate(hi);
  if (!(rlo > 0 && rhi < 0)) {
    const double va = outputsAt(a, ya)[c], vb = outputsAt(b, stateAt(b))[c];
    return sign * (va - vb) >= 0 ? Extremum{a, va} : Extremum{b, vb};
  }
  const double t = solvers::illinoisZero([&](double s) { return sign * rate(s); }, lo, hi, rlo, rhi,
                                         1e-10 * std::max(1.0, std::abs(a)));
  return {t, outputsAt(t, stateAt(t))[c]};
}

/// The extremum of output column c of the T-periodic orbit through (t0, y0) near `coarse` (a
/// time since t0 within h of it), searched on [coarse - 2h, coarse + 2h]. The time returned is
/// since t0, in [0, T).
Extremum exactExtremum(const Rhs& f, double t0, const Vector& y0, double T, Eigen::Index c,
                       double coarse, double h, bool peak, const Integration& in) {
  double a = coarse - 2 * h;
  if (a < 0) a += T;
  const Vector ya = a > 0 ? flow(f, t0, t0 + a, y0, in) : y0;
  Extremum e = extremumBetween(f, t0 + a, ya, t0 + a + 4 * h, c, peak, in);
  e.time = std::fmod(e.time - t0, T);
  if (T - e.time < 1e-12 * T) e.time = 0;
  return e;
}

/// The same as exactExtremum for the sampled orbit a, the run to the search's start begun at
/// the latest sample before it instead of at the orbit's start.
Extremum sampledExtremum(const Rhs& f, const OrbitAnalysis& a, Eigen::Index c, double coarse,
                         double h, bool peak, const Integration& in) {
  const double t0 = a.orbit.t0, T = a.orbit.period;
  double from = coarse - 2 * h;
  if (from < 0) from += T;
  std::size_t k = static_cast<std::size_t>(std::upper_bound(a.times.begin(), a.times.end(), from) -
                                           a.times.begin());
  k = std::min(k == 0 ? 0 : k - 1, a.times.size() - 1);
  const Vector ya =
      from > a.times[k] ? flow(f, t0 + a.times[k], t0 + from, a.states[k], in) : a.states[k];
  Extremum e = extremumBetween(f, t0 + from, ya, t0 + from + 4 * h, c, peak, in);
  e.time = std::fmod(e.time - t0, T);
  if (T - e.time < 1e-12 * T) e.time = 0;
  return e;
}

void measureColumns(OrbitAnalysis& a, const std::vector<double>& codes, const Rhs& f,
                    const Integration& in) {
  a.columns.clear();
  for (std::size_t c = 0; c < codes.size(); ++c) {
    const auto col = static_cast<Eigen::Index>(c);
    const std::vector<double> v = column(a, col);
    ColumnSummary s;
    s.code = codes[c];
    s.peak = cyclicExtremum(v, a.orbit.period, true);
    s.trough = cyclicExtremum(v, a.orbit.period, false);
    if (s.peak.value - s.trough.value > 1e-9 * std::max(std::abs(s.peak.value), 1e-300)) {
      const double h = a.orbit.period / static_cast<double>(a.times.size() - 1);
      s.peak = sampledExtremum(f, a, col, s.peak.time, h, true, in);
      s.trough = sampledExtremum(f, a, col, s.trough.time, h, false, in);
    }
    s.mean = cyclicMean(v);
    s.amplitude = 0.5 * (s.peak.value - s.trough.value);
    s.phase = a.free ? s.peak.time * 24 / a.orbit.period : s.peak.time;
    // A column that does not vary along the orbit has no peak time.
    if (!(s.peak.value - s.trough.value > 1e-9 * std::max(std::abs(s.peak.value), 1e-300)))
      s.peak.time = s.trough.time = s.phase = std::nan("");
    a.columns.push_back(s);
  }
}

void multipliersOf(OrbitAnalysis& a) {
  a.multipliers = floquetMultipliers(a.orbit.monodromy);
  // The trivial multiplier of a free orbit (the one nearest 1) says nothing of its stability.
  std::size_t trivial = a.multipliers.size();
  if (a.free) {
    double d = INFINITY;
    for (std::size_t k = 0; k < a.multipliers.size(); ++k)
      if (std::abs(a.multipliers[k] - 1.0) < d) {
        d = std::abs(a.multipliers[k] - 1.0);
        trivial = k;
      }
    a.trivialDistance = d;
  }
  a.stable = true;
  for (std::size_t k = 0; k < a.multipliers.size(); ++k)
    if (k != trivial && !(std::abs(a.multipliers[k]) < 1)) a.stable = false;
}

bool implicitMethod(const std::string& m) { return m != "ode45" && m != "ode23" && m != "ode113"; }

/// The evaluation budget of integrating `hours` model hours with `in`, `perState` times over
/// for the variational equations (their Jacobians by differences): the plain rate per hour,
/// kImplicitCost times that for a method forming Jacobians of its own.
constexpr double kImplicitCost = 8;
double budgetFor(double hours, const Integration& in, double perState = 1) {
  return hours * evaluationsPerHour(in.relTol) * (implicitMethod(in.method) ? kImplicitCost : 1) *
         perState;
}

/// The variational equations cost 2 n + 1 evaluations each, about n + 1 plain steps' worth (their
/// steps are longer than the settling run's); the
/// implicit ones integrate n columns of 2 n values each, their Jacobians 2 n columns wide.
double variationalCost(const Integration& in, Eigen::Index n) {
  const double d = static_cast<double>(n);
  return implicitMethod(in.method) ? d * (2 * d + 3) / kImplicitCost : d + 1;
}

/// The collocation's mesh cap and its evaluation budget: each Newton step of bvp4c differences
/// the n + 1 collocation states at three points per interval; at most kCollocationSteps steps
/// over every mesh it tries.
constexpr int kCollocationMesh = 3000;
constexpr double kCollocationSteps = 200;
double collocationBudget(Eigen::Index n) {
  return kCollocationSteps * kCollocationMesh * 3.0 * static_cast<double>(n + 3);
}

const char* const kBlowUp =
    "the job's solution grows without bound or turns too stiff for the method here; check its "
    "parameters.";

Rhs budgeted(const Rhs& f, const std::string& stage, double limit, const std::string& likely) {
  return EvaluationBudget(stage, limit, likely).wrap(f);
}

/// The forward run's budget: its hours' worth in all, and at no time more than the hours
/// integrated so far and one more day's worth, so that a run that blows up or stalls is
/// refused within a day's evaluations.
Rhs forwardBudget(const Rhs& f, double from, double hours, const Integration& in) {
  const double perHour = budgetFor(1, in);
  return EvaluationBudget("forward run over the transient", hours * perHour, kBlowUp, perHour, from,
                          24)
      .wrap(f);
}

/// An independent run over the orbit from its start: the largest relative difference of the
/// state after one period from the start. The orbit is reported only when it closes to within
/// the tolerance (the Newton tolerance's reach given the integration's own error). Returns the
/// state after the period.
Vector verifyClosure(const Rhs& f, OrbitAnalysis& a, const Integration& in, const char* what) {
  const Rhs g =
      budgeted(f, std::string("check of the ") + what, budgetFor(a.orbit.period, in), kBlowUp);
  Vector y = flow(g, a.orbit.t0, a.orbit.t0 + a.orbit.period, a.orbit.y0, in);
  const Vector d = y - a.orbit.y0;
  a.closure = (d.array().abs() / a.orbit.y0.array().abs().max(in.absTol / in.relTol)).maxCoeff();
  a.closureTolerance = std::max(1e-7, 1e3 * in.relTol);
  if (!(a.closure <= a.closureTolerance))
    throw std::runtime_error(
        std::string("The ") + what +
        format(" found by Newton's method does not close: a run over its period of %.6g h from "
               "its start ends %.3g (relative) away from it, more than the %.3g allowed. It is "
               "not reported.",
               a.orbit.period, a.closure, a.closureTolerance));
  return y;
}

/// The late period of a free run that oscillates and has settled on one cycle; else throws
/// naming its class.
double settledFreePeriod(const std::vector<double>& ts, const std::vector<double>& v, double span,
                         double light, const std::string& what) {
  const FreeRun r = classifyFreeRun(ts, v);
  const std::string head =
      format("The job does not oscillate at constant light %g: over %g h, ", light, span) + what;
  switch (r.kind) {
    case FreeRun::Kind::Rest:
      throw std::runtime_error(head + " comes to rest. There is no free-running orbit to find.");
    case FreeRun::Kind::Short:
      throw std::runtime_error(
          format("The forward run at constant light %g is too short to classify: over the last "
                 "third of its %g h, ",
                 light, span) +
          what + " completes fewer than three cycles. Run longer with --transient.");
    case FreeRun::Kind::Damped:
      throw std::runtime_error(
          head + format(" shows a damped oscillation (its range falls to %.3g of the range "
                        "before over the last third; late period %.4g h). There is no "
                        "free-running orbit to find.",
                        r.rangeRatio, r.period));
    case FreeRun::Kind::Unsettled:
      throw std::runtime_error(
          format("The run at constant light %g has not settled on one cycle after %g h: ", light,
                 span) +
          what +
          format(" has cycles of unequal length (up to %.3g h from the mean %.4g h) or unequal "
                 "peaks; its rhythm is not a simple periodic orbit. Run longer with --transient.",
                 r.spread, r.period));
    case FreeRun::Kind::Settled:
      break;
  }
  return r.period;
}

/// Periods the collocation's orbit is integrated before the shooting starts from it.
constexpr double kSettleCycles = 5;

OrbitAnalysis freeRunning(const ClockJob& job, const OrbitRequest& rq) {
  const std::vector<double> codes = codesOf(job);
  useClock(job.params, {{0, rq.light}}, codes);
  const Rhs f = clockRhs();
  const Integration fwd = settling(rq.integration);
  const Eigen::Index n = job.states.size();

  // Forward run, the marker column sampled every 0.05 h: its rhythm gives the period's guess.
  const Eigen::Index m = rq.marker;
  if (m < 0 || static_cast<std::size_t>(m) >= codes.size())
    throw std::invalid_argument(format("The marker is output column %g, but the job records %g.",
                                       static_cast<double>(m + 1),
                                       static_cast<double>(codes.size())));
  const std::string what = format("output column %g (code %g)", static_cast<double>(m + 1),
                                  codes[static_cast<std::size_t>(m)]);
  // Ten cycles of 24 h at least, so that the last third of the run shows three cycles.
  if (rq.transientCycles < 10)
    throw std::invalid_argument(format(
        "The forward run covers %g cycle(s) of 24 h: at least 10 are needed to tell whether the "
        "free run oscillates and has settled (--transient).",
        rq.transientCycles));
  const double span = 24.0 * rq.transientCycles;
  std::vector<double> ts, marker;
  for (int k = 0; k * 0.05 <= span; ++k) ts.push_back(k * 0.05);
  const Vector yEnd =
      flow(forwardBudget(f, 0, span, fwd), 0, ts.back(), job.states, fwd, ts,
           [&](double t, const Vector& y) { marker.push_back(outputsAt(t, y)[m]); });
  const double late = settledFreePeriod(ts, marker, span, rq.light, what);

  OrbitAnalysis a;
  a.free = true;
  a.light = rq.light;
  a.transientCycles = rq.transientCycles;

  // The orbit and its unknown period by collocation (the integral phase condition), seeded
  // with one cycle of the settled run; T's error is the collocation's own estimate from the
  // final mesh halved.
  solvers::BvpMesh seed;
  {
    const int ns = 100;
    std::vector<double> st;
    for (int k = 0; k <= ns; ++k) st.push_back(ts.back() + k * late / ns);
    st.back() = ts.back() + late;
    std::vector<Vector> sy;
    flow(budgeted(f, "seed of the collocation", budgetFor(late, fwd), kBlowUp), st.front(),
         st.back(), yEnd, fwd, st, [&](double, const Vector& y) { sy.push_back(y); });
    seed.x = Eigen::Map<const Vector>(st.data(), static_cast<Eigen::Index>(st.size()));
    seed.y.resize(yEnd.size(), static_cast<Eigen::Index>(sy.size()));
    for (std::size_t k = 0; k < sy.size(); ++k) seed.y.col(static_cast<Eigen::Index>(k)) = sy[k];
  }
  solvers::PeriodicOrbitOptions po;
  po.RelTol = rq.collocationTol;
  po.AbsTol = 1e-2 * po.RelTol;
  po.NMax = std::to_string(kCollocationMesh);
  if (rq.integration.jacobian) {
    po.jacobian = [&](const Vector& y, Matrix& J) { rq.integration.jacobian(0, y, J); };
  }
  const Rhs fc = budgeted(f, "collocation search for the free-running orbit", collocationBudget(n),
                          "the collocation needs more mesh points or Newton steps than its cap; "
                          "loosen --bvp-relt.");
  const solvers::AutonomousRhs g = [&fc](const Vector& y, Vector& dy) { fc(0, y, dy); };
  solvers::PeriodicOrbit c;
  try {
    c = solvers::periodicOrbit(g, seed, po);
  } catch (const BudgetExceeded&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("The collocation search for the free-running orbit "
                                         "failed: ") +
                             e.what());
  }
  if (c.status != solvers::BvpStatus::Converged)
    throw std::runtime_error("The collocation search for the free-running orbit failed: " +
                             c.message);
  a.periodCollocation = c.period;
  a.periodCollocationError = c.periodError;
  a.meshPoints = static_cast<int>(c.t.size());

  // Move the start to the marker, the peak of the marker column; Newton shooting with the
  // variational equations from there gives the monodromy matrix and the period, the headline.
  // The period to start from: the collocation's, extrapolated to the halved mesh when it could.
  const double T = std::isfinite(c.refinedPeriod) ? c.refinedPeriod : c.period;
  const Rhs fs =
      budgeted(f, "sampling of the free-running orbit",
               budgetFor((5 + 2 * static_cast<double>(codes.size())) * T, rq.integration), kBlowUp);
  Orbit o;
  o.y0 = c.y.col(0);
  o.period = T;
  a.orbit = o;
  sampleOrbit(fs, a, rq.samples, rq.integration);
  const std::vector<double> v0 = column(a, m);
  const auto [lo, hi] = std::minmax_element(v0.begin(), v0.end());
  if (!(*hi - *lo > 1e-9 * std::max(std::abs(*hi), std::abs(*lo))))
    throw std::runtime_error(
        format("Output column %g (code %g) does not vary along the free-running orbit, so it "
               "cannot mark the phase: choose a column that oscillates as the marker.",
               static_cast<double>(m + 1), codes[static_cast<std::size_t>(m)]));
  const double coarse = cyclicExtremum(v0, T, true).time;
  const double tMarker =
      exactExtremum(fs, 0, o.y0, T, m, coarse, T / rq.samples, true, rq.integration).time;
  // The start of the shooting: the marker's state after kSettleCycles more periods of the
  // orbit's own integration, over which what the collocation left off the orbit decays with
  // the multipliers.
  const Vector yMarker =
      flow(budgeted(f, "settling on the collocation's orbit",
                    budgetFor(kSettleCycles * T + tMarker, rq.integration), kBlowUp),
           0, kSettleCycles * T + tMarker, o.y0, rq.integration);
  // From the collocation's period extrapolated to the halved mesh the first correction removes
  // what is left of the collocation's error and bounds what Newton leaves in the period (it
  // converges quadratically): one Newton iteration, one variational run. Without it, two
  // corrections at least, the second bounding what the first left.
  Shooting sh;
  sh.minIterations = std::isfinite(c.refinedPeriod) ? 1 : 2;
  a.orbit = freeOrbit(budgeted(f, "Newton shooting for the free-running orbit",
                               sh.maxIterations * budgetFor(1.2 * T, rq.integration,
                                                            variationalCost(rq.integration, n)),
                               "Newton's method needs more than its iterations' share; the orbit "
                               "may be too unstable or stiff for shooting with this method."),
                      yMarker, o.period, rq.integration, sh);
  a.period = a.periodShooting = a.orbit.period;
  const Vector yT = verifyClosure(f, a, rq.integration, "free-running orbit");
  // The period's error: the last Newton correction, or the closure's time equivalent (its
  // component along the flow over the speed), whichever is larger.
  {
    Vector rate(n);
    f(0, a.orbit.y0, rate);
    const double along = std::abs((yT - a.orbit.y0).dot(rate)) / rate.squaredNorm();
    a.periodError = std::max({a.orbit.lastPeriodStep, along, 1e-15 * a.period});
  }
  sampleOrbit(fs, a, rq.samples, rq.integration);
  multipliersOf(a);
  measureColumns(a, codes, fs, rq.integration);
  // The orbit starts at the peak of the marker column: its time is 0 by construction.
  a.marker = static_cast<int>(m);
  a.columns[static_cast<std::size_t>(m)].peak.time = a.columns[static_cast<std::size_t>(m)].phase =
      0;
  return a;
}

/// The entrained orbit. The forward run over the transient records its state at every lights-on
/// and the marker column over the last cycles; the stroboscopic points classify the rhythm
/// before any Newton step: only a 1:1 rhythm (or, when asked, a locked one) is searched.
OrbitAnalysis entrained(const ClockJob& job, const OrbitRequest& rq) {
  const LightSchedule s = lightSchedule(job.ld);
  const double T = s.period;
  const int fit = static_cast<int>(std::floor((s.lastLightsOn - s.firstLightsOn) / T + 1e-9));
  if (fit < 2)
    throw std::runtime_error(format(
        "The light-dark schedule repeats for %g cycle(s) of %g h only: the entrained orbit needs "
        "at least two (one to settle, one for the orbit).",
        fit, T));
  if (rq.transientGiven && rq.transientCycles > fit - 1)
    throw std::invalid_argument(
        format("--transient %g asks for more cycles than the light-dark schedule holds: it "
               "repeats %g times, so at most %g cycles can run before the orbit's own.",
               rq.transientCycles, fit, fit - 1));
  const int cycles = std::min(rq.transientCycles, fit - 1);
  // Five cycles at least: the classes need the last points of the map and how they move.
  if (cycles < 5)
    throw std::invalid_argument(format(
        "The forward run covers %g cycle(s) of the %g h schedule before the orbit: at least 5 are "
        "needed to tell whether the state at lights-on repeats (a longer LD.txt, or a larger "
        "--transient).",
        cycles, T));
  const std::vector<double> codes = codesOf(job);
  const Eigen::Index m =
      std::clamp<Eigen::Index>(rq.marker, 0, static_cast<Eigen::Index>(codes.size()) - 1);
  useClock(job.params, job.ld, codes);
  const Rhs f = clockRhs();
  const Eigen::Index n = job.states.size();
  const double t0 = s.firstLightsOn + cycles * T;
  // Every step ends on the light switches, so none straddles a jump of the right-hand side.
  Integration in = rq.integration;
  const double inf = std::numeric_limits<double>::infinity();
  in.breakpoints = surroundings::jumpTimes(-inf, inf);
  const Integration fwd = settling(in);

  // The forward run: the state at every lights-on, the marker every 0.05 h over the last cycles.
  const int window = std::min(cycles, 20);
  const double lateFrom = t0 - window * T;
  std::vector<double> times;
  for (int k = 0; k <= cycles; ++k) times.push_back(s.firstLightsOn + k * T);
  for (int k = 0; lateFrom + k * 0.05 < t0; ++k) times.push_back(lateFrom + k * 0.05);
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  times.erase(std::remove_if(times.begin(), times.end(), [](double t) { return t < 0; }),
              times.end());
  std::vector<Vector> strobe;
  std::vector<double> lateT, lateV;
  std::size_t nextOn = 0;
  const Vector y = flow(forwardBudget(f, 0, t0, fwd), 0, t0, job.states, fwd, times,
                        [&](double t, const Vector& x) {
                          while (nextOn <= static_cast<std::size_t>(cycles) &&
                                 s.firstLightsOn + static_cast<double>(nextOn) * T < t)
                            ++nextOn;
                          if (nextOn <= static_cast<std::size_t>(cycles) &&
                              t == s.firstLightsOn + static_cast<double>(nextOn) * T)
                            strobe.push_back(x);
                          if (t >= lateFrom) {
                            lateT.push_back(t);
                            lateV.push_back(outputsAt(t, x)[m]);
                          }
                        });
  if (strobe.size() < static_cast<std::size_t>(cycles) + 1) strobe.push_back(y);
  const Entrainment e = classifyStroboscope(strobe);
  const double latePeriod = crossingPeriod(lateT, lateV);
  const std::string late =
      std::isnan(latePeriod)
          ? std::string("no late rhythm in output column ") + std::to_string(m + 1)
          : format("late period %.4g h", latePeriod);
  OrbitAnalysis a;
  a.free = false;
  a.transientCycles = cycles;
  a.repeat = e.repeat;
  switch (e.kind) {
    case Entrainment::Kind::OneToOne:
      break;
    case Entrainment::Kind::Locked: {
      a.clockCycles = static_cast<int>(std::lround(cyclesPer(lateT, lateV, e.repeat * T)));
      if (!rq.locked)
        throw std::runtime_error(
            format("Locked to the %g h schedule, not entrained 1:1: the state at lights-on "
                   "repeats every %g cycles (%g h), ",
                   T, e.repeat, e.repeat * T) +
            format("with %g clock cycles in them. Use --locked for the orbit over those cycles.",
                   a.clockCycles));
      break;
    }
    case Entrainment::Kind::Unsettled: {
      // The cycles that would do at the rate measured, and whether the schedule holds them.
      const int enough = cycles + e.moreCycles;
      throw std::runtime_error(
          format("Not yet entrained by the %g h schedule after %g cycles: the state at lights-on "
                 "still moves by %.3g (relative) per cycle, ",
                 T, cycles, e.distance) +
          format("shrinking only by the factor %.3g per cycle. Run longer with --transient: "
                 "about %g cycles would settle it",
                 e.contraction, enough) +
          (enough > fit - 1
               ? format(" (LD.txt repeats %g cycles; it needs at least %g).", fit, enough + 1)
               : std::string(".")));
    }
    case Entrainment::Kind::NotEntrained:
      throw std::runtime_error(
          format("Not entrained by the %g h schedule: over the last %g cycles the state at "
                 "lights-on never repeats (",
                 T, e.window) +
          late + format("; it moves by %.3g relative per cycle).", e.distance));
  }
  const double P = e.repeat * T;
  Shooting sh;
  const std::string orbitName = e.repeat == 1 ? "entrained orbit" : "locked orbit";
  a.orbit = forcedOrbit(budgeted(f, "Newton shooting for the " + orbitName,
                                 sh.maxIterations * budgetFor(P, in, variationalCost(in, n)),
                                 "Newton's method needs more than its iterations' share; the "
                                 "orbit may be too unstable or stiff for shooting with this "
                                 "method."),
                        t0, P, y, in, sh);
  // Newton must end where the run was going: an orbit elsewhere is not the entrained rhythm.
  const double moved = ((a.orbit.y0 - y).array().abs() / y.array().abs().max(1e-2)).maxCoeff();
  if (moved > 1e-2)
    throw std::runtime_error(
        "Newton's method for the " + orbitName +
        format(" ended %.3g (relative) away from the state the forward run settles on: that "
               "orbit is not the rhythm the schedule entrains. It is not reported.",
               moved));
  a.period = P;
  verifyClosure(f, a, in, orbitName.c_str());
  const Rhs fs = budgeted(f, "sampling of the " + orbitName,
                          budgetFor((3 + 2 * static_cast<double>(codes.size())) * P, in), kBlowUp);
  sampleOrbit(fs, a, rq.samples, in);
  multipliersOf(a);
  measureColumns(a, codes, fs, in);
  return a;
}

/// Linear interpolation of a periodic sampled curve at time t in [0, T].
double interpolate(const std::vector<double>& v, double T, double t) {
  const int n = static_cast<int>(v.size()) - 1;
  const double s = std::clamp(t / T * n, 0.0, static_cast<double>(n));
  const int k = std::min(static_cast<int>(s), n - 1);
  return v[k] + (s - k) * (v[k + 1] - v[k]);
}

/// The integral of a periodic sampled curve over [a, b], by the trapezoidal rule on a grid
/// at least twice as fine as the samples, the curve interpolated linearly.
double integral(const std::vector<double>& v, double T, double a, double b) {
  const double h = T / static_cast<double>(v.size() - 1);
  const int m = std::max(4, static_cast<int>(std::ceil(2 * (b - a) / h)));
  const auto at = [&](double t) { return interpolate(v, T, std::fmod(t, T)); };
  double sum = 0.5 * (at(a) + at(b));
  for (int i = 1; i < m; ++i) sum += at(a + (b - a) * i / m);
  return sum * (b - a) / m;
}

/// Time of the peak of output column m nearest `expected`, from a run started at the marker
/// state at time 0, with the light at `background` except `pulseLight` over [on, off): the
/// column sampled every 0.01 h over a period around `expected`, then its peak located exactly.
double markerPeak(const Rhs& f, const Vector& yMarker, Eigen::Index m, double T, double expected,
                  double on, double off, double background, double pulseLight,
                  const Integration& in) {
  Vector y = yMarker;
  double t = 0;
  if (off > on) {
    useConstantLight(background);
    if (on > 0) y = flow(f, 0, on, y, in);
    useConstantLight(pulseLight);
    y = flow(f, on, off, y, in);
    t = off;
  }
  useConstantLight(background);
  const double h = 0.01;
  std::vector<double> ts, v;
  std::vector<Vector> states;
  for (double s = expected - T / 2; s <= expected + T / 2; s += h) ts.push_back(s);
  flow(f, t, ts.back(), y, in, ts, [&](double tt, const Vector& yy) {
    v.push_back(outputsAt(tt, yy)[m]);
    states.push_back(yy);
  });
  std::size_t k = 2;
  for (std::size_t i = 2; i + 2 < v.size(); ++i)
    if (v[i] > v[k]) k = i;
  return extremumBetween(f, ts[k - 2], states[k - 2], ts[k + 2], m, true, in).time;
}

}  // namespace

OrbitAnalysis analyseOrbit(const ClockJob& job, const OrbitRequest& request) {
  if (request.samples < 8 || request.transientCycles < 1)
    throw std::invalid_argument("An orbit needs at least 8 samples and one transient cycle.");
  if (!std::isfinite(request.light))
    throw std::invalid_argument(
        format("The constant light must be a finite number, not %g.", request.light));
  // A context of its own: the job's set-up stays with this call, whatever runs beside it.
  context::SimulationContext own;
  const context::ContextBinding bind(own);
  return request.free ? freeRunning(job, request) : entrained(job, request);
}

PrcResult phaseResponseCurves(const ClockJob& job, const PrcRequest& rq) {
  if (rq.phases < 2)
    throw std::invalid_argument("A phase response curve needs two phases or more.");
  if (rq.cycles < 1) throw std::invalid_argument("The shift is read after one cycle or more.");
  if (!(rq.pulseHours > 0) || !std::isfinite(rq.pulseHours))
    throw std::invalid_argument("The pulse must last a positive time.");
  if (!std::isfinite(rq.pulseLight))
    throw std::invalid_argument(
        format("The light of a pulse must be a finite number, not %g.", rq.pulseLight));
  OrbitRequest orq = rq.orbit;
  orq.free = true;
  PrcResult out;
  out.orbit = analyseOrbit(job, orq);
  context::SimulationContext own;
  const context::ContextBinding bind(own);
  const std::vector<double> codes = codesOf(job);
  useClock(job.params, {{0, orq.light}}, codes);
  const OrbitAnalysis& a = out.orbit;
  const double T = a.orbit.period, L = a.light;
  if (rq.pulseHours >= T)
    throw std::invalid_argument(
        format("A pulse of %g h does not fit in the period of %g h.", rq.pulseHours, T));
  const Rhs f = clockRhs();
  const Integration& in = orq.integration;
  const Eigen::Index n = job.states.size();

  // The adjoint along the orbit from the marker, and the light iPRC Z . df/dL.
  const PhaseResponse pr =
      phaseResponse(budgeted(f, "adjoint of the free-running orbit",
                             budgetFor(2 * T, in, 2 * static_cast<double>(n) + 2), kBlowUp),
                    a.orbit, orq.samples, in);
  out.normError = pr.normError;
  out.periodicError = pr.periodicError;
  std::vector<double> q;
  for (std::size_t k = 0; k < pr.z.size(); ++k)
    q.push_back(pr.z[k].dot(lightDerivative(pr.gamma[k], L)));
  useConstantLight(L);

  // The direct PRC: the marker after `cycles` cycles against the unperturbed orbit's, one
  // pulse per task on worker threads, each with a simulation context of its own.
  const double dL = rq.pulseLight - L;
  out.points.resize(static_cast<std::size_t>(rq.phases));
  std::vector<double> expected(out.points.size());
  for (int k = 0; k < rq.phases; ++k) {
    PrcPoint& p = out.points[static_cast<std::size_t>(k)];
    p.time = k * T / rq.phases;
    p.ct = p.time * 24 / T;
    p.iprc = interpolate(q, T, p.time);
    p.iprcShift = dL * integral(q, T, p.time, p.time + rq.pulseHours);
    expected[static_cast<std::size_t>(k)] =
        (rq.cycles + std::ceil((p.time + rq.pulseHours) / T)) * T;
  }
  std::vector<double> reference(out.points.size(), std::nan(""));
  // Each simulated pulse within the hours it integrates, and a fifth more for the peak's search.
  const auto pulseRhs = [&](double expectedPeak) {
    return budgeted(f, format("simulated pulse (peak expected at %.6g h)", expectedPeak),
                    1.2 * budgetFor(expectedPeak + T, in) + 1e5, kBlowUp);
  };
  std::atomic<std::size_t> next{0};
  std::mutex failure;
  std::exception_ptr error;
  const auto work = [&] {
    context::SimulationContext own;
    const context::ContextBinding bind(own);
    useClock(job.params, {{0, L}}, codes);
    for (std::size_t k; (k = next++) < out.points.size();) {
      try {
        PrcPoint& p = out.points[k];
        const auto same = std::find(expected.begin(), expected.end(), expected[k]);
        const double peak = markerPeak(pulseRhs(expected[k]), a.orbit.y0, a.marker, T, expected[k],
                                       p.time, p.time + rq.pulseHours, L, rq.pulseLight, in);
        p.markerTime = peak;
        p.directShift = reference[static_cast<std::size_t>(same - expected.begin())] - peak;
        p.newPhase = std::fmod(p.ct + p.directShift * 24 / T + 48, 24.0);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(failure);
        if (!error) error = std::current_exception();
        next = out.points.size();
      }
    }
  };
  // The unperturbed markers first, once per distinct expected time, then the pulses.
  for (std::size_t k = 0; k < expected.size(); ++k)
    if (std::find(expected.begin(), expected.end(), expected[k]) - expected.begin() ==
        static_cast<std::ptrdiff_t>(k))
      reference[k] =
          markerPeak(pulseRhs(expected[k]), a.orbit.y0, a.marker, T, expected[k], 0, 0, L, L, in);
  const unsigned threads =
      std::max(1u, std::min(rq.threads ? rq.threads : std::thread::hardware_concurrency(),
                            static_cast<unsigned>(rq.phases)));
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < threads; ++w) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
  if (error) std::rethrow_exception(error);

  // The winding number of the phase transition curve: its increments over one cycle of phases.
  double turn = 0;
  for (int k = 0; k < rq.phases; ++k) {
    const double next = out.points[(k + 1) % rq.phases].newPhase;
    double d = next - out.points[k].newPhase;
    d -= 24 * std::round(d / 24);
    turn += d;
  }
  out.type = static_cast<int>(std::lround(turn / 24));
  useConstantLight(L);
  return out;
}

}  // namespace analysis
