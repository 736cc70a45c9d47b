// Harmonic least-squares fits at a fixed and at a free period.
#include "analysis/cosinor.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace analysis {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

std::size_t coefficientCount(int harmonics, bool trend) {
  return 1 + (trend ? 1 : 0) + 2 * static_cast<std::size_t>(harmonics);
}

/// Fills row with the basis functions at t.
void basis(const HarmonicFit& f, double t, double* row) {
  std::size_t j = 0;
  row[j++] = 1;
  if (f.trend) row[j++] = (t - f.center) / f.halfSpan;
  const double x = kTwoPi / f.period * (t - f.center);
  const double c1 = std::cos(x), s1 = std::sin(x);
  double c = c1, s = s1;
  for (int h = 1; h <= f.harmonics; ++h) {
    row[j++] = c;
    row[j++] = s;
    const double cn = c * c1 - s * s1;
    s = s * c1 + c * s1;
    c = cn;
  }
}

/// Linear least squares at f.period by the normal equations (the basis is bounded and nearly
/// orthogonal over whole cycles, so they are well conditioned); sets coef, rss, residualSd and
/// lag1.
void solve(HarmonicFit& f, std::span<const double> t, std::span<const double> v,
           bool residuals = true) {
  const std::size_t p = coefficientCount(f.harmonics, f.trend);
  Eigen::MatrixXd ata =
      Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
  Eigen::VectorXd atv = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(p));
  Eigen::VectorXd row(static_cast<Eigen::Index>(p));
  double vv = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    basis(f, t[i], row.data());
    ata.selfadjointView<Eigen::Lower>().rankUpdate(row);
    atv += v[i] * row;
    vv += v[i] * v[i];
  }
  ata = ata.selfadjointView<Eigen::Lower>();
  const Eigen::VectorXd c = ata.ldlt().solve(atv);
  f.coef.assign(c.data(), c.data() + c.size());
  f.n = t.size();
  if (!residuals) {
    // Enough to compare periods in a search: v.v - c.(A^T v).
    f.rss = std::max(0.0, vv - c.dot(atv));
    return;
  }
  double rss = 0, lagSum = 0, prev = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    basis(f, t[i], row.data());
    const double r = v[i] - row.dot(c);
    rss += r * r;
    if (i > 0) lagSum += r * prev;
    prev = r;
  }
  f.rss = rss;
  f.residualSd = std::sqrt(rss / static_cast<double>(t.size() - p));
  f.lag1 = rss > 0 ? lagSum / rss : 0;
}

HarmonicFit prepared(std::span<const double> t, double period, int harmonics, bool trend) {
  const std::size_t p = coefficientCount(harmonics, trend);
  if (t.size() <= p + 1)
    throw std::invalid_argument("A harmonic fit of " + std::to_string(p) + " coefficients needs " +
                                "more than " + std::to_string(p + 1) + " points, not " +
                                std::to_string(t.size()) + ".");
  if (!(period > 0) || !std::isfinite(period))
    throw std::invalid_argument("A harmonic fit needs a positive period.");
  HarmonicFit f;
  f.period = period;
  f.harmonics = harmonics;
  f.trend = trend;
  f.center = 0.5 * (t.front() + t.back());
  f.halfSpan = std::max(0.5 * (t.back() - t.front()), 1e-300);
  return f;
}

}  // namespace

double HarmonicFit::wave(double t) const {
  const double x = kTwoPi / period * (t - center);
  double sum = coef[0];
  const std::size_t first = trend ? 2 : 1;
  for (int h = 1; h <= harmonics; ++h) {
    const std::size_t j = first + 2 * static_cast<std::size_t>(h - 1);
    sum += coef[j] * std::cos(h * x) + coef[j + 1] * std::sin(h * x);
  }
  return sum;
}

double HarmonicFit::slope(double t) const {
  const double w = kTwoPi / period, x = w * (t - center);
  double sum = 0;
  const std::size_t first = trend ? 2 : 1;
  for (int h = 1; h <= harmonics; ++h) {
    const std::size_t j = first + 2 * static_cast<std::size_t>(h - 1);
    sum += h * w * (-coef[j] * std::sin(h * x) + coef[j + 1] * std::cos(h * x));
  }
  return sum;
}

double HarmonicFit::value(double t) const {
  return wave(t) + (trend ? coef[1] * (t - center) / halfSpan : 0);
}

double HarmonicFit::peakOffset() const {
  // The largest of 64 samples per harmonic, then Newton on the slope (bisection-safe within
  // one sample either side).
  const int m = 64 * std::max(1, harmonics);
  const double h = period / m;
  int best = 0;
  double top = wave(center);
  for (int k = 1; k < m; ++k) {
    const double y = wave(center + k * h);
    if (y > top) top = y, best = k;
  }
  double lo = center + (best - 1) * h, hi = center + (best + 1) * h;
  double x = center + best * h;
  for (int it = 0; it < 60; ++it) {
    const double s = slope(x);
    if (s > 0)
      lo = x;
    else
      hi = x;
    const double d = 1e-6 * h;
    const double curv = (slope(x + d) - slope(x - d)) / (2 * d);
    double next = curv < 0 ? x - s / curv : 0.5 * (lo + hi);
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    if (std::abs(next - x) < 1e-13 * period) {
      x = next;
      break;
    }
    x = next;
  }
  double off = std::fmod(x - center, period);
  if (off < 0) off += period;
  return center + off;
}

double HarmonicFit::peakNear(double t) const {
  const double p0 = peakOffset();
  return p0 + std::round((t - p0) / period) * period;
}

double HarmonicFit::amplitude() const {
  const int m = 128 * std::max(1, harmonics);
  double lo = wave(center), hi = lo;
  for (int k = 1; k < m; ++k) {
    const double y = wave(center + period * k / m);
    lo = std::min(lo, y);
    hi = std::max(hi, y);
  }
  hi = std::max(hi, wave(peakOffset()));
  return 0.5 * (hi - lo);
}

HarmonicFit fitHarmonics(std::span<const double> t, std::span<const double> v, double period,
                         int harmonics, bool trend) {
  HarmonicFit f = prepared(t, period, harmonics, trend);
  solve(f, t, v);
  return f;
}

double shiftError(const HarmonicFit& fit, std::span<const double> t) {
  double sum = 0;
  for (double x : t) sum += fit.slope(x) * fit.slope(x);
  return sum > 0 ? fit.residualSd / std::sqrt(sum) : std::numeric_limits<double>::infinity();
}

PeriodFit fitPeriod(std::span<const double> t, std::span<const double> v, double lo, double hi,
                    int harmonics) {
  if (!(lo > 0) || !(hi > lo)) throw std::invalid_argument("fitPeriod needs 0 < lo < hi.");
  const auto rssAt = [&](std::span<const double> ts, std::span<const double> vs, double period,
                         bool exact) {
    HarmonicFit f = prepared(t, period, harmonics, true);
    solve(f, ts, vs, exact);
    return f.rss;
  };

  // The scan: steps of a twentieth of the period's resolution over the span (P^2 / span), on
  // at most 600 of the points; then a golden-section search on twice as many to 1e-6 of the
  // period.
  std::vector<double> ts, vs, tc, vc;
  const std::size_t stride = std::max<std::size_t>(1, t.size() / 600);
  for (std::size_t i = 0; i < t.size(); i += stride) ts.push_back(t[i]), vs.push_back(v[i]);
  for (std::size_t i = 0; i < ts.size(); i += 2) tc.push_back(ts[i]), vc.push_back(vs[i]);
  const double span = t.back() - t.front();
  const double mid = 0.5 * (lo + hi);
  const int steps =
      std::clamp(static_cast<int>(std::ceil((hi - lo) / (0.05 * mid * mid / span))), 8, 400);
  int best = 0;
  double bestRss = std::numeric_limits<double>::infinity();
  for (int k = 0; k <= steps; ++k) {
    const double r = rssAt(tc, vc, lo + (hi - lo) * k / steps, false);
    if (r < bestRss) bestRss = r, best = k;
  }
  const double step = (hi - lo) / steps;
  double a = std::max(lo, lo + (best - 1) * step), b = std::min(hi, lo + (best + 1) * step);
  const double g = 0.5 * (std::sqrt(5.0) - 1);
  double x1 = b - g * (b - a), x2 = a + g * (b - a);
  double f1 = rssAt(ts, vs, x1, false), f2 = rssAt(ts, vs, x2, false);
  while (b - a > 1e-6 * b) {
    if (f1 < f2) {
      b = x2, x2 = x1, f2 = f1;
      x1 = b - g * (b - a);
      f1 = rssAt(ts, vs, x1, false);
    } else {
      a = x1, x1 = x2, f1 = f2;
      x2 = a + g * (b - a);
      f2 = rssAt(ts, vs, x2, false);
    }
  }
  // On all the points: parabolas through three periods, closing in on the minimum (the
  // residual is quadratic in the period near it), to 1e-10 of the period.
  double x = 0.5 * (a + b), d = std::max(b - a, 1e-4 * x);
  for (int it = 0; it < 40; ++it) {
    const double fm = rssAt(t, v, x - d, true), f0 = rssAt(t, v, x, true),
                 fp = rssAt(t, v, x + d, true);
    const double curv = fp - 2 * f0 + fm;
    const double next = curv > 0 ? x - 0.5 * d * (fp - fm) / curv : x;
    if (!(curv > 0) || !(std::abs(next - x) <= 4 * d)) {
      x = std::clamp(fm < fp ? x - 2 * d : x + 2 * d, lo, hi);  // downhill, same spacing
      continue;
    }
    const double moved = std::abs(next - x);
    x = std::clamp(next, lo, hi);
    if (moved < 1e-10 * x) break;
    d = std::clamp(moved, 1e-10 * x, d);
  }
  PeriodFit out;
  out.period = x;
  out.fit = fitHarmonics(t, v, out.period, harmonics, true);
  out.interior = out.period > lo + 0.5 * step && out.period < hi - 0.5 * step;

  // The standard error from the Jacobian of the whole model (period and coefficients) at the
  // optimum: s^2 (J^T J)^-1, widened by sqrt((1 + r) / (1 - r)) for a lag-one residual
  // correlation r (a misfit of the waveform is smooth, not white).
  const HarmonicFit& f = out.fit;
  const std::size_t p = coefficientCount(harmonics, true) + 1;
  Eigen::MatrixXd jtj =
      Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
  Eigen::VectorXd row(static_cast<Eigen::Index>(p));
  for (double x : t) {
    basis(f, x, row.data() + 1);
    // d/dP of the periodic part: its slope in t times -(t - center) / P.
    row[0] = -f.slope(x) * (x - f.center) / f.period;
    jtj.selfadjointView<Eigen::Lower>().rankUpdate(row);
  }
  jtj = jtj.selfadjointView<Eigen::Lower>();
  const double s2 = f.rss / static_cast<double>(t.size() - p);
  const Eigen::VectorXd e0 = Eigen::VectorXd::Unit(static_cast<Eigen::Index>(p), 0);
  const double var = s2 * jtj.ldlt().solve(e0)[0];
  const double r = std::clamp(f.lag1, 0.0, 0.999);
  out.se = std::sqrt(std::max(var, 0.0) * (1 + r) / (1 - r));
  return out;
}

}  // namespace analysis
