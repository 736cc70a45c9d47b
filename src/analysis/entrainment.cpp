// Classification of the stroboscopic map and the period of a rhythm from its mean crossings.
#include "analysis/entrainment.h"

#include <algorithm>
#include <cmath>
#include <complex>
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
  const int W = e.window;
  Vector scale = Vector::Constant(x[0].size(), tol.floor);
  for (int n = N - W; n <= N; ++n) scale = scale.cwiseMax(x[n].cwiseAbs());
  const auto dist = [&](int a, int b) {
    return ((x[a] - x[b]).cwiseAbs().array() / scale.array()).maxCoeff();
  };
  // The envelope of |x_n - x_(n-k)| over the window: the largest over its first and its last
  // half, the halves' starts `apart` cycles apart; and whether the largest over each block of
  // five cycles, counted back from the last, is below the block's before. A steady decay
  // passes both; a run slowing down past the ghost of a lost orbit shrinks over the halves but
  // grows again in its last block.
  struct Envelope {
    double early = 0, recent = 0;
    int apart = 1;
    bool blocksShrink = true;
  };
  constexpr int kBlock = 5;
  const auto envelope = [&](int k) {
    Envelope v;
    const int count = W - k + 1, half = count / 2;
    const auto at = [&](int j) { return dist(N - W + k + j, N - W + j); };  // j in [0, count)
    v.apart = count - half;
    for (int j = 0; j < half; ++j) {
      v.early = std::max(v.early, at(j));
      v.recent = std::max(v.recent, at(count - half + j));
    }
    double later = -1;  // none yet
    for (int end = count; end - kBlock >= 0; end -= kBlock) {
      double m = 0;
      for (int j = end - kBlock; j < end; ++j) m = std::max(m, at(j));
      v.blocksShrink = v.blocksShrink && later < m;  // the first (last in time) passes
      later = m;
    }
    return v;
  };
  const int maxRepeat = std::max(1, std::min(tol.maxRepeat, W / 2));
  std::vector<Envelope> env;
  for (int k = 1; k <= maxRepeat; ++k) env.push_back(envelope(k));
  const Envelope& step = env[0];
  e.distance = dist(N, N - 1);
  // The leading multiplier fitted to the decay: the steps d_n = x_n - x_(n-1) of a map settling
  // along one complex pair (or one real multiplier) obey d_n = a d_(n-1) - b d_(n-2) in every
  // component, mu the larger root of z^2 - a z + b. Least squares over the window, the
  // smallest solution when the steps lie along one direction (a real multiplier).
  double fitted = -1;  // distance of x_N from the fitted point, where the fit holds
  if (W >= 6) {
    const Eigen::Index dim = x[0].size(), rows = (W - 2) * dim;
    Eigen::MatrixXd A(rows, 2);
    Vector r(rows);
    for (int j = 0; j < W - 2; ++j) {
      const int n = N - j;
      const auto d = [&](int m) { return ((x[m] - x[m - 1]).array() / scale.array()).matrix(); };
      A.block(j * dim, 0, dim, 1) = d(n - 1);
      A.block(j * dim, 1, dim, 1) = -d(n - 2);
      r.segment(j * dim, dim) = d(n);
    }
    const Vector ab = A.completeOrthogonalDecomposition().solve(r);
    const double rn = r.norm();
    if (rn > 0 && (A * ab - r).norm() <= 0.05 * rn) {
      const std::complex<double> root = std::sqrt(std::complex<double>(ab[0] * ab[0] / 4 - ab[1]));
      const std::complex<double> mu = std::abs(ab[0] / 2 + root) >= std::abs(ab[0] / 2 - root)
                                          ? ab[0] / 2 + root
                                          : ab[0] / 2 - root;
      e.multiplier = mu;
      // The point the fit settles on: x* = (x_N - a x_(N-1) + b x_(N-2)) / (1 - a + b), with
      // 1 - a + b = |1 - mu|^2 for a complex pair, kept off mu near 1.
      const double den = 1 - ab[0] + ab[1];
      if (std::abs(den) >= 1e-3) {
        const Vector star = (x[N] - ab[0] * x[N - 1] + ab[1] * x[N - 2]) / den;
        // Seen along a turning pair the distance swings with the turn; its envelope is the
        // largest over the last eight cycles, each brought forward to now at the rate |mu|.
        fitted = 0;
        for (int j = 0; j <= std::min(8, W - 1); ++j)
          fitted =
              std::max(fitted, ((x[N - j] - star).cwiseAbs().array() / scale.array()).maxCoeff() *
                                   std::pow(std::abs(mu), j));
      }
    }
  }
  // The rate of shrinking: the envelope's over the window, or the fitted multiplier's modulus
  // where that is slower (the envelope's rate varies with where the turns fall in the halves).
  double rho = step.early > 0 ? std::pow(step.recent / step.early, 1.0 / step.apart) : 0;
  if (std::abs(e.multiplier) > rho) rho = std::abs(e.multiplier);
  e.contraction = rho;
  // Reached: the last steps all within the repeat tolerance.
  double last = 0;
  for (int k = 0; k < std::min(3, W); ++k) last = std::max(last, dist(N - k, N - k - 1));
  if (last <= tol.repeats) {
    e.kind = Entrainment::Kind::OneToOne;
    e.repeat = 1;
    e.remaining = last;
    return e;
  }
  // On its way to one point: every |x_n - x_(n-k)| shrinks by a clear margin over the window,
  // and block by block where no fit tells whether the steps grow again (a fit to steps that
  // shrink and grow again has a root beyond 1: rho >= 1 then). The distance left is that to the
  // fitted point; without a fit, at most the recent step's envelope times rho / (1 - rho) (|mu - 1|
  // >= 1 - |mu|, complex or real).
  bool shrinking = rho < 1;
  const bool fits = std::abs(e.multiplier) > 0;
  for (const Envelope& v : env)
    shrinking = shrinking && v.recent < 0.99 * v.early && (fits || v.blocksShrink);
  if (shrinking) {
    e.remaining = fitted >= 0 ? fitted : step.recent * rho / (1 - rho);
    if (e.remaining <= tol.converging) {
      e.kind = Entrainment::Kind::OneToOne;
      e.repeat = 1;
      return e;
    }
  }
  // A cycle of p distinct points: each of the last p points within the repeat tolerance of the
  // one p before, no two of them near one another, the steps between them not dying away.
  if (!shrinking)
    for (int p = 2; p <= maxRepeat; ++p) {
      double d = 0, apart = std::numeric_limits<double>::infinity();
      for (int k = 0; k < p; ++k) {
        d = std::max(d, dist(N - k, N - k - p));
        for (int j = k + 1; j < p; ++j) apart = std::min(apart, dist(N - k, N - j));
      }
      if (d <= tol.repeats && apart >= 100 * tol.repeats) {
        e.kind = Entrainment::Kind::Locked;
        e.repeat = p;
        e.distance = d;
        return e;
      }
    }
  // Still on its way to one point, too slowly for the cycles run: how many more would bring the
  // bound within the tolerance at the rate measured. Otherwise the points wander.
  if (shrinking) {
    e.kind = Entrainment::Kind::Unsettled;
    const double more = std::log(tol.converging / e.remaining) / std::log(rho);
    // A quarter more and five cycles: the distances are relative to the points' size, which
    // moves with them, and the rate is measured over one window.
    e.moreCycles = static_cast<int>(std::ceil(1.25 * std::min(more, 1e6))) + 5;
    return e;
  }
  e.kind = Entrainment::Kind::NotEntrained;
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
