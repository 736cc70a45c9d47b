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
  for (Eigen::Index i = 0; i < e.size(); ++i) {
    double denom = std::max({std::abs(y[i]), std::abs(ynew[i]), threshold});
    double r = std::abs(e[i]) / denom;
    if (std::isnan(r) || !std::isfinite(denom)) return std::numeric_limits<double>::quiet_NaN();
    err = std::max(err, r);
  }
  return err;
}

}  // namespace solvers
