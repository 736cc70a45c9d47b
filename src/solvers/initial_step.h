// The first step of the one-step methods, from the size of f at the start.
#pragma once

#include <algorithm>
#include <cmath>

#include "solvers/stepper.h"

namespace solvers {

/// Returns the first step size (positive) for a method whose error estimator has order p.
inline double initialStep(const Vector& y0, const Vector& f0, double t0, double span, double hMax,
                          double relTol, double absTol, int p) {
  double h = std::min(hMax, std::abs(span));
  const double threshold = absTol / relTol;
  double rh = 0;
  for (Eigen::Index i = 0; i < y0.size(); ++i) {
    double r = std::abs(f0[i]) / std::max(std::abs(y0[i]), threshold);
    if (std::isfinite(r)) rh = std::max(rh, r);
  }
  rh /= 0.8 * std::pow(relTol, 1.0 / (p + 1));
  if (h * rh > 1) h = 1 / rh;
  return std::max(h, minStep(t0));
}

}  // namespace solvers
