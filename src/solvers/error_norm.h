// The weighted error norm shared by the one-step methods: a mixed test, relative where a
// component is large and absolute (AbsTol) where it is small.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "solvers/types.h"

namespace solvers {

/// Returns max_i |e_i| / max(|y_i|, |ynew_i|, AbsTol/RelTol); NaN when any term is not finite.
inline double errorNorm(const Vector& e, const Vector& y, const Vector& ynew, double relTol,
                        double absTol) {
  const double threshold = absTol / relTol;
  double err = 0;
  bool finite = true;  // checked once at the end: a branch per component costs more
  for (Eigen::Index i = 0; i < e.size(); ++i) {
    const double denom = std::max({std::abs(y[i]), std::abs(ynew[i]), threshold});
    const double r = std::abs(e[i]) / denom;
    finite &= (r == r) & (denom <= std::numeric_limits<double>::max());
    err = std::max(err, r);
  }
  return finite ? err : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace solvers
