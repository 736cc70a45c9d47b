// Step-size choice of the one-step methods from an error norm and the order of the error
// estimator's lower formula.
#pragma once

#include <algorithm>
#include <cmath>

namespace solvers {

/// Safety factor: aim a little below the tolerance so the next step is likely accepted.
inline constexpr double kSafety = 0.8;
/// Largest growth after an accepted step: keeps a lucky estimate from jumping too far.
inline constexpr double kMaxGrowth = 5.0;
/// Largest shrink on a first rejection: a bad estimate should not collapse the step.
inline constexpr double kMaxShrink = 0.1;
/// Shrink after the implicit stages failed to converge with a fresh Jacobian.
inline constexpr double kNewtonShrink = 0.3;

/// Returns the factor for the next step after an accepted step with norm err (<= relTol), at
/// most maxGrowth.
inline double growthFactor(double err, double relTol, int p, double maxGrowth = kMaxGrowth) {
  if (err == 0) return maxGrowth;
  return std::min(maxGrowth, kSafety * std::pow(relTol / err, 1.0 / (p + 1)));
}

/// Returns the factor after a rejection: on the first rejection of a step from the norm, on
/// later ones a halving. A non-finite norm gives the largest shrink.
inline double shrinkFactor(double err, double relTol, int p, bool firstRejection) {
  if (!firstRejection) return 0.5;
  if (!std::isfinite(err)) return kMaxShrink;
  return std::max(kMaxShrink, kSafety * std::pow(relTol / err, 1.0 / (p + 1)));
}

/// The smallest-step rule of every method: a step rejected at the smallest step hMin (or below
/// it, when it ended the span) ends the integration, and false is returned; otherwise the retry
/// is hAbs shrunk by factor, not below hMin.
inline bool shrinkRetry(double& hAbs, double factor, double hMin) {
  if (hAbs <= hMin) return false;
  hAbs = std::max(hAbs * factor, hMin);
  return true;
}

/// Fits a wanted step size to the span's end: at most hMax; exactly what remains when that is
/// within 1.1 steps and no longer than hMax, so the end is hit without a sliver (toEnd set);
/// half of it when taking it whole would exceed hMax, so two equal steps finish the span.
inline double fitToEnd(double hAbs, double remaining, double hMax, bool& toEnd) {
  hAbs = std::min(hAbs, hMax);
  toEnd = remaining <= 1.1 * hAbs && remaining <= hMax;
  if (toEnd) return remaining;
  if (remaining <= 1.1 * hAbs) return 0.5 * remaining;
  return hAbs;
}

}  // namespace solvers
