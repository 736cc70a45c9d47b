// Folds and torus points of a forced orbit located in T and followed through a second parameter.
#include "maps/edge_continuation.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "analysis/budget.h"

namespace maps {

namespace {

std::string formatted(const char* fmt, double a, double b = 0, double c = 0) {
  char buf[320];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

/// One forced orbit: its T, its distance m from the edge's condition (fold: 1 - the real
/// multiplier nearest +1; torus: 1 - the modulus of the leading complex pair) and its state.
struct Sample {
  double T = 0, m = 0;
  analysis::Vector y0;
  std::complex<double> mu;
};

Sample solveAt(const ForcedFamily& family, EdgeKind kind, double level, double T,
               const analysis::Vector& guess) {
  const ForcedSystem sys = family.at(T, level);
  analysis::Integration in = family.integration;
  in.breakpoints = sys.breakpoints;
  // A Newton iterate far off (beyond a fold) can drive the integration into states where its
  // steps shrink without end: each solve may call f only so many times, a few times what a
  // solve that converges in every allowed iteration takes (the variational flow differences f
  // twice per state per stage unless J is given; a plain integration takes evaluationsPerHour
  // per hour).
  const double n = static_cast<double>(guess.size());
  const analysis::EvaluationBudget budget(formatted("shooting solve at T = %.6g h", T),
                                          (family.shooting.maxIterations + 1) *
                                              (in.jacobian ? 1 : 2 * n + 1) * (T + 1) *
                                              analysis::evaluationsPerHour(in.relTol) / 50,
                                          "the forced orbit does not exist there");
  const analysis::Orbit o =
      analysis::forcedOrbit(budget.wrap(sys.f), 0, T, guess, in, family.shooting);
  const auto mus = analysis::floquetMultipliers(o.monodromy);
  Sample s;
  s.T = T;
  s.y0 = o.y0;
  bool found = false;
  for (const std::complex<double>& mu : mus) {
    const bool complex = std::abs(mu.imag()) > 1e-9 * std::abs(mu);
    if (kind == EdgeKind::Fold) {
      if (!found || std::abs(mu - 1.0) < std::abs(s.mu - 1.0)) s.mu = mu;
      found = true;
    } else if (complex && (!found || std::abs(mu) > std::abs(s.mu))) {
      s.mu = mu;
      found = true;
    }
  }
  if (!found)
    throw std::runtime_error(
        formatted("the forced orbit at T = %.6g h has no complex pair of multipliers to cross "
                  "the unit circle",
                  T));
  s.m = kind == EdgeKind::Fold ? 1 - s.mu.real() : 1 - std::abs(s.mu);
  return s;
}

/// Solves at T from the guess; where the orbit is not found (T beyond a fold), retries halfway
/// back towards `back` (a T where it was found) a few times.
Sample solveTowards(const ForcedFamily& family, EdgeKind kind, double level, double T, double back,
                    const analysis::Vector& guess, int& orbits) {
  for (int tries = 0;; ++tries) {
    ++orbits;
    try {
      return solveAt(family, kind, level, T, guess);
    } catch (const std::runtime_error&) {
      if (tries == 5) throw;
      T = 0.5 * (T + back);
    }
  }
}

EdgePoint pointFrom(const std::vector<Sample>& samples, double level, double T, double error,
                    int orbits) {
  const auto near =
      std::min_element(samples.begin(), samples.end(),
                       [](const auto& a, const auto& b) { return std::abs(a.m) < std::abs(b.m); });
  EdgePoint p;
  p.level = level;
  p.T = T;
  p.error = error;
  p.Tnear = near->T;
  p.y0 = near->y0;
  p.multiplier = near->mu;
  p.orbits = orbits;
  return p;
}

EdgePoint locateFold(const ForcedFamily& family, double dir, double level,
                     std::vector<Sample> samples, int orbits, const EdgeOptions& o) {
  double estimate = std::nan("");
  for (;;) {
    std::sort(samples.begin(), samples.end(),
              [](const Sample& a, const Sample& b) { return std::abs(a.m) < std::abs(b.m); });
    const Sample &a = samples[0], &b = samples[1];
    // T = T_fold + c2 m^2 + c3 m^3 through the three orbits nearest the fold; T_fold + c2 m^2
    // through two while the cubic's curvature points the wrong way (orbits far from the fold).
    // On the entrained side T lies below an upper fold (c2 < 0) and above a lower one.
    double Tf = 0, c2 = 0, c3 = 0;
    if (samples.size() >= 3) {
      Eigen::Matrix3d A;
      Eigen::Vector3d r;
      for (int i = 0; i < 3; ++i) {
        const double m = samples[static_cast<std::size_t>(i)].m;
        A.row(i) << 1, m * m, m * m * m;
        r(i) = samples[static_cast<std::size_t>(i)].T;
      }
      const Eigen::Vector3d c = A.colPivHouseholderQr().solve(r);
      Tf = c(0);
      c2 = c(1);
      c3 = c(2);
    }
    if (!(std::isfinite(Tf) && dir * c2 < 0)) {
      c2 = (b.T - a.T) / (b.m * b.m - a.m * a.m);
      c3 = 0;
      Tf = a.T - c2 * a.m * a.m;
    }
    if (!(std::isfinite(Tf) && dir * c2 < 0))
      throw std::runtime_error(
          formatted("the orbits near T = %.6g h do not approach a fold: the real multiplier "
                    "nearest +1 (%.6g) does not move towards it as T moves ",
                    a.T, 1 - a.m) +
          (dir > 0 ? "up" : "down"));
    const double change = std::abs(Tf - estimate);
    estimate = Tf;
    if (samples.size() >= 3 && (change <= o.tolerance || std::abs(a.m) < 1e-5))
      return pointFrom(samples, level, Tf, change, orbits);
    if (orbits >= o.maxOrbits)
      throw std::runtime_error(formatted(
          "the fold was not located to %.3g h within %g shooting solves (last change %.3g h)",
          o.tolerance, o.maxOrbits, change));
    // The next orbit a third of the smallest m from the fold, its state interpolated in m.
    // Far from the fold the fit extrapolates: no trial moves more than four times the spacing
    // of the two orbits nearest the fold (nor less than the first step).
    const double m = a.m / 3;
    const double reach = std::max(4 * std::abs(a.T - b.T), o.firstStep);
    const double T = std::clamp(Tf + c2 * m * m + c3 * m * m * m, a.T - reach, a.T + reach);
    const analysis::Vector guess = a.y0 + (m - a.m) / (b.m - a.m) * (b.y0 - a.y0);
    samples.push_back(solveTowards(family, EdgeKind::Fold, level, T, a.T, guess, orbits));
  }
}

EdgePoint locateTorus(const ForcedFamily& family, double level, std::vector<Sample> samples,
                      int orbits, const EdgeOptions& o) {
  for (;;) {
    const Sample &a = samples[samples.size() - 2], &b = samples.back();
    if (a.m == b.m)
      throw std::runtime_error(formatted(
          "the leading complex pair keeps the modulus %.6g between T = %.6g and %.6g h: no "
          "crossing of the unit circle to locate",
          1 - a.m, a.T, b.T));
    double step = -b.m * (b.T - a.T) / (b.m - a.m);
    step = std::clamp(step, -1.0, 1.0);
    const double T = b.T + step;
    if (std::abs(step) <= o.tolerance) return pointFrom(samples, level, T, std::abs(step), orbits);
    if (orbits >= o.maxOrbits)
      throw std::runtime_error(formatted(
          "the torus point was not located to %.3g h within %g shooting solves (last step %.3g h)",
          o.tolerance, o.maxOrbits, step));
    const analysis::Vector guess = b.y0 + (T - b.T) / (b.T - a.T) * (b.y0 - a.y0);
    samples.push_back(solveTowards(family, EdgeKind::Torus, level, T, b.T, guess, orbits));
  }
}

}  // namespace

EdgePoint locateEdge(const ForcedFamily& family, EdgeKind kind, bool upper, double level, double T0,
                     const analysis::Vector& y0, const EdgeOptions& o) {
  const double dir = upper ? 1 : -1;
  const std::string where = formatted("at level %g, from T = %.6g h: ", level, T0);
  int orbits = 1;
  std::vector<Sample> samples;
  try {
    samples.push_back(solveAt(family, kind, level, T0, y0));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(where + "no forced orbit to start from (" + e.what() + ")");
  }
  try {
    // The second orbit further inside, where it surely exists.
    samples.push_back(
        solveTowards(family, kind, level, T0 - dir * o.firstStep, T0, samples[0].y0, orbits));
    return kind == EdgeKind::Fold ? locateFold(family, dir, level, samples, orbits, o)
                                  : locateTorus(family, level, samples, orbits, o);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(where + e.what());
  }
}

EdgeCurve continueEdge(const ForcedFamily& family, EdgeKind kind, bool upper,
                       const EdgePoint& start, const std::vector<double>& levels,
                       const EdgeOptions& o, const EdgePoint* ahead) {
  EdgeCurve c;
  c.kind = kind;
  c.upper = upper;
  c.points.push_back(start);
  if (levels.empty()) return c;
  const double dir = upper ? 1 : -1;
  double first = std::abs(levels[0] - start.level);
  if (o.maxLevelStep > 0) first = std::min(first, o.maxLevelStep);
  const double minStep = o.minLevelStep > 0 ? o.minLevelStep : first / 64;
  double h = first;
  for (const double target : levels) {
    while (c.points.back().level != target) {
      const EdgePoint& b = c.points.back();
      const double left = target - b.level;
      // The target itself once within the step (or within rounding of it).
      const double level =
          std::abs(left) <= h * (1 + 1e-9) ? target : b.level + std::copysign(h, left);
      // Secant predictor in (level, T, y0) from the last two points; the last point alone at
      // first.
      double Tp = b.T;
      analysis::Vector guess = b.y0;
      const bool secant = c.points.size() >= 2 || (ahead && ahead->level != b.level);
      if (c.points.size() == 1 && secant) {
        const double s = (level - b.level) / (ahead->level - b.level);
        Tp = b.T + s * (ahead->T - b.T);
        if (ahead->y0.size() == b.y0.size()) guess = b.y0 + s * (ahead->y0 - b.y0);
      }
      if (c.points.size() >= 2 && c.points[c.points.size() - 2].level != b.level) {
        const EdgePoint& a = c.points[c.points.size() - 2];
        const double s = (level - b.level) / (b.level - a.level);
        Tp = b.T + s * (b.T - a.T);
        if (a.y0.size() == b.y0.size()) guess = b.y0 + s * (b.y0 - a.y0);
      }
      const double margin = o.margin + 0.5 * std::abs(Tp - b.T);
      std::string failure;
      try {
        if (!(Tp - dir * margin > 0 &&
              std::abs(Tp - b.T) < 10 * o.bend + 10 * std::abs(level - b.level) * 1e3))
          throw std::runtime_error(formatted("the predicted edge T = %.6g h is out of reach", Tp));
        EdgePoint p = locateEdge(family, kind, upper, level, Tp - dir * margin, guess, o);
        // Far from a secant's prediction the edge bends; the first step has no prediction.
        if (secant && std::abs(p.T - Tp) > o.bend && std::abs(level - b.level) > minStep)
          failure = formatted("the edge bends: T %.6g h against the predicted %.6g h", p.T, Tp);
        else {
          if (std::abs(p.T - Tp) < 0.25 * o.bend) h = std::min(first, 1.5 * h);
          c.points.push_back(std::move(p));
          continue;
        }
      } catch (const std::runtime_error& e) {
        failure = e.what();
      }
      if (0.5 * std::abs(level - b.level) < minStep) {
        c.stopped =
            formatted("the edge could not be followed from level %g to %g: ", b.level, level) +
            failure;
        return c;
      }
      h = 0.5 * std::abs(level - b.level);
    }
  }
  return c;
}

}  // namespace maps
