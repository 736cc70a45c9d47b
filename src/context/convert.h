// Conversions of doubles to integers that are defined for every double: a value outside the
// integer type's range would make the plain conversion undefined.
#pragma once

#include <cmath>
#include <limits>

namespace context {

/// v truncated toward zero and clamped to the range of I; NaN gives 0.
template <class I>
I clampedCast(double v) {
  if (std::isnan(v)) return 0;
  // The bounds as doubles: the largest value of a 64-bit type rounds up to a power of two,
  // so the upper test is ">=".
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
  if (v <= lo) return std::numeric_limits<I>::min();
  if (v >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

}  // namespace context
