// Pseudo-arclength continuation of the orbit entrained by a periodic forcing, its period fixed to
// the forcing's, by Newton shooting over one period in (y0, p): y0 the state at the cycle's start.
// The cycle is a sequence of pieces, each of a duration that may depend on p and each integrated
// in its own rescaled time sigma in [0, 1] (dy/dsigma = d(p) g(sigma, y, p)), so that a jump of
// the forcing only ever falls on a piece's end and is kept exactly, whatever p moves (the
// schedule's period, the length of its light). The variational equations of (y, p) over the
// pieces give at once the monodromy matrix (the Floquet multipliers: no trivial one, the period
// being fixed) and the flow's derivative with respect to p. Along the branch: the stability,
// step control on the Newton count and the turning of the tangent, and the folds (a real
// multiplier through +1, where p turns back), period doublings (-1) and torus points (a complex
// pair through the unit circle), each located by regula falsi on its test function.
//
// Then the clock's entrained orbit on this footing: the job's light-dark cycle as pieces of
// constant light, continued in a parameter P_k, the light level, the schedule's period T (every
// switch rescaled with it: the fractions of the cycle kept) or the photoperiod (at fixed T).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analysis/clock.h"
#include "analysis/orbit_analysis.h"
#include "maps/clock_branch.h"
#include "maps/continuation.h"

namespace maps {

/// A periodic forcing cut into pieces. Every function is called for piece i in [0, pieces).
struct ForcedSystem {
  int pieces = 1;
  /// The duration of piece i at p (positive) and its derivative in p into *dd.
  std::function<double(int i, double p, double* dd)> duration;
  /// The rate of the state in model time, g(sigma, y, p), sigma in [0, 1] the phase within piece
  /// i; dy is sized like y.
  std::function<void(int i, double sigma, const Vector& y, double p, Vector& dy)> rhs;
  /// When set, dg/dy into J and dg/dp into *gp (when given), exactly; else by differences.
  std::function<void(int i, double sigma, const Vector& y, double p, Matrix& J, Vector* gp)>
      jacobian;
  /// When the variational equations run on worker threads, each worker first calls this (when
  /// set), which sets up what the functions need there and returns it, kept for the worker's life.
  std::function<std::shared_ptr<void>()> threadContext;
};

/// The flow over one cycle from y0 at p: the end state, dy/dy0 (the monodromy matrix) and dy/dp.
/// With more than one thread the cycle is cut into as many stretches (each piece into a share
/// by its duration), their starts from the plain flow, and the variational equations of the
/// stretches run at once; the derivatives are the products of theirs.
struct ForcedFlow {
  Vector y;
  Matrix phi;
  Vector dp;
};
ForcedFlow forcedFlow(const ForcedSystem& system, const Vector& y0, double p,
                      const analysis::Integration& integration, unsigned threads = 1);

struct ForcedContinuationOptions {
  double target = 0;    ///< the parameter value the branch heads for
  int maxPoints = 100;  ///< points of the branch, the first included
  double ds = 0.1;      ///< first arclength step
  double dsMin = 1e-6, dsMax = 1;
  /// Newton's tolerance: the largest correction, relative to the state (floor 1e-2 of the
  /// largest component) and to max(|p|, 1).
  double tolerance = 1e-9;
  int maxNewton = 12;                 ///< corrections of one point
  analysis::Integration integration;  ///< each cycle's integration (its breakpoints unused)
  int samples = 200;                  ///< points per cycle recorded for each branch point
  unsigned threads = 1;               ///< threads of each variational run (forcedFlow)
};

/// The branch from the orbit near y0 at p0 towards options.target. Its points carry the period
/// of the cycle (the pieces' durations at p) in `period`, the states at `samples` + 1 times in
/// `s` (time over the period, from each piece's start) and `y`, and no trivial multiplier
/// (trivial = -1). Throws a std::runtime_error naming the fault when no orbit is found at p0;
/// later failures end the branch (Branch::end says why).
Branch continueForcedOrbit(const ForcedSystem& system, const Vector& y0, double p0,
                           const ForcedContinuationOptions& options);

/// One cycle of a light-dark schedule from its lights-on: the start of each stretch of constant
/// light (from 0, ascending) and its level.
struct LightCycle {
  double period = 0;
  std::vector<double> starts, levels;
};

/// The cycle of the job's LD.txt from its first lights-on. Throws naming the fault when the
/// schedule is not periodic or its rows carry more than one light value.
LightCycle lightCycle(const std::vector<std::vector<double>>& ld);

/// The clock's forcing by the cycle with parameter k (a P index from 0, kLightParameter: the lit
/// level, kPeriodParameter, kPhotoperiodParameter) as the continuation parameter. Evaluates the
/// model in the current context, which must hold the job's parameters (analysis::useClock).
/// Throws when the cycle does not suit the parameter: the light and the photoperiod need a cycle
/// of one light and one dark stretch.
ForcedSystem clockForcing(const LightCycle& cycle, int k, bool exactDerivatives = true);

struct ForcedBranchRequest {
  analysis::OrbitRequest orbit;  ///< the first point's orbit (orbit.free and .locked are cleared)
  int param = 0;                 ///< P index from 0, or one of the schedule's parameters
  double to = 0;
  int steps = 100;
  double ds = 0.1;
  double dsMax = 2;
  bool exactDerivatives = true;  ///< false: dg/dy and dg/dp by differences of g
  unsigned threads = 0;          ///< threads of each variational run; 0: up to 4 of the cores
};

/// Continues the job's entrained orbit. The job's run must be classified as entrained 1:1
/// (analysis::analyseOrbit with free = false refuses any other); its state at lights-on starts
/// the branch. The result's points' `period` is T; amplitudes are those of the job's outputs.
ClockBranch forcedClockBranch(const analysis::ClockJob& job, const ForcedBranchRequest& request);

/// Reads a parameter's name for the forced branch: P<k>, light, T or photoperiod.
int forcedParameterIndex(const std::string& name);

}  // namespace maps
