// The region of 1:1 entrainment from classified forward runs, its edges by bisection.
#include "maps/entrainment_map.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>

#include "analysis/entrainment.h"
#include "context/simulation_context.h"
#include "maps/edge_continuation.h"
#include "surroundings/jumps.h"

namespace maps {

namespace {

std::string formatted(const char* fmt, double a, double b = 0, double c = 0) {
  char buf[240];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

/// Runs work(i) for i in [0, n) on `threads` workers; the first exception is rethrown.
template <class F>
void parallelFor(std::size_t n, unsigned threads, const F& work) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr error;
  std::atomic<bool> failed{false};
  const auto run = [&] {
    for (std::size_t i; !failed && (i = next++) < n;) {
      try {
        work(i);
      } catch (...) {
        if (!failed.exchange(true)) error = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  const unsigned m = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(n)));
  for (unsigned k = 1; k < m; ++k) pool.emplace_back(run);
  run();
  for (std::thread& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

/// The state at a lights-on after the stroboscopic map of the schedule `ld` (lights-on at 0 and
/// every T h) has settled: run cycle by cycle from y until its step per cycle is at rest, until
/// it moves with no sign of shrinking, until the rate at which it shrinks could not bring it to
/// rest within `most` cycles, or `most` cycles have run. Near an edge the map contracts slowly,
/// and a run cut after a fixed transient would be refused though it entrains. The rate is read
/// from the envelope of the steps (the largest over a window against the window before), not
/// from successive steps: with a complex leading multiplier the perturbation turns from cycle to
/// cycle, so successive steps rise and fall while it decays, and after a few cycles it may come
/// back near where it was (a turn by nearly a quarter looks locked to four cycles).
analysis::Vector settle(const analysis::ClockJob& job, const std::vector<std::vector<double>>& ld,
                        double T, analysis::Vector y, const analysis::Integration& given, int first,
                        int most) {
  context::SimulationContext own;
  const context::ContextBinding bind(own);
  analysis::useClock(job.params, ld, {});
  const analysis::Rhs f = analysis::clockRhs();
  analysis::Integration in = given;
  in.relTol = std::max(in.relTol, 1e-8);
  in.absTol = std::max(in.absTol, 1e-10);
  in.breakpoints = surroundings::jumpTimes(0, T);
  // The envelope over windows longer than the beat of a step turning by nearly a quarter (or a
  // third, a half) per cycle, judged every ten cycles; a run is given up only when two judgements
  // in a row say so.
  constexpr int kWindow = 30, kEvery = 10;
  constexpr double kAtRest = 1e-6;  // relative step per cycle well below the classification's
  std::vector<double> step;         // relative step of each cycle
  int hopeless = 0;
  for (int k = 1; k <= most; ++k) {
    const analysis::Vector before = y;
    y = analysis::flow(f, 0, T, y, in);
    if (!y.allFinite()) break;
    step.push_back(((y - before).array().abs() / y.array().abs().max(1e-2)).maxCoeff());
    if (k < first || k % kEvery != 0) continue;
    const auto last = step.end();
    const std::ptrdiff_t w = std::min(kWindow, k / 2);
    const double recent = *std::max_element(last - w, last);
    if (recent <= kAtRest) break;
    if (k < 2 * kEvery) continue;
    const double earlier = *std::max_element(last - 2 * w, last - w);
    // Moving with no sign of shrinking (more cycles would not change the class), or shrinking
    // too slowly to come to rest within the cycles left.
    const double rate = std::pow(recent / earlier, 1.0 / static_cast<double>(w));
    const bool stuck =
        !(recent < 0.99 * earlier) || std::log(kAtRest / recent) / std::log(rate) > most - k;
    hopeless = stuck ? hopeless + 1 : 0;
    if (hopeless == 2) break;
  }
  return y;
}

/// The modulus above which the leading multiplier at an edge is taken as crossing there.
constexpr double kNearUnitCircle = 0.85;

double levelAt(const EntrainmentRequest& rq, int i) {
  return rq.levels == 1 ? rq.levelFrom
                        : rq.levelFrom + (rq.levelTo - rq.levelFrom) * i / (rq.levels - 1);
}

}  // namespace

std::vector<std::vector<double>> squareSchedule(double T, double photo, double light, double dark,
                                                int cycles) {
  std::vector<std::vector<double>> rows;
  for (int k = 0; k < cycles; ++k) {
    rows.push_back({k * T, light});
    rows.push_back({k * T + photo, dark});
  }
  rows.push_back({cycles * T, light});
  return rows;
}

EntrainmentPoint classifyPoint(const analysis::ClockJob& job, const EntrainmentRequest& rq,
                               const EntrainmentMap& fixed, double level, double T,
                               const analysis::Vector& start) {
  EntrainmentPoint p;
  p.level = level;
  p.T = T;
  p.phase = std::nan("");
  const double light = fixed.photoperiod ? fixed.light : level;
  const double photo = fixed.photoperiod ? level : fixed.lightFraction * T;
  analysis::ClockJob j = job;
  // Room for the transient, the orbit's cycle and its closing run.
  j.ld = squareSchedule(T, photo, light, fixed.dark, rq.orbit.transientCycles + 4);
  if (start.size() == job.states.size()) j.states = start;
  analysis::OrbitRequest orq = rq.orbit;
  orq.free = false;
  orq.locked = true;
  orq.transientGiven = false;
  try {
    if (!(photo > 0 && photo < T) || light == fixed.dark)
      throw std::runtime_error("the light never changes: there is no schedule to entrain to");
    j.states = settle(j, squareSchedule(T, photo, light, fixed.dark, 2), T, j.states,
                      orq.integration, orq.transientCycles, 100 * orq.transientCycles);
    const analysis::OrbitAnalysis a = analysis::analyseOrbit(j, orq);
    p.repeat = a.repeat;
    p.entrained = a.repeat == 1;
    if (!p.entrained) {
      p.why = formatted("locked: the state repeats every %g cycles", a.repeat);
      return p;
    }
    p.y0 = a.orbit.y0;
    const std::size_t c = static_cast<std::size_t>(rq.column);
    if (c < a.columns.size()) p.phase = a.columns[c].phase;
    for (const auto& mu : a.multipliers)
      if (std::abs(mu) > std::abs(p.leading)) p.leading = mu;
  } catch (const std::runtime_error& e) {
    p.why = e.what();
  }
  return p;
}

namespace {

/// The widest distance, h, of a continued edge from the bisection's bracket at a grid level.
constexpr double kCrossCheck = 0.05;
/// The largest miss, h, of the continuation's predictor before the level step is halved.
constexpr double kBend = 0.02;

/// The fold and torus edges of the bisection linked into chains from level to level (same side
/// and kind, on neighbouring levels, the nearest in T), each chain located and followed as a
/// curve of the bifurcation from its first level's orbit inside; where a curve stops, the next
/// level's edge starts a new one. Chains run in parallel, each on a simulation context of its
/// own.
/// The bifurcation an edge is continued as: its kind, or for an edge of kind "other" (its
/// multiplier further inside the unit circle, as on a coarse bracket) the kind its multiplier's
/// type names, when it joins a chain begun by a fold or torus edge next to it; empty for none.
std::string bifurcation(const EntrainmentEdge& e) {
  if (e.kind == "fold" || e.kind == "torus") return e.kind;
  if (e.kind != "other" || std::abs(e.multiplier) == 0) return "";
  if (std::abs(e.multiplier.imag()) > 1e-9 * std::abs(e.multiplier)) return "torus";
  return e.multiplier.real() > 0 ? "fold" : "";
}

void continueEdges(const analysis::ClockJob& job, const EntrainmentRequest& rq, EntrainmentMap& m,
                   unsigned threads) {
  std::vector<int> levelIndex;
  for (const EntrainmentEdge& e : m.edges) {
    int l = 0;
    while (l + 1 < rq.levels && levelAt(rq, l) != e.level) ++l;
    levelIndex.push_back(l);
  }
  std::vector<std::vector<std::size_t>> chains;
  for (std::size_t i = 0; i < m.edges.size(); ++i) {
    const EntrainmentEdge& e = m.edges[i];
    const std::string kind = bifurcation(e);
    if (kind.empty()) continue;
    std::vector<std::size_t>* best = nullptr;
    for (auto& c : chains) {
      const EntrainmentEdge& last = m.edges[c.back()];
      if (last.lower == e.lower && bifurcation(last) == kind &&
          levelIndex[c.back()] == levelIndex[i] - 1 &&
          std::abs(last.T - e.T) <= std::max(2 * rq.tStep, 2.0) &&
          (!best || std::abs(last.T - e.T) < std::abs(m.edges[best->back()].T - e.T)))
        best = &c;
    }
    if (best)
      best->push_back(i);
    else if (e.kind == kind)  // a chain starts only where the multiplier nears the unit circle
      chains.push_back({i});
  }

  // One segment per pair of neighbouring edges of a chain (and one for a chain of one edge):
  // located from the bisection's orbit at its first level and followed to the next, the
  // secant's first step aimed at the bisection's edge there. Segments run in parallel.
  struct Segment {
    std::size_t chain = 0, k = 0;
    std::vector<EdgePoint> points;
    bool reached = false;  // the segment's last level
    std::vector<std::string> notes;
  };
  std::vector<Segment> segments;
  for (std::size_t c = 0; c < chains.size(); ++c)
    for (std::size_t k = 0; k == 0 || k + 1 < chains[c].size(); ++k) {
      Segment sg;
      sg.chain = c;
      sg.k = k;
      segments.push_back(std::move(sg));
    }
  const char* axis = m.photoperiod ? "photoperiod" : "light";
  const auto name = [&](const EntrainmentEdge& e) {
    return std::string(e.lower ? "lower " : "upper ") + bifurcation(e) + " edge at " + axis + " " +
           formatted("%g", e.level);
  };
  parallelFor(segments.size(), threads, [&](std::size_t si) {
    context::SimulationContext own;
    const context::ContextBinding bind(own);
    ForcedFamily family;
    family.at = [&](double T, double level) {
      const double light = m.photoperiod ? m.light : level;
      const double photo = m.photoperiod ? level : m.lightFraction * T;
      analysis::useClock(job.params, squareSchedule(T, photo, light, m.dark, 2), {});
      return ForcedSystem{analysis::clockRhs(), surroundings::jumpTimes(0, T)};
    };
    family.integration = rq.orbit.integration;
    if (!family.integration.jacobian) family.integration.jacobian = analysis::clockJacobian();
    EdgeOptions options;
    options.tolerance = rq.edgeTolerance;
    // At least one point between grid levels, more where the edge leaves the secant by more
    // than the curve's drawing needs.
    options.bend = kBend;
    options.maxLevelStep = rq.levels > 1 ? 0.5 * (rq.levelTo - rq.levelFrom) / (rq.levels - 1) : 0;
    Segment& sg = segments[si];
    const std::vector<std::size_t>& chain = chains[sg.chain];
    const EntrainmentEdge& e = m.edges[chain[sg.k]];
    const EdgeKind kind = bifurcation(e) == "fold" ? EdgeKind::Fold : EdgeKind::Torus;
    EdgePoint start;
    try {
      start = locateEdge(family, kind, !e.lower, e.level, e.inside, e.y0, options);
    } catch (const std::runtime_error& x) {
      sg.notes.push_back(name(e) + ": not continued (" + x.what() + ")");
      return;
    }
    if (sg.k + 1 >= chain.size()) {
      sg.points.push_back(start);
      sg.reached = true;
      return;
    }
    const EntrainmentEdge& next = m.edges[chain[sg.k + 1]];
    EdgePoint ahead;
    ahead.level = next.level;
    ahead.T = next.T;
    ahead.y0 = next.y0;
    const EdgeCurve c = continueEdge(family, kind, !e.lower, start, {next.level}, options, &ahead);
    sg.points = c.points;
    sg.reached = c.stopped.empty();
    if (!sg.reached) sg.notes.push_back(name(e) + ": " + c.stopped);
  });

  // The segments of a chain joined into curves: a segment's last point is the next one's
  // first, located from the bisection's orbit there (both kept apart when they disagree).
  for (std::size_t c = 0; c < chains.size(); ++c) {
    std::vector<EntrainmentEdge> rows;
    const auto flush = [&] {
      if (rows.empty()) return;
      const int id = m.continued.empty() ? 0 : m.continued.back().curve + 1;
      for (EntrainmentEdge& row : rows) {
        row.curve = id;
        m.continued.push_back(std::move(row));
      }
      rows.clear();
    };
    for (Segment& sg : segments) {
      if (sg.chain != c) continue;
      for (std::string& n : sg.notes) m.notes.push_back(std::move(n));
      if (sg.points.empty()) {
        flush();
        continue;
      }
      const EntrainmentEdge& e = m.edges[chains[c][sg.k]];
      if (!rows.empty()) {
        const double gap = std::abs(rows.back().T - sg.points.front().T);
        if (rows.back().level == sg.points.front().level && gap <= 10 * rq.edgeTolerance)
          rows.pop_back();
        else
          flush();
      }
      for (const EdgePoint& p : sg.points) {
        EntrainmentEdge row;
        row.level = p.level;
        row.T = p.T;
        row.inside = p.Tnear;
        row.outside = std::nan("");
        row.lower = e.lower;
        row.kind = bifurcation(e);
        row.multiplier = p.multiplier;
        row.phase = std::nan("");
        row.method = "continued";
        row.error = p.error;
        row.y0 = p.y0;
        rows.push_back(row);
      }
      if (!sg.reached) flush();
    }
    flush();
  }
  // The cross-check at each grid level: the bisection's bracket there.
  for (const EntrainmentEdge& p : m.continued)
    for (const EntrainmentEdge& b : m.edges)
      if (b.level == p.level && b.lower == p.lower && bifurcation(b) == p.kind &&
          std::abs(b.T - p.T) <= std::max(2 * rq.tStep, 2.0)) {
        const double lo = std::min(b.inside, b.outside), hi = std::max(b.inside, b.outside);
        const double off = std::max(lo - p.T, p.T - hi);
        if (off > kCrossCheck)
          m.notes.push_back(name(b) +
                            formatted(": continued to T = %.4f h, %.3g h outside", p.T, off) +
                            formatted(" the bisection's bracket [%.4f, %.4f] h", lo, hi));
      }
}

}  // namespace

EntrainmentMap entrainmentMap(const analysis::ClockJob& job, const EntrainmentRequest& rq) {
  if (!(std::isfinite(rq.tFrom) && std::isfinite(rq.tTo) && rq.tFrom > 0 && rq.tTo > rq.tFrom))
    throw std::invalid_argument(
        formatted("The periods T must run from a positive value up to a larger one, not "
                  "%g:%g.",
                  rq.tFrom, rq.tTo));
  if (!(rq.tStep > 0 && (rq.tTo - rq.tFrom) / rq.tStep <= 1000))
    throw std::invalid_argument(formatted(
        "The grid's T step %g h must be positive and give at most 1000 periods.", rq.tStep));
  if (!(rq.precision > 0 && rq.precision < rq.tStep))
    throw std::invalid_argument(
        formatted("The edges' precision %g h must be positive and below the T step %g h.",
                  rq.precision, rq.tStep));
  if (rq.levels < 1 || rq.levels > 200 || !std::isfinite(rq.levelFrom) ||
      !std::isfinite(rq.levelTo) || rq.levelFrom < 0 || rq.levelTo < rq.levelFrom)
    throw std::invalid_argument(
        std::string(rq.photoperiod ? "The photoperiod" : "The light") +
        formatted(" axis must run over non-negative values upwards (%g:%g) with 1 to 200 levels.",
                  rq.levelFrom, rq.levelTo));
  if (rq.photoperiod && !(rq.levelTo < rq.tFrom))
    throw std::invalid_argument(formatted(
        "The photoperiods (up to %g h) must be shorter than the shortest period T (%g h).",
        rq.levelTo, rq.tFrom));
  if (rq.column < 0 ||
      (!job.codes.empty() && static_cast<std::size_t>(rq.column) >= job.codes.size()))
    throw std::invalid_argument(formatted("The output column %g is not one of the job's %g.",
                                          rq.column + 1, static_cast<double>(job.codes.size())));
  for (const auto& row : job.ld)
    if (row.size() != 2)
      throw std::invalid_argument(
          "The job's LD.txt rows carry more than one light value: the entrainment map varies "
          "one light level and needs rows of time and light.");

  EntrainmentMap m;
  m.photoperiod = rq.photoperiod;
  // The schedules' fixed parts from the job's own: dark and light levels, the light's fraction.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const auto& row : job.ld) {
    lo = std::min(lo, row[1]);
    hi = std::max(hi, row[1]);
  }
  m.dark = std::isfinite(lo) ? lo : 0;
  m.light = std::isnan(rq.light) ? (std::isfinite(hi) ? hi : 1) : rq.light;
  m.lightFraction = rq.lightFraction;
  if (std::isnan(m.lightFraction)) {
    m.lightFraction = 0.5;
    try {
      const analysis::LightSchedule s = analysis::lightSchedule(job.ld);
      for (const auto& row : job.ld)
        if (row[0] > s.firstLightsOn && row[1] < hi) {
          m.lightFraction = (row[0] - s.firstLightsOn) / s.period;
          break;
        }
    } catch (const std::exception&) {
      // no periodic schedule in the job: half the cycle lit
    }
  }
  if (!(m.lightFraction > 0 && m.lightFraction < 1))
    throw std::invalid_argument(
        formatted("The light's fraction of the cycle (%g) must lie strictly between 0 and 1.",
                  m.lightFraction));
  if (rq.photoperiod && !(m.light > m.dark))
    throw std::invalid_argument(
        formatted("The light level %g of the photoperiod map must be brighter than the dark %g.",
                  m.light, m.dark));

  const unsigned threads =
      rq.threads ? rq.threads : std::max(1u, std::thread::hardware_concurrency());
  const int nT = static_cast<int>(std::floor((rq.tTo - rq.tFrom) / rq.tStep + 1e-9)) + 1;
  std::vector<double> Ts;
  Ts.reserve(static_cast<std::size_t>(nT) + 1);
  for (int i = 0; i < nT; ++i) Ts.push_back(rq.tFrom + i * rq.tStep);
  if (rq.tTo - Ts.back() > 1e-9) Ts.push_back(rq.tTo);
  m.grid.resize(static_cast<std::size_t>(rq.levels) * Ts.size());
  parallelFor(m.grid.size(), threads, [&](std::size_t i) {
    const int l = static_cast<int>(i / Ts.size());
    m.grid[i] = classifyPoint(job, rq, m, levelAt(rq, l), Ts[i % Ts.size()]);
  });

  // The edges: neighbours on a row of which one entrains, bisected in T from there.
  struct Bracket {
    std::size_t in, out;
  };
  std::vector<Bracket> brackets;
  for (int l = 0; l < rq.levels; ++l)
    for (std::size_t i = 0; i + 1 < Ts.size(); ++i) {
      const std::size_t a = static_cast<std::size_t>(l) * Ts.size() + i, b = a + 1;
      if (m.grid[a].entrained != m.grid[b].entrained)
        brackets.push_back(m.grid[a].entrained ? Bracket{a, b} : Bracket{b, a});
    }
  m.edges.resize(brackets.size());
  parallelFor(brackets.size(), threads, [&](std::size_t e) {
    EntrainmentPoint in = m.grid[brackets[e].in];
    double out = m.grid[brackets[e].out].T;
    while (std::abs(out - in.T) > rq.precision) {
      const double mid = 0.5 * (in.T + out);
      EntrainmentPoint p = classifyPoint(job, rq, m, in.level, mid, in.y0);
      if (p.entrained)
        in = std::move(p);
      else
        out = mid;
    }
    EntrainmentEdge& edge = m.edges[e];
    edge.level = in.level;
    edge.inside = in.T;
    edge.outside = out;
    edge.T = 0.5 * (in.T + out);
    edge.lower = out < in.T;
    edge.multiplier = in.leading;
    edge.phase = in.phase;
    edge.error = 0.5 * std::abs(out - in.T);
    edge.y0 = in.y0;
    // Only a multiplier near the unit circle marks a bifurcation of the entrained orbit; one well
    // inside says the runs beyond leave an orbit still stable (for another attractor).
    const bool real = std::abs(in.leading.imag()) <= 1e-9 * std::abs(in.leading);
    if (std::abs(in.leading) < kNearUnitCircle)
      edge.kind = "other";
    else
      edge.kind = !real ? "torus" : in.leading.real() > 0 ? "fold" : "period-doubling";
  });
  if (rq.continueEdges) continueEdges(job, rq, m, threads);
  return m;
}

std::string regionCsv(const EntrainmentMap& map) {
  std::string s = map.photoperiod ? "photoperiod" : "light";
  s += ",T,kind,side,T_inside,T_outside,mu_re,mu_im,mu_abs,phase_zt,method,curve,error\n";
  char buf[400];
  const auto number = [](double x, const char* fmt) {
    char b[40] = "";
    if (std::isfinite(x)) std::snprintf(b, sizeof b, fmt, x);
    return std::string(b);
  };
  for (const auto* rows : {&map.edges, &map.continued})
    for (const EntrainmentEdge& e : *rows) {
      std::snprintf(buf, sizeof buf, "%.10g,%.8f,%s,%s,%.8f,%s,%.8g,%.8g,%.8g,%s,%s,%s,%.3g\n",
                    e.level, e.T, e.kind.c_str(), e.lower ? "lower" : "upper", e.inside,
                    number(e.outside, "%.8f").c_str(), e.multiplier.real(), e.multiplier.imag(),
                    std::abs(e.multiplier), number(e.phase, "%.6f").c_str(), e.method.c_str(),
                    e.curve >= 0 ? std::to_string(e.curve).c_str() : "", e.error);
      s += buf;
    }
  return s;
}

std::string phaseCsv(const EntrainmentMap& map) {
  std::string s = map.photoperiod ? "photoperiod" : "light";
  s += ",T,entrained,repeat,phase_zt,mu_abs\n";
  char buf[240];
  for (const EntrainmentPoint& p : map.grid) {
    if (p.entrained)
      std::snprintf(buf, sizeof buf, "%.10g,%.10g,1,1,%.6f,%.8g\n", p.level, p.T, p.phase,
                    std::abs(p.leading));
    else
      std::snprintf(buf, sizeof buf, "%.10g,%.10g,0,%d,,\n", p.level, p.T, p.repeat);
    s += buf;
  }
  return s;
}

}  // namespace maps
