// The class of a forced rhythm from its stroboscopic map x_n = x(t0 + n T), T the schedule's
// period: settled on one point (entrained 1:1), on a cycle of p points (locked: the rhythm
// repeats every p T), or neither (not entrained, or still on its way after the transient).
// And the period of a sampled rhythm from its late upward crossings of its mean.
#pragma once

#include <complex>
#include <string>
#include <vector>

#include "analysis/periodic.h"

namespace analysis {

struct Entrainment {
  enum class Kind { OneToOne, Locked, NotEntrained, Unsettled };
  Kind kind = Kind::NotEntrained;
  int repeat = 0;          ///< OneToOne, Locked: schedule cycles after which the state repeats
  int window = 0;          ///< the last cycles examined
  double distance = 0;     ///< relative distance of x_N from x_(N - repeat) (or x_(N-1) if none)
  double contraction = 0;  ///< shrinking per cycle of the envelope of the successive distances
  double remaining = 0;    ///< OneToOne, Unsettled: bound on the distance of x_N to the point
  int moreCycles = 0;      ///< Unsettled: about how many more cycles would settle it
  /// The leading multiplier of the map fitted to the decay of its steps (0 where no fit holds)
  std::complex<double> multiplier = 0;
};

/// Tolerances of the classification: a point repeats when its largest relative difference
/// (|a_i - b_i| / max(|x_i| over the window, floor)) is at most `repeats`; the map converges on
/// one point also when the envelope of the distances |x_n - x_(n-k)| shrinks for every k and the
/// distance left to the point (to the point fitted to the decay, or bounded from the envelope's
/// rate) is at most `converging`. The envelope is the largest distance over each half of the
/// window: with a complex leading multiplier the distances rise and fall as they decay. A cycle
/// of p points is locked when the last p repeat, lie at least 100 `repeats` apart, and the
/// distances are not shrinking onto one point. Shrinking, but not yet within `converging`, is
/// unsettled, with the cycles that would settle it at the rate measured.
struct EntrainmentTolerances {
  double repeats = 1e-5;
  double converging = 1e-3;
  double floor = 1e-2;
  int maxRepeat = 12;  ///< longest cycle of the map looked for
  int window = 20;     ///< last points examined
};

/// Classifies the stroboscopic points x_0..x_N (N >= 3).
Entrainment classifyStroboscope(const std::vector<Vector>& x,
                                const EntrainmentTolerances& tol = {});

/// The class of a free run from one sampled output: at rest (no swing over its last third, or
/// fewer than three cycles there and a shrinking range), short (fewer than three cycles over
/// its last third, its range held), damped (the range of the last
/// third below 0.9 of the third before), unsettled (its last cycles, between upward crossings of
/// the late mean, differ in length by more than 1 % of the period or in peak by more than 1 % of
/// the range), settled.
struct FreeRun {
  enum class Kind { Rest, Short, Damped, Unsettled, Settled };
  Kind kind = Kind::Rest;
  double period = 0;      ///< over the last third, from mean crossings (NaN if none)
  double rangeRatio = 0;  ///< range of the last third over that of the third before
  double spread = 0;      ///< largest difference of a late cycle's length from the period
};
FreeRun classifyFreeRun(const std::vector<double>& t, const std::vector<double>& v);

/// The mean period of a sampled series over its upward crossings of its mean (the crossing
/// times interpolated linearly); NaN with fewer than two crossings.
double crossingPeriod(const std::vector<double>& t, const std::vector<double>& v);

/// The number of upward crossings of the mean per `span` hours of the series (its cycles).
double cyclesPer(const std::vector<double>& t, const std::vector<double>& v, double span);

}  // namespace analysis
