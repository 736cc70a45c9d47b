// The periodic orbit of an autonomous system y' = g(y) and its unknown period T, by bvp4c with
// one unknown parameter.
//
// Time is scaled to s = (t - t0) / T on [0, 1], so that y'(s) = T g(y); the unknowns are the
// mesh solution and T, fixed by y(0) = y(1) and one phase condition, which removes the freedom
// of shifting the orbit along itself:
//   - Integral (the default): the integral of <y(s) - r(s), r'(s)> over [0, 1] vanishes, r being
//     the seed (its piecewise cubic through the seed points with slopes from g). The orbit
//     found is the one whose phase is closest to the seed's (its t = 0 lies near the seed's
//     first time); the condition enters as one more state z' = <y - r, r'> with
//     z(0) = z(1) = 0, left out of the residual control (it only fixes the free phase).
//   - DerivativeZero: g_k(y(0)) = 0 for a chosen state k, so that t = 0 is an extremum (a peak
//     or a trough) of state k. The seed should start near one: Newton must otherwise shift the
//     whole seed along the orbit, and may fail from a coarse seed.
//
// The seed is a mesh of times and states covering about one period, such as one cycle of a
// forward run after its transients have decayed; its span (last time less first) is the first
// guess of T unless one is given. The result holds the final mesh as times on [0, T], the
// states there, T, and an estimate of T's error: 16/15 times the change of T when the
// collocation equations are solved again with every interval of the final mesh halved (the
// error of a fourth-order method falls 16-fold then).
//
// Usage:
//   solvers::PeriodicOrbitOptions o;
//   o.RelTol = 1e-8;
//   const solvers::PeriodicOrbit orbit = solvers::periodicOrbit(g, seed, o);
//   if (orbit.status == solvers::BvpStatus::Converged) use(orbit.period, orbit.periodError);
// Errors (a malformed seed or options, a singular system, Newton failing on the first mesh)
// are SolverError exceptions; exceptions from g pass through.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "solvers/bvp4c.h"
#include "solvers/types.h"

namespace solvers {

/// Right-hand side of an autonomous system, g(y) written into dydt (already sized like y).
using AutonomousRhs = std::function<void(const Vector& y, Vector& dydt)>;

enum class PhaseCondition {
  Integral,        ///< closest phase to the seed's (integral condition)
  DerivativeZero,  ///< state phaseState has a zero derivative at t = 0
};

struct PeriodicOrbitOptions {
  double RelTol = 1e-6;  ///< residual tolerance of the collocation
  double AbsTol = 1e-8;
  /// Largest number of mesh points, as bvp4c reads it; absent: floor(10000 / n).
  std::optional<std::string> NMax;
  PhaseCondition phase = PhaseCondition::Integral;
  Eigen::Index phaseState = 0;  ///< for DerivativeZero: the state (from 0)
  /// First guess of the period; absent: the seed's span.
  std::optional<double> period;
  /// Whether to estimate T's error by a second solve on the final mesh with its intervals
  /// halved.
  bool estimateError = true;
  /// When set, dg/dy (n by n) exactly, for the collocation's Jacobian; else differences.
  std::function<void(const Vector& y, Matrix& J)> jacobian;
};

struct PeriodicOrbit {
  Vector t;  ///< mesh times on [0, T]
  Matrix y;  ///< states, n rows, one column per mesh time; y.col(0) = y.col(last) to tolerance
  double period = 0;
  /// Estimate of the period's error (absolute, in time units); NaN when not estimated or when
  /// the second solve failed.
  double periodError = 0;
  /// The period extrapolated from the final mesh and the halved one (the error of a
  /// fourth-order method falls 16-fold): T_half + (T_half - T) / 15. NaN when not estimated.
  double refinedPeriod = 0;
  BvpStatus status = BvpStatus::Converged;
  std::string message;  ///< why, when not Converged
  double maxResidual = 0;
  BvpStats stats;  ///< of the main solve
};

/// Finds the periodic orbit of y' = g(y) near the seed (x: times, strictly increasing, at least
/// 3; y: n rows, one column per time). Throws SolverError on a malformed seed or options.
PeriodicOrbit periodicOrbit(const AutonomousRhs& g, const BvpMesh& seed,
                            const PeriodicOrbitOptions& options = {});

}  // namespace solvers
