// The clock's free-running orbit continued in one parameter: the orbit of the job under
// constant light as the first point, the model's right-hand side with parameter P_k as the
// continuation parameter, the amplitudes of the job's output columns along the branch, and
// branch.csv and points.csv.
#pragma once

#include <string>
#include <vector>

#include "analysis/clock.h"
#include "analysis/orbit_analysis.h"
#include "maps/continuation.h"

namespace maps {

/// The continuation parameter that stands for the constant light level of the free run.
inline constexpr int kLightParameter = -1;
/// The entrained orbit's schedule parameters (forced_branch.h): its period T, every switch
/// rescaled with it, and its photoperiod, the hours of light per cycle at fixed T.
inline constexpr int kPeriodParameter = -2;
inline constexpr int kPhotoperiodParameter = -3;

struct ClockBranchRequest {
  analysis::OrbitRequest orbit;  ///< the first point's orbit (orbit.free is forced)
  int param = 0;                 ///< from 0, or kLightParameter for the constant light level
  double to = 0;                 ///< the value the parameter heads for
  int steps = 100;               ///< points of the branch
  double ds = 0.1;               ///< first arclength step
  double dsMax = 2;
  unsigned threads = 0;  ///< threads of each point's multipliers; 0: up to 4 of the cores
  /// The model's exact dg/dy and dg/dp for the collocation and the multipliers; false: by
  /// differences of g (the check of the exact path, and its peer in the benchmarks).
  bool exactDerivatives = true;
};

struct ClockBranch {
  int param = 0;
  bool forced = false;  ///< the entrained orbit's branch (period = the schedule's T)
  std::vector<double> codes;
  Branch branch;
  std::vector<Vector> amplitudes;  ///< per point: half the range of each output column
};

/// The right-hand side the branch in parameter k (or kLightParameter) continues: the model's,
/// with P_k (or the constant light level) set to p in the current context first.
ParamRhs branchRhs(int k);

/// Its exact derivatives: dg/dy from the model's dual numbers, dg/dp from them for a parameter
/// and, the light entering linearly, as the difference of g at p + 1 and at p. Evaluates in the
/// current context, like branchRhs.
ParamJacobian branchJacobian(int k);

/// Continues the job's free-running orbit in parameter `param` (or the light level). Throws like
/// analysis::analyseOrbit, and naming the parameter when the first points are not found.
ClockBranch clockBranch(const analysis::ClockJob& job, const ClockBranchRequest& request);

/// "P<k + 1>", "light", "T" or "photoperiod".
std::string branchParameterName(int k);

/// branch.csv: the parameter, period, the amplitude of each output column (amp_<code>), the two
/// leading non-trivial multipliers (real and imaginary parts, modulus) and the stability (1/0).
std::string branchCsv(const ClockBranch& b);

/// points.csv: one row per bifurcation: its kind, the parameter, the period and the three
/// multipliers of largest modulus there.
std::string pointsCsv(const ClockBranch& b);

}  // namespace maps
