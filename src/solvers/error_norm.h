// The weighted error norm shared by the one-step methods: a mixed test, relative where a
// component is large and absolute (AbsTol) where it is small.
#pragma once

#include <cmath>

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
    if (!(r <= err)) err = r;  // NaN propagates
  }
  return err;
}

}  // namespace solvers
