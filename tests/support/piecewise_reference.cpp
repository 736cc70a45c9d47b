// The piecewise reference of a clock job.
#include "support/piecewise_reference.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "context/simulation_context.h"
#include "model/equations.h"
#include "solvers/integrate.h"

namespace piecewise_reference {

using solvers::Vector;

// Integrates a clock job so that no solver run crosses a light switch, and measures other runs
// against the result. integrate cuts the span at the switches, gives the shared context a one-row
// light table for each piece and starts each solve from the end state of the one before. statesAt
// takes its starting states from the hourly rows that readHourly caches, so a late time needs only
// a short integration, and toleranceUnits compares states row by row.
Tight tightFor(const std::string&) { return {"ode45", 1e-13, 1e-15}; }

Tight measuringFor(const std::string& dir) {
  if (dir == "clock-stiff") return {"ode15s", 1e-14, 1e-16, false};
  return {"ode113", 1e-13, 1e-15, false};
}

// Only column 1 of neighbouring rows is compared, so a row that repeats the light gives no cut:
// (0, 1), (6, 1), (12, 0) yields 12 alone.
std::vector<double> switchTimes(const clock_data::ClockJob& job) {
  std::vector<double> t;
  for (std::size_t r = 1; r < job.ld.size(); ++r) {
    if (job.ld[r][1] != job.ld[r - 1][1]) t.push_back(job.ld[r][0]);
  }
  return t;
}

namespace {

// The light in force at t: the last row whose time is at most t, the first row before it.
double lightAt(const clock_data::ClockJob& job, double t) {
  double v = job.ld.front()[1];
  for (const auto& row : job.ld) {
    // A row at exactly t counts, so a piece that begins on a switch gets the new light.
    if (row[0] <= t) v = row[1];
  }
  return v;
}

}  // namespace

Vector integrate(const clock_data::ClockJob& job, const Tight& tight, double t0, const Vector& y0,
                 double t1, const std::vector<double>& times,
                 const std::function<void(double, const Vector&)>& sample) {
  clock_data::setUpContext(job);
  std::vector<double> cuts{t0, t1};
  for (double s : switchTimes(job)) {
    if (s > t0 && s < t1) cuts.push_back(s);
  }
  if (tight.landOnSamples) {
    for (double s : times) {
      if (s > t0 && s < t1) cuts.push_back(s);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  // A sample time may coincide with a switch, and a duplicate cut would make a piece of zero
  // length.
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  const solvers::Rhs f = [](double t, const Vector& y, Vector& dy) { model::equations(t, y, dy); };
  auto next = std::lower_bound(times.begin(), times.end(), t0);
  const auto report = [&](double t, const Vector& y) {
    // The match is exact: next advances only when a requested time is reported as the very same
    // double. The loop serves repeated entries.
    while (next != times.end() && *next == t) {
      sample(t, y);
      ++next;
    }
  };
  Vector y = y0;
  report(t0, y);
  solvers::Options o;
  o.RelTol = tight.relTol;
  o.AbsTol = tight.absTol;
  if (!tight.landOnSamples) o.sampleFcn = report;
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
    const double a = cuts[k], b = cuts[k + 1];
    auto& ld = context::ctx().LD_DEF;
    ld.reset(0, 2);
    // With a single row, the lookup at b still gives the light of a, where the job's full table
    // would already give that of the next piece.
    ld.appendRow(std::vector<double>{a, lightAt(job, a)});
    // Times inside the piece from the interpolant; the piece's end is its end state.
    o.sampleTimes.clear();
    if (!tight.landOnSamples) {
      for (auto s = next; s != times.end() && *s < b; ++s) {
        if (*s > a) o.sampleTimes.push_back(*s);
      }
    }
    const solvers::Result r = solvers::solve(tight.method, f, a, b, y, o);
    if (!r.completed) {
      throw std::runtime_error(
          "The reference integration stopped at t = " + std::to_string(r.tLast) + ": " + r.message);
    }
    y = r.yLast;
    report(b, y);
  }
  clock_data::setUpContext(job);
  return y;
}

const Hourly& readHourly(const std::string& dir) {
  static std::map<std::string, Hourly> cache;
  auto found = cache.find(dir);
  if (found != cache.end()) return found->second;
  Hourly h;
  for (const auto& row : clock_data::readRows(dir + "/reference-piecewise.tsv")) {
    h.times.push_back(row[0]);
    h.states.push_back(Vector::Map(row.data() + 1, static_cast<Eigen::Index>(row.size() - 1)));
  }
  return cache.emplace(dir, std::move(h)).first->second;
}

// Times within one hour share one integration: 3, 3.25 and 4.5 take 3 to 4 from the state at 3,
// then 4 to 5 from the state at 4. A time on the hour gets the stored state itself, through the
// report at t0.
std::vector<Vector> statesAt(const std::string& dir, const std::vector<double>& times,
                             const Tight& tight) {
  const clock_data::ClockJob& job = clock_data::readJob(dir);
  const Hourly& h = readHourly(dir);
  std::vector<Vector> out;
  out.reserve(times.size());
  std::size_t i = 0;
  while (i < times.size()) {
    // The committed hour at or before times[i], and the rows up to the next hour.
    auto k = static_cast<std::size_t>(std::upper_bound(h.times.begin(), h.times.end(), times[i]) -
                                      h.times.begin());
    if (k == 0) throw std::runtime_error("A time before the reference starts.");
    --k;
    const double from = h.times[k];
    if (k + 1 == h.times.size()) {  // the last committed time itself
      out.push_back(h.states[k]);
      ++i;
      continue;
    }
    const double to = h.times[k + 1];
    std::vector<double> slice;
    while (i < times.size() && times[i] < to) slice.push_back(times[i++]);
    integrate(job, tight, from, h.states[k], to, slice,
              [&](double, const Vector& y) { out.push_back(y); });
  }
  return out;
}

double toleranceUnits(const std::vector<double>& times, const std::vector<Vector>& y,
                      const std::vector<Vector>& ref, double relTol, double absTol, double tMax) {
  double worst = 0;
  for (std::size_t r = 0; r < times.size() && times[r] <= tMax; ++r) {
    // With relTol 1e-6, absTol 1e-8 and a reference of 2 the scale is 2.01e-6, so a difference of
    // 4.02e-6 counts as 2 units.
    const Vector scale = (absTol + relTol * ref[r].array().abs()).matrix();
    worst = std::max(worst, ((y[r] - ref[r]).cwiseAbs().cwiseQuotient(scale)).maxCoeff());
  }
  return worst;
}

}  // namespace piecewise_reference
