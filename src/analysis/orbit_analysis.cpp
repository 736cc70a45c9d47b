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

#include "analysis/format.h"
#include "context/simulation_context.h"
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

/// An extremum of column c of the sampled orbit located again from the orbit itself: the
/// column sampled 100 times more finely over two samples on each side of the coarse one.
Extremum refined(const Rhs& f, const OrbitAnalysis& a, Eigen::Index c, const Extremum& coarse,
                 bool peak, const Integration& in) {
  const int n = static_cast<int>(a.times.size()) - 1;
  const double T = a.orbit.period, h = T / n;
  const int k = (static_cast<int>(std::lround(coarse.time / h)) - 2 + n) % n;
  const double from = a.orbit.t0 + a.times[static_cast<std::size_t>(k)];
  std::vector<double> ts, v;
  for (int i = 0; i <= 400; ++i) ts.push_back(from + i * h / 100);
  flow(f, from, ts.back(), a.states[static_cast<std::size_t>(k)], in, ts,
       [&](double t, const Vector& y) { v.push_back(outputsAt(t, y)[c]); });
  std::size_t j = 1;
  for (std::size_t i = 1; i + 1 < v.size(); ++i)
    if (peak ? v[i] > v[j] : v[i] < v[j]) j = i;
  Extremum e = parabolaVertex(ts[j - 1], v[j - 1], ts[j], v[j], ts[j + 1], v[j + 1]);
  e.time = std::fmod(e.time - a.orbit.t0 + T, T);
  if (T - e.time < 1e-9 * T) e.time = 0;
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
      s.peak = refined(f, a, col, s.peak, true, in);
      s.trough = refined(f, a, col, s.trough, false, in);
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
  if (a.free) {
    double d = INFINITY;
    for (auto mu : a.multipliers) d = std::min(d, std::abs(mu - 1.0));
    a.trivialDistance = d;
  }
}

OrbitAnalysis freeRunning(const ClockJob& job, const OrbitRequest& rq) {
  const std::vector<double> codes = codesOf(job);
  useClock(job.params, {{0, rq.light}}, codes);
  const Rhs f = clockRhs();
  const Integration fwd = settling(rq.integration);

  // Forward run, the marker column sampled every 0.05 h: its rhythm gives the period's guess.
  const Eigen::Index m = rq.marker;
  if (m < 0 || static_cast<std::size_t>(m) >= codes.size())
    throw std::invalid_argument(format("The marker is output column %g, but the job records %g.",
                                       static_cast<double>(m + 1),
                                       static_cast<double>(codes.size())));
  const double span = 24.0 * rq.transientCycles;
  std::vector<double> ts, marker;
  for (int k = 0; k * 0.05 <= span; ++k) ts.push_back(k * 0.05);
  const Vector yEnd = flow(f, 0, ts.back(), job.states, fwd, ts, [&](double t, const Vector& y) {
    marker.push_back(outputsAt(t, y)[m]);
  });
  RhythmOptions ro;
  const Rhythm r = measureRhythm(ts, marker, ro);
  if (r.kind != Rhythm::Kind::Oscillating || r.damping < 0.9)
    throw std::runtime_error(
        format("The job does not oscillate at constant light %g: over %g h, ", rq.light, span) +
        format("output column %g (code %g) shows ", static_cast<double>(m + 1),
               codes[static_cast<std::size_t>(m)]) +
        (r.kind == Rhythm::Kind::Oscillating ? "a damped oscillation (" + r.verdict + ")"
                                             : r.verdict) +
        ". There is no free-running orbit to find.");

  OrbitAnalysis a;
  a.free = true;
  a.light = rq.light;

  // The orbit and its unknown period by collocation (the integral phase condition), seeded
  // with one cycle of the settled run; T's error is the collocation's own estimate from the
  // final mesh halved.
  solvers::BvpMesh seed;
  {
    const int n = 100;
    std::vector<double> st;
    for (int k = 0; k <= n; ++k) st.push_back(ts.back() + k * r.period / n);
    st.back() = ts.back() + r.period;
    std::vector<Vector> sy;
    flow(f, st.front(), st.back(), yEnd, fwd, st,
         [&](double, const Vector& y) { sy.push_back(y); });
    seed.x = Eigen::Map<const Vector>(st.data(), static_cast<Eigen::Index>(st.size()));
    seed.y.resize(yEnd.size(), static_cast<Eigen::Index>(sy.size()));
    for (std::size_t k = 0; k < sy.size(); ++k) seed.y.col(static_cast<Eigen::Index>(k)) = sy[k];
  }
  solvers::PeriodicOrbitOptions po;
  po.RelTol = rq.collocationTol;
  po.AbsTol = 1e-2 * po.RelTol;
  po.NMax = "3000";
  if (rq.integration.jacobian) {
    po.jacobian = [&](const Vector& y, Matrix& J) { rq.integration.jacobian(0, y, J); };
  }
  const solvers::AutonomousRhs g = [&f](const Vector& y, Vector& dy) { f(0, y, dy); };
  solvers::PeriodicOrbit c;
  try {
    c = solvers::periodicOrbit(g, seed, po);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("The collocation search for the free-running orbit "
                                         "failed: ") +
                             e.what());
  }
  if (c.status != solvers::BvpStatus::Converged)
    throw std::runtime_error("The collocation search for the free-running orbit failed: " +
                             c.message);
  a.period = c.period;
  a.periodError = c.periodError;
  a.meshPoints = static_cast<int>(c.t.size());

  // Move the start to the marker, the peak of output column 1; Newton shooting with the
  // variational equations from there gives the monodromy matrix (and the period again).
  Orbit o;
  o.y0 = c.y.col(0);
  o.period = c.period;
  a.orbit = o;
  sampleOrbit(f, a, rq.samples, rq.integration);
  const std::vector<double> v0 = column(a, m);
  const auto [lo, hi] = std::minmax_element(v0.begin(), v0.end());
  if (!(*hi - *lo > 1e-9 * std::max(std::abs(*hi), std::abs(*lo))))
    throw std::runtime_error(
        format("Output column %g (code %g) does not vary along the free-running orbit, so it "
               "cannot mark the phase: choose a column that oscillates as the marker.",
               static_cast<double>(m + 1), codes[static_cast<std::size_t>(m)]));
  double tMarker = cyclicExtremum(v0, a.period, true).time;
  {
    // The marker to within the fine grid's precision: column 1 sampled 100 times more
    // finely over two coarse steps on each side of its peak.
    const double h = a.period / rq.samples, from = tMarker - 2 * h;
    std::vector<double> ts, v;
    for (int k = 0; k <= 400; ++k) ts.push_back(from + k * h / 100);
    const Vector yFrom = from > 0 ? flow(f, 0, from, o.y0, rq.integration)
                                  : flow(f, 0, from + a.period, o.y0, rq.integration);
    flow(f, ts.front(), ts.back(), yFrom, rq.integration, ts,
         [&](double t, const Vector& y) { v.push_back(outputsAt(t, y)[m]); });
    const std::size_t k =
        static_cast<std::size_t>(std::max_element(v.begin() + 1, v.end() - 1) - v.begin());
    tMarker = parabolaVertex(ts[k - 1], v[k - 1], ts[k], v[k], ts[k + 1], v[k + 1]).time;
    if (tMarker < 0) tMarker += a.period;
  }
  const Vector yMarker = tMarker > 0 ? flow(f, 0, tMarker, o.y0, rq.integration) : o.y0;
  a.orbit = freeOrbit(f, yMarker, o.period, rq.integration);
  a.periodShooting = a.orbit.period;
  sampleOrbit(f, a, rq.samples, rq.integration);
  multipliersOf(a);
  measureColumns(a, codes, f, rq.integration);
  // The orbit starts at the peak of column 1: its time is 0 by construction.
  a.marker = static_cast<int>(m);
  a.columns[static_cast<std::size_t>(m)].peak.time = a.columns[static_cast<std::size_t>(m)].phase =
      0;
  return a;
}

OrbitAnalysis entrained(const ClockJob& job, const OrbitRequest& rq) {
  const LightSchedule s = lightSchedule(job.ld);
  const int fit =
      static_cast<int>(std::floor((s.lastLightsOn - s.firstLightsOn) / s.period + 1e-9));
  const int cycles = std::min(rq.transientCycles, fit - 1);
  if (cycles < 1)
    throw std::runtime_error(format(
        "The light-dark schedule repeats for %g cycle(s) of %g h only: the entrained orbit needs "
        "at least two (one to settle, one for the orbit).",
        fit, s.period));
  const std::vector<double> codes = codesOf(job);
  useClock(job.params, job.ld, codes);
  const Rhs f = clockRhs();
  const double t0 = s.firstLightsOn + cycles * s.period;
  // Every step ends on the light switches, so none straddles a jump of the right-hand side.
  Integration in = rq.integration;
  const double inf = std::numeric_limits<double>::infinity();
  in.breakpoints = surroundings::jumpTimes(-inf, inf);
  const Vector y = flow(f, 0, t0, job.states, settling(in));

  OrbitAnalysis a;
  a.free = false;
  a.orbit = forcedOrbit(f, t0, s.period, y, in);
  a.period = s.period;
  sampleOrbit(f, a, rq.samples, in);
  multipliersOf(a);
  measureColumns(a, codes, f, in);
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
/// state at time 0, with the light at `background` except `pulseLight` over [on, off).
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
  for (double s = expected - T / 2; s <= expected + T / 2; s += h) ts.push_back(s);
  flow(f, t, ts.back(), y, in, ts,
       [&](double tt, const Vector& yy) { v.push_back(outputsAt(tt, yy)[m]); });
  std::size_t k = 1;
  for (std::size_t i = 1; i + 1 < v.size(); ++i)
    if (v[i] > v[k]) k = i;
  return parabolaVertex(ts[k - 1], v[k - 1], ts[k], v[k], ts[k + 1], v[k + 1]).time;
}

}  // namespace

OrbitAnalysis analyseOrbit(const ClockJob& job, const OrbitRequest& request) {
  if (request.samples < 8 || request.transientCycles < 1)
    throw std::invalid_argument("An orbit needs at least 8 samples and one transient cycle.");
  return request.free ? freeRunning(job, request) : entrained(job, request);
}

PrcResult phaseResponseCurves(const ClockJob& job, const PrcRequest& rq) {
  if (rq.phases < 2)
    throw std::invalid_argument("A phase response curve needs two phases or more.");
  if (rq.cycles < 1) throw std::invalid_argument("The shift is read after one cycle or more.");
  if (!(rq.pulseHours > 0)) throw std::invalid_argument("The pulse must last a positive time.");
  OrbitRequest orq = rq.orbit;
  orq.free = true;
  PrcResult out;
  out.orbit = analyseOrbit(job, orq);
  const OrbitAnalysis& a = out.orbit;
  const double T = a.orbit.period, L = a.light;
  if (rq.pulseHours >= T)
    throw std::invalid_argument(
        format("A pulse of %g h does not fit in the period of %g h.", rq.pulseHours, T));
  const Rhs f = clockRhs();
  const Integration& in = orq.integration;

  // The adjoint along the orbit from the marker, and the light iPRC Z . df/dL.
  const PhaseResponse pr = phaseResponse(f, a.orbit, orq.samples, in);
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
  const std::vector<double> codes = codesOf(job);
  std::vector<double> reference(out.points.size(), std::nan(""));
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
        const double peak = markerPeak(f, a.orbit.y0, a.marker, T, expected[k], p.time,
                                       p.time + rq.pulseHours, L, rq.pulseLight, in);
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
      reference[k] = markerPeak(f, a.orbit.y0, a.marker, T, expected[k], 0, 0, L, L, in);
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
