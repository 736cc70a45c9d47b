// A zero of a scalar function inside a bracket where it changes sign.
#pragma once

#include <algorithm>
#include <cmath>

namespace solvers {

/// The zero of g on [lo, hi], given glo = g(lo) > 0 > ghi = g(hi), by the Illinois method:
/// regula falsi that halves the value kept at an end when that end stays twice in a row. Each
/// trial lies at least 1e-3 of the bracket inside it. Ends when the bracket is at most `width`
/// wide, or after 200 trials, and returns the bracket's middle; NaN as soon as g gives NaN.
/// onLower(t) is called for each trial t that becomes the bracket's lower end (a caller that
/// integrates to each trial can restart from there).
template <class G, class OnLower>
double illinoisZero(G&& g, double lo, double hi, double glo, double ghi, double width,
                    OnLower&& onLower) {
  int side = 0;
  for (int it = 0; it < 200 && hi - lo > width; ++it) {
    const double mid = (lo * ghi - hi * glo) / (ghi - glo);
    const double t = std::clamp(mid, lo + 1e-3 * (hi - lo), hi - 1e-3 * (hi - lo));
    const double gt = g(t);
    if (std::isnan(gt)) return gt;
    if (gt > 0) {
      lo = t;
      glo = gt;
      onLower(t);
      if (side == 1) ghi /= 2;
      side = 1;
    } else {
      hi = t;
      ghi = gt;
      if (side == -1) glo /= 2;
      side = -1;
    }
  }
  return 0.5 * (lo + hi);
}

template <class G>
double illinoisZero(G&& g, double lo, double hi, double glo, double ghi, double width) {
  return illinoisZero(g, lo, hi, glo, ghi, width, [](double) {});
}

}  // namespace solvers
