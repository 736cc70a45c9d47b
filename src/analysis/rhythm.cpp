// Rhythm measures of a recorded time series.
#include "analysis/rhythm.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <stdexcept>

#include "analysis/cosinor.h"

namespace analysis {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string number(double x, const char* format = "%.4g") {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, x);
  return buf;
}

/// Time average of v over [a, b] by the trapezoidal rule on the recorded points, the ends
/// interpolated linearly.
double timeAverage(std::span<const double> t, std::span<const double> v, double a, double b) {
  double sum = 0;
  for (std::size_t i = 1; i < t.size(); ++i) {
    const double lo = std::max(a, t[i - 1]), hi = std::min(b, t[i]);
    if (hi <= lo) continue;
    const double h = t[i] - t[i - 1];
    const auto at = [&](double s) { return v[i - 1] + (v[i] - v[i - 1]) * (s - t[i - 1]) / h; };
    sum += 0.5 * (at(lo) + at(hi)) * (hi - lo);
  }
  return sum / (b - a);
}

/// The last trough strictly between two times, or nothing.
const Extremum* troughBetween(const std::vector<Extremum>& troughs, double a, double b) {
  const Extremum* found = nullptr;
  for (const Extremum& e : troughs)
    if (e.time > a && e.time < b) found = &e;
  return found;
}

struct Turn {
  std::size_t i;
  bool peak;
};

/// Zigzag over the samples: a running maximum becomes a peak once the series has fallen
/// swing(i) below it at sample i (and a running minimum a trough once it has risen swing(i)
/// above it). A turn at the first or last sample is no extremum.
template <class Swing>
std::vector<Turn> turns(std::span<const double> v, Swing swing) {
  std::vector<Turn> out;
  const std::size_t n = v.size();
  if (n < 3) return out;
  std::size_t hiAt = 0, loAt = 0;
  // Before the first turn: the lowest value before the running maximum and the highest before
  // the running minimum, so that the first turn too must rise (fall) by the swing.
  double lowBeforeHi = v[0], highBeforeLo = v[0], low = v[0], high = v[0];
  int dir = 0;  // +1 seeking a peak, -1 seeking a trough, 0 not yet known
  for (std::size_t i = 1; i < n; ++i) {
    low = std::min(low, v[i]);
    high = std::max(high, v[i]);
    if (v[i] > v[hiAt]) hiAt = i, lowBeforeHi = low;
    if (v[i] < v[loAt]) loAt = i, highBeforeLo = high;
    const double minSwing = swing(i);
    if (dir >= 0 && v[hiAt] - v[i] >= minSwing) {
      if (hiAt > 0 && (dir > 0 || v[hiAt] - lowBeforeHi >= minSwing)) out.push_back({hiAt, true});
      dir = -1;
      loAt = i;
    } else if (dir <= 0 && v[i] - v[loAt] >= minSwing) {
      if (loAt > 0 && (dir < 0 || highBeforeLo - v[loAt] >= minSwing)) out.push_back({loAt, false});
      dir = 1;
      hiAt = i;
    }
  }
  return out;
}

/// The range of v over the window of width w around each sample: [t - w, t], the first and
/// last windows of the run kept whole ([t0, t0 + w] and [tEnd - w, tEnd]).
std::vector<double> recentRange(const std::vector<double>& t, const std::vector<double>& v,
                                double w) {
  const std::size_t n = t.size();
  std::vector<double> out(n);
  std::deque<std::size_t> hi, lo;  // indices of decreasing maxima and increasing minima
  std::size_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = std::clamp(t[i] - w, t.front(), std::max(t.front(), t.back() - w));
    for (; next < n && t[next] <= a + w; ++next) {
      while (!hi.empty() && v[hi.back()] <= v[next]) hi.pop_back();
      while (!lo.empty() && v[lo.back()] >= v[next]) lo.pop_back();
      hi.push_back(next);
      lo.push_back(next);
    }
    while (hi.size() > 1 && t[hi.front()] < a) hi.pop_front();
    while (lo.size() > 1 && t[lo.front()] < a) lo.pop_front();
    out[i] = v[hi.front()] - v[lo.front()];
  }
  return out;
}

/// Removes repeated times (span boundaries), keeping the later value.
void distinctTimes(std::span<const double> t, std::span<const double> v, std::vector<double>& tt,
                   std::vector<double>& vv) {
  tt.clear();
  vv.clear();
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!tt.empty() && t[i] <= tt.back()) {
      vv.back() = v[i];
      continue;
    }
    tt.push_back(t[i]);
    vv.push_back(v[i]);
  }
}

/// Cubic interpolation through the four recorded points around s (fewer at the ends).
double interpolate(const std::vector<double>& t, const std::vector<double>& v, double s) {
  const std::size_t n = t.size();
  std::size_t k = static_cast<std::size_t>(std::upper_bound(t.begin(), t.end(), s) - t.begin());
  k = std::clamp<std::size_t>(k, 1, n - 1);  // s in [t[k-1], t[k]]
  const std::size_t lo = k >= 2 ? k - 2 : 0, hi = std::min(n - 1, k + 1);
  double sum = 0;
  for (std::size_t i = lo; i <= hi; ++i) {
    double w = 1;
    for (std::size_t j = lo; j <= hi; ++j)
      if (j != i) w *= (s - t[j]) / (t[i] - t[j]);
    sum += w * v[i];
  }
  return sum;
}

/// The smallest positive step between neighbouring values: the resolution of a series written
/// with a fixed number of decimals.
double resolution(std::span<const double> v) {
  double q = std::numeric_limits<double>::infinity(), scale = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const double d = std::abs(v[i] - v[i - 1]);
    if (d > 0) q = std::min(q, d);
    scale = std::max(scale, std::abs(v[i]));
  }
  return std::isfinite(q) ? std::max(q, 1e-15 * scale) : 0;
}

/// The peak at sample i located between the samples: the vertex of the least-squares parabola
/// through the contiguous points within 20 resolution steps of the top (so that a plateau of a
/// rounded series counts as a whole), and at least the point's two neighbours.
Extremum refinedPeak(std::span<const double> t, std::span<const double> v, std::size_t i,
                     double quantum) {
  const double floor = v[i] - 20 * quantum;
  std::size_t a = i - 1, b = i + 1;
  while (a > 0 && v[a - 1] >= floor && i - a < 2000) --a;
  while (b + 1 < v.size() && v[b + 1] >= floor && b - i < 2000) ++b;
  if (b - a < 3) return parabolaVertex(t[i - 1], v[i - 1], t[i], v[i], t[i + 1], v[i + 1]);
  double s[5] = {0, 0, 0, 0, 0}, r[3] = {0, 0, 0};
  for (std::size_t k = a; k <= b; ++k) {
    const double x = t[k] - t[i], y = v[k] - v[i];
    double p = 1;
    for (int m = 0; m < 5; ++m) {
      s[m] += p;
      if (m < 3) r[m] += p * y;
      p *= x;
    }
  }
  // Normal equations of y = c0 + c1 x + c2 x^2 by Cramer's rule.
  const double m00 = s[0], m01 = s[1], m02 = s[2], m11 = s[2], m12 = s[3], m22 = s[4];
  const double det =
      m00 * (m11 * m22 - m12 * m12) - m01 * (m01 * m22 - m12 * m02) + m02 * (m01 * m12 - m11 * m02);
  const double c1 = (m00 * (r[1] * m22 - m12 * r[2]) - r[0] * (m01 * m22 - m12 * m02) +
                     m02 * (m01 * r[2] - r[1] * m02)) /
                    det;
  const double c2 = (m00 * (m11 * r[2] - r[1] * m12) - m01 * (m01 * r[2] - r[1] * m02) +
                     r[0] * (m01 * m12 - m11 * m02)) /
                    det;
  const double c0 = (r[0] - m01 * c1 - m02 * c2) / m00;
  const double x = -c1 / (2 * c2);
  if (!(c2 < 0) || !(t[i] + x >= t[a]) || !(t[i] + x <= t[b]))
    return parabolaVertex(t[i - 1], v[i - 1], t[i], v[i], t[i + 1], v[i + 1]);
  return {t[i] + x, v[i] + c0 + c1 * x + c2 * x * x};
}

/// The sums x[i] x[i + k] over i from 0 to m - k - 1, in that order, for the lags k to k + 3
/// together: four running sums side by side instead of one after the other, each the same
/// double as alone.
std::array<double, 4> laggedSums(const std::vector<double>& x, std::size_t k) {
  const std::size_t m = x.size();
  std::array<double, 4> sum{};
  const std::size_t common = m - k - 3;  // the terms every one of the four lags has
  for (std::size_t i = 0; i < common; ++i) {
    const double a = x[i];
    sum[0] += a * x[i + k];
    sum[1] += a * x[i + k + 1];
    sum[2] += a * x[i + k + 2];
    sum[3] += a * x[i + k + 3];
  }
  for (std::size_t i = common; i + k < m; ++i) sum[0] += x[i] * x[i + k];
  for (std::size_t i = common; i + k + 1 < m; ++i) sum[1] += x[i] * x[i + k + 1];
  for (std::size_t i = common; i + k + 2 < m; ++i) sum[2] += x[i] * x[i + k + 2];
  return sum;
}

/// The autocorrelation of v over [from, to], resampled at m equal steps h, its mean and linear
/// trend removed: r[k] at lag k h, for the lags below `lags` (the rest are left 0: no one
/// reads them).
std::vector<double> autocorrelation(const std::vector<double>& t, const std::vector<double>& v,
                                    double from, double to, std::size_t m, double& h, bool tapered,
                                    std::size_t lags) {
  h = (to - from) / static_cast<double>(m - 1);
  std::vector<double> x(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double s = from + h * static_cast<double>(i);
    std::size_t k = static_cast<std::size_t>(std::upper_bound(t.begin(), t.end(), s) - t.begin());
    k = std::clamp<std::size_t>(k, 1, t.size() - 1);
    x[i] = v[k - 1] + (v[k] - v[k - 1]) * (s - t[k - 1]) / (t[k] - t[k - 1]);
  }
  // Least-squares line through the resampled points.
  const double c = 0.5 * static_cast<double>(m - 1);
  double sy = 0, sxy = 0, sxx = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const double d = static_cast<double>(i) - c;
    sy += x[i];
    sxy += d * x[i];
    sxx += d * d;
  }
  const double mean = sy / static_cast<double>(m), slope = sxy / sxx;
  for (std::size_t i = 0; i < m; ++i) x[i] -= mean + slope * (static_cast<double>(i) - c);
  double r0 = 0;
  for (double y : x) r0 += y * y;
  // Tapered: the mean product over all m (which favours the shortest of equal peaks, for a
  // guess, but pulls each peak to a shorter lag). Else the correlation coefficient of the
  // series with itself k steps later over the pairs there are, which is exactly 1 at the
  // period of a periodic series, whatever the span.
  std::vector<double> r(m, 0);
  if (!(r0 > 0)) return r;
  std::vector<double> s1(m + 1, 0), s2(m + 1, 0);
  for (std::size_t i = 0; i < m; ++i) s1[i + 1] = s1[i] + x[i], s2[i + 1] = s2[i] + x[i] * x[i];
  const std::size_t last = std::min(lags, m - 2);  // lags 0 to last - 1
  std::array<double, 4> sums{};
  for (std::size_t k = 0; k < last; ++k) {
    if (k % 4 == 0) {
      if (k + 3 < m) {
        sums = laggedSums(x, k);
      } else {
        for (std::size_t j = 0; j < 4 && k + j < m; ++j) {
          sums[j] = 0;
          for (std::size_t i = 0; i + k + j < m; ++i) sums[j] += x[i] * x[i + k + j];
        }
      }
    }
    const double sum = sums[k % 4];
    if (tapered) {
      r[k] = sum / r0;
      continue;
    }
    const double c = static_cast<double>(m - k);
    const double ma = s1[m - k] / c, mb = (s1[m] - s1[k]) / c;
    const double va = s2[m - k] / c - ma * ma, vb = (s2[m] - s2[k]) / c - mb * mb;
    r[k] = va > 0 && vb > 0 ? (sum / c - ma * mb) / std::sqrt(va * vb) : 0;
  }
  return r;
}

/// The lag of the largest value of r in [a, b] (in steps), refined by a parabola.
double acfPeak(const std::vector<double>& r, std::size_t a, std::size_t b) {
  b = std::min(b, r.size() - 2);
  if (a < 1 || a > b) return kNaN;
  std::size_t best = a;
  for (std::size_t k = a; k <= b; ++k)
    if (r[k] > r[best]) best = k;
  if (best == a || best == b) return kNaN;  // rising or falling through the whole interval
  const Extremum e =
      parabolaVertex(static_cast<double>(best - 1), r[best - 1], static_cast<double>(best), r[best],
                     static_cast<double>(best + 1), r[best + 1]);
  return e.time;
}

/// A first guess of the period: the lag of the autocorrelation's highest peak after its first
/// negative value, within half the span.
double autocorrelationGuess(const std::vector<double>& t, const std::vector<double>& v, double from,
                            double to) {
  double h = 0;
  // Only lags up to half the span are read (acfPeak reads one past its end).
  const std::vector<double> r = autocorrelation(t, v, from, to, 1024, h, true, 1024 / 2 + 2);
  std::size_t k = 1;
  while (k < r.size() && r[k] >= 0) ++k;
  if (k >= r.size() / 2) return kNaN;
  const double lag = acfPeak(r, k, r.size() / 2);
  return std::isfinite(lag) ? lag * h : kNaN;
}

/// The period from the autocorrelation over [from, to]: its peaks near k g for every k whose
/// neighbourhood lies within 0.8 of the span, fitted by lag = k P through the origin; the
/// standard error from the fit's residuals (none with one peak).
PeriodEstimate autocorrelationPeriod(const std::vector<double>& t, const std::vector<double>& v,
                                     double from, double to, double g) {
  PeriodEstimate e;
  e.method = PeriodEstimate::Method::Autocorrelation;
  double h = 0;
  const std::size_t m =
      std::clamp<std::size_t>(static_cast<std::size_t>((to - from) / g * 200), 64, 2048);
  // Only lags up to 0.8 of the span are read (acfPeak reads one past its end).
  const std::vector<double> r =
      autocorrelation(t, v, from, to, m, h, false, static_cast<std::size_t>(0.8 * m) + 2);
  std::vector<double> lags;
  std::vector<int> ks;
  for (int k = 1;; ++k) {
    const double lo = (k - 0.25) * g / h, hi = (k + 0.25) * g / h;
    if (hi > 0.8 * static_cast<double>(m)) break;
    const double lag = acfPeak(r, static_cast<std::size_t>(lo), static_cast<std::size_t>(hi));
    if (!std::isfinite(lag)) continue;
    lags.push_back(lag * h);
    ks.push_back(k);
  }
  if (lags.empty()) return e;
  double skl = 0, skk = 0;
  for (std::size_t j = 0; j < lags.size(); ++j) skl += ks[j] * lags[j], skk += ks[j] * ks[j];
  e.period = skl / skk;
  if (lags.size() >= 2) {
    double ss = 0;
    for (std::size_t j = 0; j < lags.size(); ++j)
      ss += (lags[j] - ks[j] * e.period) * (lags[j] - ks[j] * e.period);
    // The peaks come from the same samples, so they count as one measurement, not several.
    e.se = std::sqrt(ss / static_cast<double>(lags.size() - 1) / skk *
                     static_cast<double>(lags.size()));
  }
  return e;
}

/// The points of (t, v) with times in [from, to].
void slice(const std::vector<double>& t, const std::vector<double>& v, double from, double to,
           std::vector<double>& ts, std::vector<double>& vs) {
  ts.clear();
  vs.clear();
  for (std::size_t i = 0; i < t.size(); ++i)
    if (t[i] >= from && t[i] <= to) ts.push_back(t[i]), vs.push_back(v[i]);
}

double wrapped(double x, double period) {
  x = std::fmod(x, period);
  if (x > 0.5 * period) x -= period;
  if (x <= -0.5 * period) x += period;
  return x;
}

double zeitgeberTime(double time, double on, double period) {
  double zt = std::fmod(time - on, period);
  if (zt < 0) zt += period;
  return zt;
}

/// How far, as a time shift, the series over [to - span, to] is from itself kPeriod earlier:
/// the root mean square of v(t) - v(t - kPeriod) over that of the slope (from differences over
/// a 48th of a schedule cycle).
double repetitionShift(const std::vector<double>& t, const std::vector<double>& v, double to,
                       double span, double kPeriod, double cycle) {
  const double hs = cycle / 48;
  double dd = 0, ss = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] < to - span || t[i] > to) continue;
    const double now = v[i];
    const double d = now - interpolate(t, v, t[i] - kPeriod);
    const double s = (now - interpolate(t, v, t[i] - hs)) / hs;
    dd += d * d;
    ss += s * s;
    ++count;
  }
  if (count < 8 || !(ss > 0)) return std::numeric_limits<double>::infinity();
  return std::sqrt(dd / ss);
}

}  // namespace

Extremum parabolaVertex(double t0, double v0, double t1, double v1, double t2, double v2) {
  const double h1 = t1 - t0, h2 = t2 - t1;
  const double d1 = (v1 - v0) / h1, d2 = (v2 - v1) / h2;
  const double a = (d2 - d1) / (h1 + h2);            // half the second derivative
  const double b = (d1 * h2 + d2 * h1) / (h1 + h2);  // slope at t1
  if (a == 0) return {t1, v1};
  const double s = std::clamp(-b / (2 * a), -h1, h2);
  return {t1 + s, v1 + b * s + a * s * s};
}

Extrema findExtrema(std::span<const double> t, std::span<const double> v, double minSwing) {
  Extrema out;
  std::vector<double> tt, vv;
  distinctTimes(t, v, tt, vv);
  for (const Turn& k : turns(vv, [&](std::size_t) { return minSwing; })) {
    const std::size_t i = k.i;
    const Extremum e = parabolaVertex(tt[i - 1], vv[i - 1], tt[i], vv[i], tt[i + 1], vv[i + 1]);
    (k.peak ? out.peaks : out.troughs).push_back(e);
  }
  return out;
}

LightTimes findLightsOn(std::span<const double> t, std::span<const double> light) {
  LightTimes out;
  struct Switch {
    double time, from, to, slack;  // slack: the switch lies within (time - slack, time]
  };
  std::vector<Switch> sw;
  for (std::size_t i = 1; i < light.size(); ++i) {
    if (light[i] == light[i - 1]) continue;
    sw.push_back({t[i], light[i - 1], light[i], t[i] - t[i - 1]});
    if (light[i] > light[i - 1]) out.lightsOn.push_back(t[i]);
  }
  if (out.lightsOn.size() < 2) return out;
  const double tEnd = t.back(), tStart = t.front();

  // The switch matching s one shift d later (or earlier), of the same kind, or none.
  // (The switches are in time order: a binary search finds the ones near a time.)
  double maxSlack = 0;
  for (const Switch& s : sw) maxSlack = std::max(maxSlack, s.slack);
  const auto partner = [&](const Switch& s, double d) -> const Switch* {
    const double at = s.time + d, near = s.slack + maxSlack + 1e-9 * std::max(1.0, std::abs(at));
    auto it = std::lower_bound(sw.begin(), sw.end(), at - near,
                               [](const Switch& o, double x) { return o.time < x; });
    for (; it != sw.end() && it->time <= at + near; ++it) {
      const double tol = s.slack + it->slack + 1e-9 * std::max(1.0, std::abs(at));
      if (std::abs(it->time - at) <= tol && it->from == s.from && it->to == s.to) return &*it;
    }
    return nullptr;
  };
  const auto checkable = [&](const Switch& s, double d) {
    return s.time + d <= tEnd - s.slack && s.time + d >= tStart + s.slack;
  };

  // Candidate shifts: spacings of one and of two consecutive lights-on, shortest first.
  std::vector<double> candidates;
  for (std::size_t k = 1; k < out.lightsOn.size(); ++k) {
    candidates.push_back(out.lightsOn[k] - out.lightsOn[k - 1]);
    if (k >= 2) candidates.push_back(out.lightsOn[k] - out.lightsOn[k - 2]);
  }
  std::sort(candidates.begin(), candidates.end());
  double base = kNaN, tried = -1;
  for (double d : candidates) {
    // Spacings equal to one tried already within the recording's resolution add nothing.
    if (!(d > 0) || d - tried <= 2 * maxSlack + 1e-9 * d) continue;
    tried = d;
    std::size_t checked = 0, matched = 0;
    for (const Switch& s : sw) {
      if (!checkable(s, d)) continue;
      ++checked;
      if (partner(s, d)) ++matched;
    }
    if (checked > 0 && matched >= 1 && 4 * matched >= 3 * checked) {
      base = d;
      break;
    }
  }
  if (!std::isfinite(base)) return out;

  // The last irregular event: a switch with no partner one period before, or none one period
  // after.
  double last = -std::numeric_limits<double>::infinity();
  for (const Switch& s : sw) {
    if (checkable(s, -base) && !partner(s, -base)) last = std::max(last, s.time);
    if (checkable(s, base) && !partner(s, base)) {
      // A switch whose pattern does not go on: the event is the switch itself, unless the
      // schedule stops there (no switch follows a period later), when it is the missing one.
      const bool more = sw.back().time > s.time + base + s.slack + sw.back().slack;
      last = std::max(last, more ? s.time : s.time + base);
    }
  }
  if (std::isfinite(last)) out.lastIrregular = last;

  // The period: the mean spacing of the lights-on paired one base period apart, after the last
  // irregular event when two or more pairs are there; ZT 0 the first regular lights-on after it.
  const double from = out.lastIrregular.value_or(-std::numeric_limits<double>::infinity());
  for (const bool afterEvent : {true, false}) {
    double sum = 0;
    std::size_t pairs = 0;
    out.zt0 = kNaN;
    for (const Switch& s : sw) {
      if (s.to <= s.from || (afterEvent && s.time < from)) continue;
      const Switch* next = partner(s, base);
      if (!next && !partner(s, -base)) continue;
      if (!std::isfinite(out.zt0)) out.zt0 = s.time;
      if (next) sum += next->time - s.time, ++pairs;
    }
    if (pairs >= 1 || !afterEvent) {
      out.period = pairs >= 1 ? sum / static_cast<double>(pairs) : base;
      if (!std::isfinite(out.zt0)) out.zt0 = out.lightsOn.back();
      break;
    }
  }
  return out;
}

const char* methodName(PeriodEstimate::Method method) {
  switch (method) {
    case PeriodEstimate::Method::PeakToPeak:
      return "peak-to-peak";
    case PeriodEstimate::Method::CosineFit:
      return "cosine-fit";
    case PeriodEstimate::Method::Autocorrelation:
      return "autocorrelation";
    case PeriodEstimate::Method::Repetition:
      return "repetition";
  }
  return "";
}

Rhythm measureRhythm(std::span<const double> t, std::span<const double> v,
                     const RhythmOptions& options) {
  if (t.size() != v.size())
    throw std::invalid_argument("A series of " + std::to_string(t.size()) + " times and " +
                                std::to_string(v.size()) + " values cannot be measured.");
  Rhythm r;
  std::vector<double> tt, vv;
  distinctTimes(t, v, tt, vv);
  const std::size_t n = tt.size();
  if (n < 3) {
    r.verdict = "too few recorded points (" + std::to_string(n) + ") to measure a rhythm";
    return r;
  }
  r.lastValue = v.back();
  const double tEnd = tt.back();

  // At rest when the last third of the run stays within the tolerance of the series' scale.
  double scale = 0;
  for (double x : vv) scale = std::max(scale, std::abs(x));
  const double tail = tEnd - (tEnd - tt.front()) / 3;
  double lo = vv.back(), hi = vv.back();
  for (std::size_t i = 0; i < n; ++i)
    if (tt[i] >= tail) lo = std::min(lo, vv[i]), hi = std::max(hi, vv[i]);
  // A turn must swing by a fraction of the recent range: first over a third of the run, then,
  // once that gives a cycle length, over two cycles (so that a damped rhythm's late, smaller
  // cycles still count).
  const auto zigzag = [&](double window) {
    const std::vector<double> recent = recentRange(tt, vv, window);
    return turns(vv, [&](std::size_t i) { return std::max(options.minSwing * recent[i], 1e-300); });
  };
  std::vector<Turn> zig = zigzag((tEnd - tt.front()) / 3);
  {
    std::vector<double> gaps;
    double previous = kNaN;
    for (const Turn& k : zig) {
      if (!k.peak) continue;
      if (std::isfinite(previous)) gaps.push_back(tt[k.i] - previous);
      previous = tt[k.i];
    }
    if (gaps.size() >= 2) {
      std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2),
                       gaps.end());
      const double window = 2 * gaps[gaps.size() / 2];
      if (window < (tEnd - tt.front()) / 3) zig = zigzag(window);
    }
  }
  std::vector<std::size_t> peakAt;
  for (const Turn& k : zig) {
    const Extremum e =
        parabolaVertex(tt[k.i - 1], vv[k.i - 1], tt[k.i], vv[k.i], tt[k.i + 1], vv[k.i + 1]);
    if (k.peak) {
      r.extrema.peaks.push_back(e);
      peakAt.push_back(k.i);
    } else {
      r.extrema.troughs.push_back(e);
    }
  }
  const auto& peaks = r.extrema.peaks;
  if (hi - lo <= options.steadyTolerance * scale) {
    r.kind = Rhythm::Kind::SteadyState;
    r.verdict = "steady state at " + number(v.back(), "%.6g") + ": no oscillation over the last " +
                number(tEnd - tail, "%.3g") + " h";
    if (peaks.size() >= 2) r.verdict += " (an oscillation that damped out)";
    return r;
  }
  if (peaks.size() < 3) {
    r.kind = Rhythm::Kind::NoRhythm;
    r.verdict = "no rhythm: " + std::to_string(peaks.size()) +
                (peaks.size() == 1 ? " peak" : " peaks") + ", three are needed for a period";
    return r;
  }
  r.kind = Rhythm::Kind::Oscillating;
  const int lastCycles = std::max(1, options.lastCycles);

  // The part judged: after the schedule's last irregular event when two cycles or more follow
  // it, else the whole run (and entrainment is not judged).
  std::vector<double> gaps;
  for (std::size_t k = 1; k < peaks.size(); ++k) gaps.push_back(peaks[k].time - peaks[k - 1].time);
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2),
                   gaps.end());
  const double peakGuess = gaps[gaps.size() / 2];
  double from = tt.front();
  bool afterEvent = true;
  if (options.lastEvent && *options.lastEvent > from) {
    if (tEnd - *options.lastEvent >= 2 * peakGuess)
      from = *options.lastEvent;
    else
      afterEvent = false;
  }
  double guess = autocorrelationGuess(tt, vv, from, tEnd);
  if (!std::isfinite(guess)) guess = peakGuess;
  const double w0 = std::max(from, tEnd - lastCycles * guess);
  r.judgedFrom = w0;
  std::vector<double> ws, wv;
  slice(tt, vv, w0, tEnd, ws, wv);

  // Peak to peak: the last periods (up to lastCycles) between peaks in the window.
  std::size_t first = peaks.size();
  while (first > 0 && peaks[first - 1].time >= w0 - 0.25 * guess &&
         peaks.size() - first < static_cast<std::size_t>(lastCycles) + 1)
    --first;
  if (peaks.size() - first < 2) first = peaks.size() - 2;
  const std::size_t cycles = peaks.size() - 1 - first;
  r.cycles = static_cast<int>(cycles);
  {
    double sum = 0, shortest = std::numeric_limits<double>::infinity(), longest = -shortest;
    std::vector<double> d;
    for (std::size_t k = first; k + 1 < peaks.size(); ++k) {
      d.push_back(peaks[k + 1].time - peaks[k].time);
      sum += d.back();
      shortest = std::min(shortest, d.back());
      longest = std::max(longest, d.back());
    }
    PeriodEstimate e;
    e.period = sum / static_cast<double>(cycles);
    r.periodSpread = longest - shortest;
    if (cycles >= 2) {
      double ss = 0;
      for (double x : d) ss += (x - e.period) * (x - e.period);
      e.se = std::sqrt(ss / static_cast<double>(cycles - 1) / static_cast<double>(cycles));
    }
    r.estimates.push_back(e);
  }

  // Below a hundred-thousandth of the period (a second a day) every estimate is as good.
  const double floor = 1e-5 * guess;
  const bool enough = !options.everyEstimator && r.estimates.front().se <= floor;

  // The cosine fit with the period free, over the window.
  const int K = std::max(1, options.harmonics);
  PeriodFit cos;
  if (!enough && ws.size() > 8 * static_cast<std::size_t>(K) + 16 && tEnd - w0 >= guess) {
    cos = fitPeriod(ws, wv, 0.75 * guess, 1.33 * guess, K);
    if (cos.interior && std::isfinite(cos.se)) {
      r.estimates.push_back({PeriodEstimate::Method::CosineFit, cos.period, cos.se});
    }
  }
  // The autocorrelation over the window. Its peaks share the samples, so their scatter
  // understates the error; it is taken as at least that of a shift between two copies of the
  // window under the fit's residual level: sqrt(2) s / (rms slope sqrt(n k)), k its peaks.
  if (!enough && tEnd - w0 >= 2.5 * guess) {
    PeriodEstimate e = autocorrelationPeriod(tt, vv, w0, tEnd, guess);
    if (std::isfinite(e.se) && std::isfinite(cos.period)) {
      double ss = 0;
      for (double x : ws) ss += cos.fit.slope(x) * cos.fit.slope(x);
      const double k = std::max(1.0, std::floor(0.8 * (tEnd - w0) / guess - 0.25));
      if (ss > 0) e.se = std::max(e.se, std::sqrt(2.0) * cos.fit.residualSd / std::sqrt(ss * k));
    }
    if (std::isfinite(e.period)) r.estimates.push_back(e);
  }

  // Trust the smallest standard error; below the floor the order above decides.
  const PeriodEstimate* best = nullptr;
  for (const PeriodEstimate& e : r.estimates) {
    if (!std::isfinite(e.se)) continue;
    if (!best || std::max(e.se, floor) < std::max(best->se, floor)) best = &e;
  }
  if (!best) best = &r.estimates.front();
  r.period = best->period;
  r.periodSE = best->se;
  r.method = best->method;

  // The last peak: the fitted waveform's, or the last peak refined on the samples.
  const double quantum = resolution(vv);
  // The fit's residuals tell noise (uncorrelated from sample to sample) from a waveform the
  // harmonics do not quite follow (smooth): only for noise is the fitted cosine's peak better
  // than the series' own.
  const bool noisy = std::isfinite(cos.period) && cos.interior && cos.fit.lag1 < 0.5;
  const bool fitPhase = r.method != PeriodEstimate::Method::PeakToPeak && noisy;
  if (fitPhase) {
    const double p0 = cos.fit.peakOffset();
    r.peakTime = p0 + std::floor((tEnd - p0) / cos.period) * cos.period;
  } else {
    r.peakTime = refinedPeak(tt, vv, peakAt.back(), quantum).time;
  }

  // Mean over the whole periods ending at the run's end; amplitude of the last cycle (of the
  // fit when trusted), damping from the last two cycles.
  const double whole = std::max(1.0, std::floor((tEnd - w0) / r.period + 1e-9));
  r.mean = fitPhase ? timeAverage(tt, vv, std::max(tt.front(), tEnd - whole * r.period), tEnd)
                    : timeAverage(tt, vv, peaks[first].time, peaks.back().time);
  const std::size_t last = peaks.size() - 1;
  const Extremum* lastTrough =
      troughBetween(r.extrema.troughs, peaks[last - 1].time, peaks[last].time);
  const Extremum* prevTrough =
      troughBetween(r.extrema.troughs, peaks[last - 2].time, peaks[last - 1].time);
  if (lastTrough) {
    r.amplitude = 0.5 * (peaks[last].value - lastTrough->value);
    if (prevTrough)
      r.damping =
          (peaks[last].value - lastTrough->value) / (peaks[last - 1].value - prevTrough->value);
  }
  if (fitPhase) {
    // Amplitude and damping of a noisy series from harmonic fits over its last two periods.
    std::vector<double> cs, cv;
    double amp[2] = {kNaN, kNaN};
    for (int j = 0; j < 2; ++j) {
      slice(tt, vv, tEnd - (j + 1) * r.period, tEnd - j * r.period, cs, cv);
      if (cs.size() > 4 * static_cast<std::size_t>(K) + 8)
        amp[j] = fitHarmonics(cs, cv, r.period, K, false).amplitude();
    }
    r.amplitude = std::isfinite(amp[0]) ? amp[0] : cos.fit.amplitude();
    r.damping = amp[0] / amp[1];
  }

  // The period in words, with the other estimates and why the trusted one is.
  // The period in words; at the end, how it was found, the other estimates and why the
  // trusted one is trusted.
  std::string period = "period " + number(r.period, "%.4f") + " h";
  const auto howFound = [&](const PeriodEstimate* trusted) {
    std::string out = "; " + std::string(methodName(trusted->method)) + " ± " +
                      number(trusted->se, "%.2g") + " h";
    std::string others;
    for (const PeriodEstimate& e : r.estimates) {
      if (&e == trusted) continue;
      others += (others.empty() ? "" : ", ") + std::string(methodName(e.method)) + " " +
                number(e.period, "%.4f") +
                (std::isfinite(e.se) ? " ± " + number(e.se, "%.2g") : std::string()) + " h";
    }
    if (!others.empty()) out += " (" + others + ")";
    if (trusted->method != PeriodEstimate::Method::PeakToPeak &&
        trusted->method != PeriodEstimate::Method::Repetition &&
        std::isfinite(r.estimates.front().se))
      out += std::string(", the most precise here: the peak times scatter") +
             (noisy ? " (noise)" : "") + " by ± " + number(r.estimates.front().se, "%.2g") + " h";
    if (!afterEvent)
      out += "; too little of the run follows the light schedule's last irregular event at " +
             number(*options.lastEvent, "%.4g") + " h, so the whole run is measured";
    return out;
  };

  std::string schedule;
  if (options.schedulePeriod) {
    const double ps = *options.schedulePeriod;
    const double on = options.lightsOn.value_or(0);
    for (std::size_t k = first; k < peaks.size(); ++k)
      r.peakZT.push_back(zeitgeberTime(peaks[k].time, on, ps));
    if (!r.peakZT.empty() && !fitPhase) r.peakZT.back() = zeitgeberTime(r.peakTime, on, ps);
    r.phase = zeitgeberTime(r.peakTime, on, ps);
    const std::string sched = number(ps, "%.4g") + " h light schedule";
    const double tol = options.entrainTolerance;

    // The schedule cycles judged: whole cycles from a lights-on, the last ones (up to
    // lastCycles + 1) after the last irregular event.
    const double jEnd = std::floor((tEnd - on) / ps + 1e-9);
    std::vector<double> markers, errors;
    std::vector<double> cs, cv;
    for (int j = 0; j <= lastCycles && afterEvent; ++j) {
      const double b = on + (jEnd - j) * ps, a = b - ps;
      if (a < from - 1e-9 * ps || a < tt.front()) break;
      slice(tt, vv, a, b, cs, cv);
      if (cs.size() < 4 * static_cast<std::size_t>(K) + 8) break;
      const HarmonicFit f = fitHarmonics(cs, cv, ps, K, false);
      markers.push_back(f.peakOffset());
      errors.push_back(shiftError(f, cs));
    }
    bool perCycle = markers.size() >= 2, hidden = false;
    double worst = 0;
    for (std::size_t j = 1; j < markers.size(); ++j) {
      const double d = std::abs(wrapped(markers[j - 1] - markers[j] - ps, ps));
      worst = std::max(worst, d);
      perCycle = perCycle && d <= tol;
      hidden = hidden || 3 * std::hypot(errors[j], errors[j - 1]) > tol;
    }
    // Repetition after k schedule cycles, over the judged cycles (k = 1) or k cycles.
    int repeat = 0;
    double repeatShift = kNaN;
    if (markers.size() >= 2) {
      for (int k = 1; k <= 8 && repeat == 0; ++k) {
        const double span = k == 1 ? static_cast<double>(markers.size() - 1) * ps : k * ps;
        if (tEnd - span - k * ps < from - 1e-9 * ps) break;
        const double shift = repetitionShift(tt, vv, tEnd, span, k * ps, ps);
        if (shift <= tol) repeat = k, repeatShift = shift;
      }
    }
    if (markers.size() < 2) {
      schedule = ", entrainment to the " + sched + " not judged: fewer than two whole cycles " +
                 (options.lastEvent ? "after its last irregular event at " +
                                          number(*options.lastEvent, "%.4g") + " h"
                                    : std::string("of it"));
    } else if ((perCycle && !hidden) || repeat == 1) {
      r.entrained = true;
      r.repeatCycles = 1;
      schedule = ", entrained to the " + sched + " (each of the last " +
                 std::to_string(markers.size() - 1) + " cycles" +
                 (options.lastEvent ? " after its last irregular event at " +
                                          number(*options.lastEvent, "%.4g") + " h"
                                    : std::string()) +
                 ")";
    } else if (repeat > 1) {
      r.entrained = false;
      r.repeatCycles = repeat;
      PeriodEstimate e{PeriodEstimate::Method::Repetition, repeat * ps, repeatShift};
      r.estimates.push_back(e);
      r.period = e.period;
      r.periodSE = e.se;
      r.method = e.method;
      // Damping over whole repetitions: the range of the last one over that of the one before.
      double range[2] = {0, 0};
      for (int j = 0; j < 2; ++j) {
        double a = std::numeric_limits<double>::infinity(), b = -a;
        for (std::size_t i = 0; i < n; ++i)
          if (tt[i] > tEnd - (j + 1) * e.period && tt[i] <= tEnd - j * e.period)
            a = std::min(a, vv[i]), b = std::max(b, vv[i]);
        range[j] = b - a;
      }
      r.damping = tEnd - 2 * e.period >= tt.front() ? range[0] / range[1] : kNaN;
      int inside = 0;
      for (const Extremum& p : peaks) inside += p.time > tEnd - repeat * ps ? 1 : 0;
      period = "repeats every " + number(repeat * ps, "%.4g") + " h: " + std::to_string(repeat) +
               " schedule cycles (" + std::to_string(inside) +
               " peaks in each; the peak-to-peak spacing is no period)";
      schedule = ", locked to the " + sched + " but not entrained one to one";
    } else if (hidden && !(std::abs(r.period - ps) > std::max(tol, 3 * r.periodSE))) {
      // Blurred peaks leave the verdict open only while the period could be the schedule's: a
      // period plainly off it is not entrained, however the peaks scatter.
      schedule = ", entrainment to the " + sched + " not judged: the noise blurs each cycle's " +
                 "peak by more than a third of the " + number(tol, "%.3g") + " h tolerance";
    } else {
      r.entrained = false;
      schedule = ", not entrained to the " + sched + " (a cycle's peak moves by " +
                 number(worst, "%.3g") + " h)";
    }
  } else {
    schedule = ", free-running (no light schedule)";
  }
  r.verdict = "oscillating, " + period + schedule;
  if (r.damping < 0.95) r.verdict += ", damped";
  r.verdict += howFound(r.repeatCycles > 1 ? &r.estimates.back() : best);
  return r;
}

const char* kindName(Rhythm::Kind kind) {
  switch (kind) {
    case Rhythm::Kind::TooShort:
      return "too-short";
    case Rhythm::Kind::SteadyState:
      return "steady";
    case Rhythm::Kind::NoRhythm:
      return "no-rhythm";
    case Rhythm::Kind::Oscillating:
      return "oscillating";
  }
  return "";
}

}  // namespace analysis
