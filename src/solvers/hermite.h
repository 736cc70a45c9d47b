// Cubic Hermite interpolation over one step, the dense output of the trapezoidal methods.
#pragma once

#include "solvers/types.h"

namespace solvers {

/// Writes into out the cubic on [t0, t0 + h] through (y0, f0) and (y1, f1) (values and slopes).
inline void hermite(double t0, double h, const Vector& y0, const Vector& f0, const Vector& y1,
                    const Vector& f1, double t, Vector& out) {
  const double s = (t - t0) / h;
  const double h00 = (1 + 2 * s) * (1 - s) * (1 - s);
  const double h10 = s * (1 - s) * (1 - s);
  const double h01 = s * s * (3 - 2 * s);
  const double h11 = s * s * (s - 1);
  out = h00 * y0 + (h10 * h) * f0 + h01 * y1 + (h11 * h) * f1;
}

}  // namespace solvers
