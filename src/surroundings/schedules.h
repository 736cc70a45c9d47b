// The light-dark and temperature lookups: step tables walked by a row cursor that persists
// between calls (in the run's context) and moves forward or back from where it rests.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "context/simulation_context.h"
#include "context/table.h"

namespace surroundings {

/// Moves the cursor idx (a row, from 0) to the row in force at t by the walk rules and returns
/// it. The table must have at least one row; a cursor beyond its last row is first brought back
/// to that row.
std::size_t walk(const context::Table& table, std::size_t& idx, double t);

/// Writes the light-dark values in force at t into val (emptied when no schedule is in use).
void LD(double t, std::vector<double>& val);

/// LD(t, val) for the current context c, the common call inline: one light value, and t still
/// inside the row under the cursor (from its time to the next row's), where the walk would
/// leave the cursor.
inline void LD(const context::SimulationContext& c, double t, std::vector<double>& val) {
  const context::Table& d = c.LD_DEF;
  const std::size_t k = c.ldCursor;
  if (c.HAS_LD > 0 && val.size() == 1 && d.cols() == 2 && k < d.rows() && d.at(k, 0) <= t &&
      (k + 1 == d.rows() || t < d.at(k + 1, 0))) {
    val[0] = d.at(k, 1);
    return;
  }
  LD(t, val);
}

/// Returns the temperature in force at t, or nothing when no schedule is in use. Throws when
/// the schedule is in use but has no rows.
std::optional<double> TEMP(double t);

}  // namespace surroundings
