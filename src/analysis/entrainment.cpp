// Classification of the stroboscopic map and the period of a rhythm from its mean crossings.
#include "analysis/entrainment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace analysis {

namespace {

/// Upward crossings of the series' mean, interpolated linearly.
std::vector<double> upCrossings(const std::vector<double>& t, const std::vector<double>& v) {
  std::vector<double> out;
  if (v.size() < 3) return out;
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  for (std::size_t k = 1; k < v.size(); ++k)
    if (v[k - 1] < mean && v[k] >= mean)
      out.push_back(t[k - 1] + (t[k] - t[k - 1]) * (mean - v[k - 1]) / (v[k] - v[k - 1]));
  return out;
}

}  // namespace

Entrainment classifyStroboscope(const std::vector<Vector>& x, const EntrainmentTolerances& tol) {
  const int N = static_cast<int>(x.size()) - 1;
  Entrainment e;
  e.window = std::min(tol.window, N);
  if (N < 3) return e;
  Vector scale = Vector::Constant(x[0].size(), tol.floor);
  for (int n = N - e.window; n <= N; ++n) scale = scale.cwiseMax(x[n].cwiseAbs());
  const auto dist = [&](int a, int b) {
    return ((x[a] - x[b]).cwiseAbs().array() / scale.array()).maxCoeff();
  };
  // One point: the distances between successive points at the end, and whether they shrink
  // steadily (each smaller than the one before over the last five) and how fast.
  const int run = std::min(5, e.window - 1);
  std::vector<double> step;
  for (int k = 0; k <= run; ++k) step.push_back(dist(N - k, N - k - 1));
  bool shrinking = run >= 2;
  for (int k = 0; k < run; ++k) shrinking = shrinking && step[k] < step[k + 1];
  e.distance = step[0];
  e.contraction = step[run] > 0 ? std::pow(step[0] / step[run], 1.0 / run) : 0;
  const double rho = e.contraction;
  if (step[0] <= tol.repeats ||
      (shrinking && rho < 0.8 && step[0] * rho / (1 - rho) <= tol.converging)) {
    e.kind = Entrainment::Kind::OneToOne;
    e.repeat = 1;
    return e;
  }
  // The shortest cycle of the map that the last points repeat: the largest distance of each of
  // the last p points to the point p before.
  const int maxRepeat = std::min(tol.maxRepeat, e.window / 2);
  for (int p = 2; p <= maxRepeat; ++p) {
    double d = 0;
    for (int k = 0; k < p; ++k) d = std::max(d, dist(N - k, N - k - p));
    if (d <= tol.repeats) {
      e.kind = Entrainment::Kind::Locked;
      e.repeat = p;
      e.distance = d;
      return e;
    }
  }
  // Still on its way to one point: the distance shrinks steadily, but too slowly for the cycles
  // run; otherwise the points wander.
  e.kind = shrinking ? Entrainment::Kind::Unsettled : Entrainment::Kind::NotEntrained;
  return e;
}

FreeRun classifyFreeRun(const std::vector<double>& ts, const std::vector<double>& v) {
  FreeRun r;
  const std::size_t third = v.size() / 3;
  if (third < 2) return r;
  const auto range = [&](std::size_t from, std::size_t to) {
    const auto [lo, hi] = std::minmax_element(v.begin() + static_cast<std::ptrdiff_t>(from),
                                              v.begin() + static_cast<std::ptrdiff_t>(to));
    return std::pair{*lo, *hi};
  };
  const auto [lo2, hi2] = range(2 * third, v.size());
  const auto [lo1, hi1] = range(third, 2 * third);
  const double r2 = hi2 - lo2, r1 = hi1 - lo1;
  const std::vector<double> lateT(ts.begin() + static_cast<std::ptrdiff_t>(2 * third), ts.end());
  const std::vector<double> lateV(v.begin() + static_cast<std::ptrdiff_t>(2 * third), v.end());
  r.period = crossingPeriod(lateT, lateV);
  r.rangeRatio = r1 > 0 ? r2 / r1 : 0;
  if (!(r2 > 1e-9 * std::max(std::abs(hi2), std::abs(lo2)))) return r;
  if (std::isnan(r.period) || cyclesPer(lateT, lateV, lateT.back() - lateT.front()) < 3) {
    // Few cycles: too short a run if its swing holds, else on its way to rest.
    if (r2 >= 0.9 * r1) r.kind = FreeRun::Kind::Short;
    return r;
  }
  if (r2 < 0.9 * r1) {
    r.kind = FreeRun::Kind::Damped;
    return r;
  }
  // The last cycles between upward crossings of the late mean: their lengths and peaks.
  const double mean = 0.5 * (hi2 + lo2);
  std::vector<double> up;
  std::vector<std::size_t> at;
  for (std::size_t k = 2 * third + 1; k < v.size(); ++k)
    if (v[k - 1] < mean && v[k] >= mean) {
      up.push_back(ts[k - 1] + (ts[k] - ts[k - 1]) * (mean - v[k - 1]) / (v[k] - v[k - 1]));
      at.push_back(k);
    }
  double peakSpread = 0, lastPeak = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t c = 1; c < up.size(); ++c) {
    r.spread = std::max(r.spread, std::abs(up[c] - up[c - 1] - r.period));
    const double peak = *std::max_element(v.begin() + static_cast<std::ptrdiff_t>(at[c - 1]),
                                          v.begin() + static_cast<std::ptrdiff_t>(at[c]));
    if (!std::isnan(lastPeak)) peakSpread = std::max(peakSpread, std::abs(peak - lastPeak));
    lastPeak = peak;
  }
  r.kind = r.spread > 1e-2 * r.period || peakSpread > 1e-2 * r2 ? FreeRun::Kind::Unsettled
                                                                : FreeRun::Kind::Settled;
  return r;
}

double crossingPeriod(const std::vector<double>& t, const std::vector<double>& v) {
  const std::vector<double> c = upCrossings(t, v);
  if (c.size() < 2) return std::numeric_limits<double>::quiet_NaN();
  return (c.back() - c.front()) / static_cast<double>(c.size() - 1);
}

double cyclesPer(const std::vector<double>& t, const std::vector<double>& v, double span) {
  if (t.size() < 2) return 0;
  return static_cast<double>(upCrossings(t, v).size()) * span / (t.back() - t.front());
}

}  // namespace analysis
