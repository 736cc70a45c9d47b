// The jump times of the light-dark schedule and of the parameter perturbations, by the same
// rules as the lookups LD and param_t use.
#include "surroundings/jumps.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "context/simulation_context.h"

namespace surroundings {

namespace {

using context::ParamPerturbation;

// A parameter with more records times switch times than this has its switch times kept
// without comparing the values on either side: the comparison costs their product.
constexpr double kMaxComparisons = 4e6;

// The rules of param_t: a record acts on [on, off) when off > on, from on for ever when
// off < on, never when they are equal.
bool actsAt(const ParamPerturbation& r, double t) {
  return t >= r.on && (t < r.off || r.on > r.off);
}
// Whether it acts at every time just below t.
bool actsJustBefore(const ParamPerturbation& r, double t) {
  return r.on < t && (t <= r.off || r.on > r.off);
}

double applied(double value, const ParamPerturbation& r) {
  if (r.type == 'a') return r.size;
  if (r.type == 'f') return value * r.size;
  return value + r.size;
}

// The parameter's value at t (or just before t) from its base value and its records, applied
// in file order as param_t applies them.
double valueAt(double base, const std::vector<const ParamPerturbation*>& records, double t,
               bool justBefore) {
  double v = base;
  for (const auto* r : records) {
    if (justBefore ? actsJustBefore(*r, t) : actsAt(*r, t)) v = applied(v, *r);
  }
  return v;
}

// The same value for the equations: equal, of the same sign (1/x tells the zeros apart), or
// both not a number.
bool same(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
  return x == y && std::signbit(x) == std::signbit(y);
}

}  // namespace

std::vector<double> jumpTimes(double a, double b) {
  const double lo = std::min(a, b), hi = std::max(a, b);
  std::vector<double> times;
  const auto keep = [&](double t) {
    if (std::isfinite(t) && t >= lo && t <= hi) times.push_back(t);
  };
  const auto& c = context::ctx();
  if (c.HAS_LD > 0 && c.LD_DEF.cols() >= 2) {
    // A row is in force from its time on; the first row also before it.
    for (std::size_t r = 1; r < c.LD_DEF.rows(); ++r) {
      const auto prev = c.LD_DEF.row(r - 1), row = c.LD_DEF.row(r);
      if (!std::equal(row.begin() + 1, row.end(), prev.begin() + 1)) keep(row[0]);
    }
  }
  // The records of each parameter the equations read, in file order: only they decide its value.
  std::map<int, std::vector<const ParamPerturbation*>> byParam;
  for (const auto& rec : c.PARAM_PET) {
    if (rec.on == rec.off || rec.param > kParamsRead) continue;
    byParam[rec.param].push_back(&rec);
  }
  for (const auto& [param, records] : byParam) {
    std::vector<double> switches;
    for (const auto* r : records) {
      switches.push_back(r->on);
      if (r->off > r->on) switches.push_back(r->off);
    }
    // A parameter outside the vector fails in param_t when its record acts; its times stay.
    const bool known = param >= 1 && static_cast<std::size_t>(param) <= c.PARAM_VALS.size();
    const bool compare =
        known && static_cast<double>(records.size()) * static_cast<double>(switches.size()) <=
                     kMaxComparisons;
    for (double t : switches) {
      if (!std::isfinite(t) || t < lo || t > hi) continue;
      if (compare) {
        const double base = c.PARAM_VALS[static_cast<std::size_t>(param - 1)];
        if (same(valueAt(base, records, t, true), valueAt(base, records, t, false))) continue;
      }
      times.push_back(t);
    }
  }
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return times;
}

}  // namespace surroundings
