// Re-entrainment after a shift of the light-dark schedule.
#include "maps/jetlag.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "context/simulation_context.h"
#include "surroundings/jumps.h"

namespace maps {

namespace {

/// x mod m in [0, m).
double wrap(double x, double m) {
  const double r = std::fmod(x, m);
  return r < 0 ? r + m : r;
}

/// One cycle of a periodic step table: the offsets from a lights-on of the rows in force, and
/// their values.
struct Cycle {
  double lightsOn = 0, period = 0;
  std::vector<double> offsets;
  std::vector<std::vector<double>> values;

  /// The values in force at time tau of the periodic schedule.
  const std::vector<double>& at(double tau) const {
    const double u = wrap(tau - lightsOn, period);
    std::size_t k = 0;
    while (k + 1 < offsets.size() && offsets[k + 1] <= u) ++k;
    return values[k];
  }
};

Cycle cycleOf(const std::vector<std::vector<double>>& ld) {
  const analysis::LightSchedule s = analysis::lightSchedule(ld);
  Cycle c;
  c.lightsOn = s.firstLightsOn;
  c.period = s.period;
  for (const auto& row : ld) {
    const double u = row[0] - s.firstLightsOn;
    if (u < -1e-12 * s.period || u >= s.period * (1 - 1e-12)) continue;
    const std::vector<double> values(row.begin() + 1, row.end());
    if (!c.offsets.empty() && c.offsets.back() == u)
      c.values.back() = values;  // a later row at the same time is the one in force
    else {
      c.offsets.push_back(std::max(u, 0.0));
      c.values.push_back(values);
    }
  }
  return c;
}

/// Appends the rows of the periodic schedule read at tau = t + lag over new times [a, b).
void appendSegment(const Cycle& c, double lag, double a, double b,
                   std::vector<std::vector<double>>& rows) {
  const auto row = [&](double t, const std::vector<double>& v) {
    std::vector<double> r{t};
    r.insert(r.end(), v.begin(), v.end());
    rows.push_back(std::move(r));
  };
  row(a, c.at(a + lag));
  const double first = std::floor((a + lag - c.lightsOn) / c.period) - 1;
  for (double m = first;; ++m) {
    bool beyond = false;
    for (std::size_t k = 0; k < c.offsets.size(); ++k) {
      const double t = c.lightsOn + m * c.period + c.offsets[k] - lag;
      if (t >= b) {
        beyond = true;
        break;
      }
      if (t > a) row(t, c.values[k]);
    }
    if (beyond) break;
  }
}

}  // namespace

std::vector<std::vector<double>> shiftedSchedule(const std::vector<std::vector<double>>& schedule,
                                                 double shift, double from, double to) {
  if (!(from <= 0 && to > 0))
    throw std::invalid_argument("The shifted schedule must span the shift (from <= 0 < to).");
  const Cycle c = cycleOf(schedule);
  std::vector<std::vector<double>> rows;
  if (from < 0) appendSegment(c, c.lightsOn, from, 0, rows);
  appendSegment(c, c.lightsOn + shift, 0, to, rows);
  return rows;
}

std::vector<std::size_t> dailyPeakSamples(const std::vector<double>& times,
                                          const std::vector<double>& values, double halfWindow) {
  std::vector<std::size_t> peaks;
  const std::size_t n = times.size();
  std::size_t lo = 0;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (times[i] - times.front() < halfWindow || times.back() - times[i] < halfWindow) continue;
    if (!(values[i] >= values[i - 1] && values[i] > values[i + 1])) continue;
    while (times[i] - times[lo] > halfWindow) ++lo;
    bool highest = true;
    for (std::size_t j = lo; j < n && times[j] - times[i] <= halfWindow; ++j)
      if (j != i && values[j] >= values[i]) {
        highest = false;
        break;
      }
    if (highest) peaks.push_back(i);
  }
  return peaks;
}

std::vector<analysis::Extremum> dailyPeaks(const std::vector<double>& times,
                                           const std::vector<double>& values, double halfWindow) {
  std::vector<analysis::Extremum> peaks;
  for (const std::size_t i : dailyPeakSamples(times, values, halfWindow))
    peaks.push_back(analysis::parabolaVertex(times[i - 1], values[i - 1], times[i], values[i],
                                             times[i + 1], values[i + 1]));
  return peaks;
}

JetlagResult jetlag(const analysis::ClockJob& job, const JetlagRequest& rq) {
  // Every sample's state is kept for the peaks' refinement: 120 days at 0.02 h hold 35 MB.
  if (rq.days < 1 || rq.days > 120)
    throw std::invalid_argument("Jet lag is followed for 1 to 120 days, not " +
                                std::to_string(rq.days) + ".");
  if (!(rq.sampling > 0 && rq.sampling <= 0.5))
    throw std::invalid_argument("The peaks are found among samples 0.5 h apart or closer.");
  const std::vector<double> codes = job.codes.empty() ? std::vector<double>{1} : job.codes;
  if (rq.column < 0 || static_cast<std::size_t>(rq.column) >= codes.size())
    throw std::invalid_argument("The peak is read from output column " +
                                std::to_string(rq.column + 1) + ", but the job records " +
                                std::to_string(codes.size()) + ".");
  const double T = analysis::lightSchedule(job.ld).period;
  for (const double shift : rq.shifts)
    if (!std::isfinite(shift) || std::abs(wrap(shift + T / 2, T) - T / 2) < 1e-9)
      throw std::invalid_argument("A shift of " + std::to_string(shift) +
                                  " h leaves the schedule as it was (a whole number of periods "
                                  "of " +
                                  std::to_string(T) + " h).");
  analysis::OrbitRequest orq = rq.orbit;
  orq.free = false;
  // The entrained orbit's multipliers with the exact Jacobian, unless the request brings one.
  if (!orq.integration.jacobian) orq.integration.jacobian = analysis::clockJacobian();
  const analysis::OrbitAnalysis a = analysis::analyseOrbit(job, orq);
  // The shifted runs set the model up on a context of their own.
  context::SimulationContext own;
  const context::ContextBinding bind(own);
  const analysis::ColumnSummary& col = a.columns[static_cast<std::size_t>(rq.column)];
  if (std::isnan(col.phase))
    throw std::invalid_argument("Output column " + std::to_string(rq.column + 1) +
                                " does not vary along the entrained orbit: it has no peak.");
  JetlagResult out;
  out.period = a.period;
  out.entrainedPhase = col.phase;
  out.column = rq.column;

  for (const double shift : rq.shifts) {
    // Two periods on the entrained orbit before the shift (day 0 the second, whose peak then
    // has its 12 h window), then the days after it, with 12 h more for the last day's window.
    const double from = -2 * T, to = rq.days * T + 12.5;
    analysis::useClock(job.params, shiftedSchedule(job.ld, shift, from, to), codes);
    analysis::Integration in = orq.integration;
    const double inf = std::numeric_limits<double>::infinity();
    in.breakpoints = surroundings::jumpTimes(-inf, inf);
    std::vector<double> ts, v;
    std::vector<analysis::Vector> ys;
    const auto samples = static_cast<long>(std::floor((to - from) / rq.sampling));
    for (long k = 0; k <= samples; ++k) ts.push_back(from + static_cast<double>(k) * rq.sampling);
    analysis::flow(analysis::clockRhs(), from, ts.back(), a.orbit.y0, in, ts,
                   [&](double t, const analysis::Vector& y) {
                     v.push_back(analysis::outputsAt(t, y)[rq.column]);
                     ys.push_back(y);
                   });
    // Each daily peak placed again from the run itself: the column sampled 100 times more
    // finely over two samples on either side, so that the phase does not carry the coarse
    // parabola's error (about 1e-4 h at 0.02 h).
    std::vector<analysis::Extremum> peaks;
    for (const std::size_t i : dailyPeakSamples(ts, v, 12)) {
      std::vector<double> fine, fv;
      for (int k = 0; k <= 400; ++k) fine.push_back(ts[i - 2] + k * rq.sampling / 100);
      analysis::flow(analysis::clockRhs(), ts[i - 2], fine.back(), ys[i - 2], in, fine,
                     [&](double t, const analysis::Vector& y) {
                       fv.push_back(analysis::outputsAt(t, y)[rq.column]);
                     });
      const auto k =
          static_cast<std::size_t>(std::max_element(fv.begin() + 1, fv.end() - 1) - fv.begin());
      peaks.push_back(
          analysis::parabolaVertex(fine[k - 1], fv[k - 1], fine[k], fv[k], fine[k + 1], fv[k + 1]));
    }

    JetlagTrace tr;
    tr.shift = shift;
    const auto every = static_cast<std::size_t>(std::max(1.0, std::round(0.1 / rq.sampling)));
    for (std::size_t i = 0; i < ts.size(); i += every) {
      tr.times.push_back(ts[i]);
      tr.levels.push_back(v[i]);
    }
    for (int d = 0; d <= rq.days; ++d) {
      JetlagDay day;
      day.day = d;
      day.peak = day.phase = day.deviation = std::nan("");
      // Day d covers [(d - 1) T, d T) since the shift; the phase is the time since the last
      // lights-on of the schedule in force (the old one before the shift). A day that holds two
      // peaks (the clock running fast through an advance) is given its later one, the clock's
      // phase at the day's end.
      const double start = (d - 1) * T;
      for (const analysis::Extremum& p : peaks)
        if (p.time >= start && p.time < start + T) {
          day.peak = p.time;
          day.phase = d == 0 ? wrap(p.time, T) : wrap(p.time + shift, T);
          day.deviation = wrap(day.phase - out.entrainedPhase + T / 2, T) - T / 2;
        }
      tr.days.push_back(day);
    }
    const auto settled = [&](double band) -> std::optional<int> {
      int first = rq.days + 1;
      for (int d = rq.days; d >= 1; --d) {
        const double dev = tr.days[static_cast<std::size_t>(d)].deviation;
        if (!(std::abs(dev) <= band)) break;
        first = d;
      }
      if (first > rq.days) return std::nullopt;
      return first;
    };
    tr.within1h = settled(1);
    tr.within15min = settled(0.25);
    out.traces.push_back(std::move(tr));
  }
  return out;
}

namespace {

std::string number(double x) {
  if (std::isnan(x)) return "";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.6f", x);
  return buf;
}

std::string shiftLabel(double s) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%+g", s);
  return buf;
}

}  // namespace

std::string jetlagCsv(const JetlagResult& r) {
  std::string s = "day";
  for (const JetlagTrace& t : r.traces)
    s += ",phase_" + shiftLabel(t.shift) + ",deviation_" + shiftLabel(t.shift);
  s += "\n";
  const std::size_t days = r.traces.empty() ? 0 : r.traces[0].days.size();
  for (std::size_t d = 0; d < days; ++d) {
    s += std::to_string(d);
    for (const JetlagTrace& t : r.traces)
      for (const double x : {t.days[d].phase, t.days[d].deviation}) {
        s += ',';
        s += number(x);
      }
    s += "\n";
  }
  return s;
}

std::string jetlagSummaryCsv(const JetlagResult& r) {
  std::string s = "shift_h,entrained_phase,days_within_1h,days_within_0.25h\n";
  const auto days = [](const std::optional<int>& d) { return d ? std::to_string(*d) : ""; };
  for (const JetlagTrace& t : r.traces)
    s += shiftLabel(t.shift) + "," + number(r.entrainedPhase) + "," + days(t.within1h) + "," +
         days(t.within15min) + "\n";
  return s;
}

}  // namespace maps
