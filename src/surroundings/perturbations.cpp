// Parameter perturbations (a parameter takes another value over an interval of time) and
// state perturbations (a state variable jumps at an instant). Both apply their records in file
// order with the same type letters: "a" sets, "f" multiplies, any other character adds.
#include "surroundings/perturbations.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "context/simulation_context.h"

namespace surroundings {

namespace {

double applied(double value, char type, double size) {
  if (type == 'a') return size;
  if (type == 'f') return value * size;
  return value + size;
}

}  // namespace

void param_t(double t, std::vector<double>& P) {
  const auto& c = context::ctx();
  P.assign(c.PARAM_VALS.begin(), c.PARAM_VALS.end());  // keeps P's storage when it fits
  for (std::size_t r = 0; r < c.PARAM_PET.size(); ++r) {
    const auto& rec = c.PARAM_PET[r];
    // Acts from `on` up to `off`; an `off` before `on` never switches it off.
    if (!(t >= rec.on && (t < rec.off || rec.on > rec.off))) continue;
    // The .pmpt reader refuses such records already; this keeps a hand-filled context safe.
    if (rec.param < 1 || static_cast<std::size_t>(rec.param) > P.size()) {
      throw std::runtime_error("Parameter perturbation record " + std::to_string(r + 1) +
                               " names parameter " + std::to_string(rec.param) +
                               ", but the parameter vector holds " + std::to_string(P.size()) +
                               " parameters.");
    }
    double& p = P[static_cast<std::size_t>(rec.param - 1)];
    p = applied(p, rec.type, rec.size);
  }
}

namespace {

// Applies record r (from 0) to y, then bounds its variable at 0.
void applyRecord(const context::StatePerturbation& rec, std::size_t r, std::vector<double>& y) {
  if (rec.state < 1 || static_cast<std::size_t>(rec.state) > y.size()) {
    throw std::runtime_error("State perturbation record " + std::to_string(r + 1) +
                             " names state " + std::to_string(rec.state) +
                             ", but the state vector holds " + std::to_string(y.size()) +
                             " states.");
  }
  double& v = y[static_cast<std::size_t>(rec.state - 1)];
  v = applied(v, rec.type, rec.size);
  if (v < 0) v = 0;  // a state variable is a concentration: the jump stops at zero
}

}  // namespace

std::vector<double> state_t(const std::vector<double>& yt, double t) {
  const auto& c = context::ctx();
  std::vector<double> y = yt;
  for (std::size_t r = 0; r < c.STATE_PET.size(); ++r) {
    // Exact: span starts are copies of the record times.
    if (c.STATE_PET[r].time == t) applyRecord(c.STATE_PET[r], r, y);
  }
  return y;
}

StateSchedule::StateSchedule(const std::vector<context::StatePerturbation>& records)
    : m_records(records) {
  m_byTime.reserve(records.size());
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (!std::isnan(records[r].time)) m_byTime.push_back(r);  // NaN equals no time
  }
  std::stable_sort(m_byTime.begin(), m_byTime.end(),
                   [&](std::size_t a, std::size_t b) { return records[a].time < records[b].time; });
}

std::vector<double> StateSchedule::apply(const std::vector<double>& yt, double t) const {
  std::vector<double> y = yt;
  if (std::isnan(t)) return y;  // equal to no record time
  struct ByTime {
    const std::vector<context::StatePerturbation>& records;
    bool operator()(std::size_t r, double time) const { return records[r].time < time; }
    bool operator()(double time, std::size_t r) const { return time < records[r].time; }
  };
  const auto [first, last] =
      std::equal_range(m_byTime.begin(), m_byTime.end(), t, ByTime{m_records});
  for (auto it = first; it != last; ++it) applyRecord(m_records[*it], *it, y);
  return y;
}

}  // namespace surroundings
