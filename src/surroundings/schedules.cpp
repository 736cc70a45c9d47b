// The light-dark and temperature lookups. Each keeps its own row cursor in the run's context
// and walks it from where it rests to the row in force at the asked time, so a call near the
// previous one costs a comparison or two.
#include "surroundings/schedules.h"

#include <stdexcept>
#include <string>

#include "context/simulation_context.h"

namespace surroundings {

std::size_t walk(const context::Table& table, std::size_t& idx, double t) {
  const std::size_t n = table.rows();
  // The tables are filled once per run; a cursor left beyond a shorter table (only possible
  // when a test swaps tables in one context) is brought back inside it.
  if (idx >= n) idx = n - 1;
  if (table.at(idx, 0) < t) {
    while (idx + 1 < n && table.at(idx + 1, 0) <= t) ++idx;
  } else if (table.at(idx, 0) > t) {
    while (idx > 0 && table.at(idx, 0) > t) --idx;
  }
  // Equal times, and a NaN time that compares neither way, leave the cursor where it is.
  return idx;
}

void LD(double t, std::vector<double>& val) {
  auto& c = context::ctx();  // its cursor starts at row 1 and lives as long as the context
  if (!(c.HAS_LD > 0)) {
    val.clear();
    return;
  }
  if (c.LD_DEF.empty() || c.LD_DEF.cols() < 2) {
    throw std::runtime_error("The light-dark schedule of LD.txt is in use but holds no values.");
  }
  auto row = c.LD_DEF.row(walk(c.LD_DEF, c.ldCursor, t));
  val.assign(row.begin() + 1, row.end());
}

std::optional<double> TEMP(double t) {
  auto& c = context::ctx();  // its cursor starts at row 1 and lives as long as the context
  if (!(c.HAS_TEMP > 0)) return std::nullopt;
  if (c.TEMP_DEF.empty() || c.TEMP_DEF.cols() < 2) {
    throw std::runtime_error(
        "The temperature schedule of Temp.txt is in use but holds no numbers, so there is no "
        "temperature at time " +
        std::to_string(t) + ".");
  }
  return c.TEMP_DEF.at(walk(c.TEMP_DEF, c.tempCursor, t), 1);
}

}  // namespace surroundings
