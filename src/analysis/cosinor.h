// Least-squares fits of a cosine with harmonics to a sampled series: at a given period (linear
// least squares), and with the period free (variable projection: the harmonics' coefficients
// are solved linearly inside a one-dimensional search over the period), with the period's
// standard error from the Jacobian and the residuals.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace analysis {

/// v(t) ~ c0 + c1 (t - center) / halfSpan + sum_h a_h cos(h w (t - center)) + b_h sin(...),
/// w = 2 pi / period.
struct HarmonicFit {
  double period = std::numeric_limits<double>::quiet_NaN();
  double center = 0;    ///< the middle of the fitted times
  double halfSpan = 1;  ///< half the fitted time span (scales the trend term)
  int harmonics = 0;
  bool trend = false;
  std::vector<double> coef;                               ///< c0, [c1], a_1, b_1, ..., a_K, b_K
  std::size_t n = 0;                                      ///< points fitted
  double rss = std::numeric_limits<double>::quiet_NaN();  ///< residual sum of squares
  double residualSd = std::numeric_limits<double>::quiet_NaN();  ///< sqrt(rss / (n - p))
  double lag1 = 0;  ///< lag-one autocorrelation of the residuals, in sample order

  /// The periodic part with the mean, without the trend.
  double wave(double t) const;
  /// The derivative of the periodic part.
  double slope(double t) const;
  /// The whole model, trend included.
  double value(double t) const;
  /// The time of the periodic part's largest value, in [center, center + period).
  double peakOffset() const;
  /// The time of the periodic part's largest value that is closest to t.
  double peakNear(double t) const;
  /// Half the difference between the periodic part's largest and smallest values.
  double amplitude() const;
};

/// Fits the harmonics at a fixed period by linear least squares. Needs more points than
/// coefficients; throws otherwise.
HarmonicFit fitHarmonics(std::span<const double> t, std::span<const double> v, double period,
                         int harmonics, bool trend = true);

/// The standard error of a time shift of the fitted periodic part: the residual sd over the
/// root sum of the squared slopes at the fitted times.
double shiftError(const HarmonicFit& fit, std::span<const double> t);

/// A fit with the period free.
struct PeriodFit {
  HarmonicFit fit;
  double period = std::numeric_limits<double>::quiet_NaN();
  double se = std::numeric_limits<double>::quiet_NaN();  ///< standard error of the period,
                                                         ///< widened for correlated residuals
  bool interior = false;  ///< the best period lies inside [lo, hi], not on an end
};

/// Finds the period in [lo, hi] that minimises the residual of the harmonic fit: a scan of the
/// interval and a golden-section search on at most 1200 of the points, then parabolic steps on
/// all of them to 1e-10 of the period.
PeriodFit fitPeriod(std::span<const double> t, std::span<const double> v, double lo, double hi,
                    int harmonics);

}  // namespace analysis
