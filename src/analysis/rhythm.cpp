// Rhythm measures of a recorded time series.
#include "analysis/rhythm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace analysis {

namespace {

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
  const std::size_t n = v.size();
  if (n < 3) return out;

  // Zigzag over the candidate extrema: a candidate of the same kind as the last kept one
  // replaces it when more extreme; one of the other kind is kept when it swings far enough.
  struct Kept {
    std::size_t i;
    bool peak;
  };
  std::vector<Kept> kept;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const bool peak = v[i] > v[i - 1] && v[i] >= v[i + 1];
    const bool trough = v[i] < v[i - 1] && v[i] <= v[i + 1];
    if (!peak && !trough) continue;
    if (!kept.empty() && kept.back().peak == peak) {
      if (peak ? v[i] > v[kept.back().i] : v[i] < v[kept.back().i]) kept.back().i = i;
    } else if (kept.empty() || std::abs(v[i] - v[kept.back().i]) >= minSwing) {
      kept.push_back({i, peak});
    }
  }
  for (const Kept& k : kept) {
    const std::size_t i = k.i;
    const Extremum e = parabolaVertex(t[i - 1], v[i - 1], t[i], v[i], t[i + 1], v[i + 1]);
    (k.peak ? out.peaks : out.troughs).push_back(e);
  }
  return out;
}

LightTimes findLightsOn(std::span<const double> t, std::span<const double> light) {
  LightTimes out;
  for (std::size_t i = 1; i < light.size(); ++i)
    if (light[i] > light[i - 1]) out.lightsOn.push_back(t[i]);
  if (out.lightsOn.size() >= 2)
    out.period =
        (out.lightsOn.back() - out.lightsOn.front()) / static_cast<double>(out.lightsOn.size() - 1);
  return out;
}

Rhythm measureRhythm(std::span<const double> t, std::span<const double> v,
                     const RhythmOptions& options) {
  if (t.size() != v.size())
    throw std::invalid_argument("A series of " + std::to_string(t.size()) + " times and " +
                                std::to_string(v.size()) + " values cannot be measured.");
  Rhythm r;
  const std::size_t n = v.size();
  if (n < 3) {
    r.verdict = "too few recorded points (" + std::to_string(n) + ") to measure a rhythm";
    return r;
  }
  r.lastValue = v.back();

  // At rest when the last third of the run stays within the tolerance of the series' scale;
  // extrema must swing by a fraction of that third's range.
  double scale = 0;
  for (double x : v) scale = std::max(scale, std::abs(x));
  const double tail = t.back() - (t.back() - t.front()) / 3;
  double lo = v.back(), hi = v.back();
  for (std::size_t i = 0; i < n; ++i)
    if (t[i] >= tail) lo = std::min(lo, v[i]), hi = std::max(hi, v[i]);
  r.extrema = findExtrema(t, v, std::max(options.minSwing * (hi - lo), 1e-300));
  const auto& peaks = r.extrema.peaks;
  if (hi - lo <= options.steadyTolerance * scale) {
    r.kind = Rhythm::Kind::SteadyState;
    r.verdict = "steady state at " + number(v.back(), "%.6g") + ": no oscillation over the last " +
                number(t.back() - tail, "%.3g") + " h";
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
  const std::size_t cycles = std::min<std::size_t>(
      peaks.size() - 1, static_cast<std::size_t>(std::max(1, options.lastCycles)));
  r.cycles = static_cast<int>(cycles);
  const std::size_t first = peaks.size() - 1 - cycles;
  double sum = 0, shortest = std::numeric_limits<double>::infinity(), longest = -shortest;
  for (std::size_t k = first; k + 1 < peaks.size(); ++k) {
    const double d = peaks[k + 1].time - peaks[k].time;
    sum += d;
    shortest = std::min(shortest, d);
    longest = std::max(longest, d);
  }
  r.period = sum / static_cast<double>(cycles);
  r.periodSpread = longest - shortest;
  r.mean = timeAverage(t, v, peaks[first].time, peaks.back().time);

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

  r.verdict = "oscillating, period " + number(r.period, "%.4f") + " h";
  if (options.schedulePeriod) {
    const double ps = *options.schedulePeriod;
    const double on = options.lightsOn.value_or(0);
    for (std::size_t k = first; k < peaks.size(); ++k) {
      double zt = std::fmod(peaks[k].time - on, ps);
      if (zt < 0) zt += ps;
      r.peakZT.push_back(zt);
    }
    bool entrained = true;
    for (std::size_t k = first; k + 1 < peaks.size(); ++k)
      entrained =
          entrained && std::abs(peaks[k + 1].time - peaks[k].time - ps) <= options.entrainTolerance;
    r.entrained = entrained;
    r.verdict += entrained ? ", entrained to the " + number(ps, "%.4g") + " h light schedule"
                           : ", not entrained to the " + number(ps, "%.4g") + " h light schedule";
  } else {
    r.verdict += ", free-running (no light schedule)";
  }
  if (r.damping < 0.95) r.verdict += ", damped";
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
