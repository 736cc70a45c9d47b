// The jump times of the light-dark schedule and of the parameter perturbations, by the same
// rules as the lookups LD and param_t use.
#include "surroundings/jumps.h"

#include <algorithm>
#include <cmath>

#include "context/simulation_context.h"

namespace surroundings {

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
  for (const auto& rec : c.PARAM_PET) {
    // Acts on [on, off) when off > on, from on for ever when off < on, never when they are equal.
    if (rec.on == rec.off) continue;
    keep(rec.on);
    if (rec.off > rec.on) keep(rec.off);
  }
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return times;
}

}  // namespace surroundings
