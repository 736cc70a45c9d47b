// The summary measures: minimum, maximum, time-weighted mean, the time of the maximum in the
// last 24 hours, and the rhythm measures of the analysis library (period, phase, amplitude,
// entrained).
#include "scan/measures.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "analysis/rhythm.h"

namespace scan {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double minimum(std::span<const double>, std::span<const double> v, std::span<const double>) {
  return *std::min_element(v.begin(), v.end());
}

double maximum(std::span<const double>, std::span<const double> v, std::span<const double>) {
  return *std::max_element(v.begin(), v.end());
}

// The mean over time (trapezoidal rule on the recorded points); the value itself for a run
// of one time. Repeated times (span boundaries) add nothing.
double mean(std::span<const double> t, std::span<const double> v, std::span<const double>) {
  const double span = t.back() - t.front();
  if (!(span > 0)) return v.front();
  double integral = 0;
  for (std::size_t k = 1; k < t.size(); ++k)
    integral += 0.5 * (v[k] + v[k - 1]) * (t[k] - t[k - 1]);
  return integral / span;
}

// The first row of the largest value among the rows of the last 24 h of the run.
std::size_t peakRow(std::span<const double> t, std::span<const double> v) {
  const double from = t.back() - 24;
  std::size_t k = 0;
  while (k + 1 < t.size() && t[k] < from) ++k;
  std::size_t best = k;
  for (; k < t.size(); ++k) {
    if (v[k] > v[best]) best = k;
  }
  return best;
}

// The recorded time of the largest value in the last 24 h (exact when the run kept its states:
// computeMeasures).
double peakTime(std::span<const double> t, std::span<const double> v, std::span<const double>) {
  return t[peakRow(t, v)];
}

// The exact peak times of one column found so far, by recorded row: tpeak and the rhythm's
// last peak are often the same peak.
using PeakMemo = std::vector<std::pair<std::size_t, double>>;

// The exact time of the peak at recorded row k of column j, or NaN when the run kept no states
// there or the peak is not one between the rows either side.
double exactPeak(const driver::Result& r, std::size_t k, std::size_t j, PeakMemo& memo) {
  if (!r.job) return kNaN;
  for (const auto& [row, time] : memo)
    if (row == k) return time;
  const double time = driver::exactExtremumTime(r, k, j, true);
  memo.emplace_back(k, time);
  return time;
}

// The rhythm's last peak, found exactly from the model when the run kept its states: the
// recorded local maximum nearest the rhythm's peak time, refined; its phase follows.
void refineLastPeak(const driver::Result& r, std::span<const double> t, std::span<const double> v,
                    std::size_t j, const analysis::RhythmOptions& o, analysis::Rhythm& rhythm,
                    PeakMemo& memo) {
  if (!r.job || !std::isfinite(rhythm.peakTime) || t.size() < 3) return;
  const auto it = std::lower_bound(t.begin(), t.end(), rhythm.peakTime);
  std::size_t k = static_cast<std::size_t>(std::min<std::ptrdiff_t>(
      std::max<std::ptrdiff_t>(it - t.begin(), 1), static_cast<std::ptrdiff_t>(t.size()) - 2));
  // Walk up to the recorded local maximum next to it.
  for (int step = 0; step < 2; ++step) {
    if (k + 2 < t.size() && v[k + 1] > v[k])
      ++k;
    else if (k > 1 && v[k - 1] > v[k])
      --k;
  }
  if (!(v[k] >= v[k - 1] && v[k] >= v[k + 1])) return;
  const double exact = exactPeak(r, k, j, memo);
  if (!std::isfinite(exact)) return;
  rhythm.peakTime = exact;
  if (o.schedulePeriod && o.lightsOn && std::isfinite(rhythm.phase)) {
    double zt = std::fmod(exact - *o.lightsOn, *o.schedulePeriod);
    if (zt < 0) zt += *o.schedulePeriod;
    rhythm.phase = zt;
    if (!rhythm.peakZT.empty()) rhythm.peakZT.back() = zt;
  }
}

double period(const analysis::Rhythm& r) { return r.period; }
double phase(const analysis::Rhythm& r) { return r.phase; }
double amplitude(const analysis::Rhythm& r) { return r.amplitude; }
double entrained(const analysis::Rhythm& r) { return r.entrained ? (*r.entrained ? 1 : 0) : kNaN; }
double periodSe(const analysis::Rhythm& r) { return r.periodSE; }
double periodMethod(const analysis::Rhythm& r) {
  return r.kind == analysis::Rhythm::Kind::Oscillating ? static_cast<double>(r.method) + 1 : kNaN;
}
double repeats(const analysis::Rhythm& r) {
  return r.kind == analysis::Rhythm::Kind::Oscillating && r.repeatCycles > 0 ? r.repeatCycles
                                                                             : kNaN;
}

template <RhythmMeasureFn F>
double standalone(std::span<const double> t, std::span<const double> v, std::span<const double> l) {
  return F(columnRhythm(t, v, l));
}

constexpr Measure kMeasures[] = {
    {"min", "smallest recorded value", minimum},
    {"max", "largest recorded value", maximum},
    {"mean", "mean over time (trapezoidal rule on the recorded points)", mean},
    {"tpeak",
     "time of the largest value in the last 24 h of the run (where the rate of the output "
     "along the model's flow is zero, between the recorded rows)",
     peakTime},
    {"period",
     "the period (h) by the most precise of peak to peak, a cosine fit with harmonics and the "
     "autocorrelation (or the repetition length when the rhythm repeats every k schedule "
     "cycles); NaN without a rhythm",
     standalone<period>, period},
    {"phase",
     "ZT of the last peak (located on the model's flow between the samples in a scan, refined "
     "between them otherwise, or of the fitted cosine when that is trusted): hours after "
     "lights-on, modulo the light schedule's base period (NaN without a "
     "periodic schedule or a rhythm)",
     standalone<phase>, phase},
    {"amplitude",
     "half the peak-to-trough difference of the last cycle (of the fitted cosine when that is "
     "trusted; NaN without a rhythm)",
     standalone<amplitude>, amplitude},
    {"entrained",
     "1 when each of the last cycles after the schedule's last irregular event repeats the one "
     "before within 0.05 h, else 0 (NaN without a periodic schedule or a rhythm, or when noise "
     "hides it)",
     standalone<entrained>, entrained},
    {"period_se", "the standard error of period (h)", standalone<periodSe>, periodSe},
    {"period_method",
     "how period was found: 1 peak to peak, 2 cosine fit, 3 autocorrelation, 4 repetition",
     standalone<periodMethod>, periodMethod},
    {"repeats",
     "k when the rhythm repeats every k schedule cycles (1: entrained); NaN when it does not",
     standalone<repeats>, repeats},
};

}  // namespace

analysis::Rhythm columnRhythm(std::span<const double> t, std::span<const double> v,
                              std::span<const double> light) {
  analysis::RhythmOptions o;
  o.everyEstimator = false;
  if (!light.empty()) {
    const analysis::LightTimes lt = analysis::findLightsOn(t, light);
    if (lt.period) {
      o.schedulePeriod = lt.period;
      o.lightsOn = lt.zt0;
      o.lastEvent = lt.lastIrregular;
    }
  }
  return analysis::measureRhythm(t, v, o);
}

std::span<const Measure> measures() { return kMeasures; }

double statesHoursFor(const std::vector<const Measure*>& which) {
  double hours = 0;
  for (const Measure* m : which) {
    if (m->fn == peakTime) hours = std::max(hours, 25.0);
    if (m->fromRhythm == phase) hours = std::max(hours, 48.0);
  }
  return hours;
}

std::vector<const Measure*> parseMeasures(std::string_view list) {
  std::vector<const Measure*> out;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    const std::size_t comma = std::min(list.find(',', pos), list.size());
    const std::string_view name = list.substr(pos, comma - pos);
    pos = comma + 1;
    if (name == "all") {
      for (const auto& m : kMeasures) out.push_back(&m);
      continue;
    }
    const Measure* found = nullptr;
    for (const auto& m : kMeasures) {
      if (m.name == name) found = &m;
    }
    if (!found) {
      std::string known;
      for (const auto& m : kMeasures) known += std::string(m.name) + ", ";
      throw std::runtime_error("No measure named \"" + std::string(name) + "\": use " + known +
                               "or all.");
    }
    out.push_back(found);
  }
  for (std::size_t k = 0; k < out.size(); ++k) {
    for (std::size_t j = 0; j < k; ++j) {
      if (out[j] == out[k]) {
        throw std::runtime_error("The measure \"" + std::string(out[k]->name) +
                                 "\" is asked for twice.");
      }
    }
  }
  return out;
}

void computeMeasures(const driver::Result& r, std::size_t columns,
                     const std::vector<const Measure*>& which, std::vector<double>& out) {
  const std::size_t n = r.rows();
  std::vector<double> t(n), v(n), light;
  for (std::size_t k = 0; k < n; ++k) t[k] = r.time.at(k, 0);
  if (r.hasLd && r.ld.rows() == n && r.ld.cols() > 0)
    for (std::size_t k = 0; k < n; ++k) light.push_back(r.ld.at(k, 0));
  const bool rhythmic = std::any_of(which.begin(), which.end(),
                                    [](const Measure* m) { return m->fromRhythm != nullptr; });
  // The light schedule is read once for every column.
  analysis::RhythmOptions o;
  o.everyEstimator = false;
  if (rhythmic && !light.empty()) {
    const analysis::LightTimes lt = analysis::findLightsOn(t, light);
    if (lt.period) {
      o.schedulePeriod = lt.period;
      o.lightsOn = lt.zt0;
      o.lastEvent = lt.lastIrregular;
    }
  }
  for (std::size_t j = 0; j < columns; ++j) {
    const bool have = n > 0 && j < r.data.cols() && r.data.rows() == n;
    if (have) {
      for (std::size_t k = 0; k < n; ++k) v[k] = r.data.at(k, j);
    }
    std::optional<analysis::Rhythm> rhythm;
    PeakMemo memo;
    for (const Measure* m : which) {
      if (!have) {
        out.push_back(kNaN);
      } else if (m->fromRhythm) {
        if (!rhythm) {
          rhythm = analysis::measureRhythm(t, v, o);
          refineLastPeak(r, t, v, j, o, *rhythm, memo);
        }
        out.push_back(m->fromRhythm(*rhythm));
      } else if (m->fn == peakTime) {
        const std::size_t k = peakRow(t, v);
        const double exact = exactPeak(r, k, j, memo);
        // Within the last 24 h: a root before its start leaves the window's first row.
        out.push_back(std::isfinite(exact) && exact >= t.back() - 24 ? exact : t[k]);
      } else {
        out.push_back(m->fn(t, v, light));
      }
    }
  }
}

}  // namespace scan
