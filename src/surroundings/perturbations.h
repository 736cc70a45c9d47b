// Parameter perturbations over intervals of time and state perturbations at instants.
#pragma once

#include <cstddef>
#include <vector>

#include "context/simulation_context.h"

namespace surroundings {

/// Writes the parameter vector in force at t into P: PARAM_VALS with every active record of
/// PARAM_PET applied in file order. Reuses P's storage.
void param_t(double t, std::vector<double>& P);

/// Returns yt with every record of STATE_PET whose time equals t applied in file order, each
/// followed by the bound at 0 of its variable.
std::vector<double> state_t(const std::vector<double>& yt, double t);

/// The state perturbations of a run matched to the span starts once: apply(yt, t) gives what
/// state_t(yt, t) gives, in time proportional to the records at t, so that a run of many spans
/// takes time in proportion to its records instead of records times spans.
class StateSchedule {
 public:
  /// Indexes the records, which must outlive the schedule and stay unchanged.
  explicit StateSchedule(const std::vector<context::StatePerturbation>& records);
  std::vector<double> apply(const std::vector<double>& yt, double t) const;

 private:
  const std::vector<context::StatePerturbation>& m_records;
  std::vector<std::size_t> m_byTime;  ///< record positions ordered by time, file order within
};

}  // namespace surroundings
