// Periodic orbits of y' = f(t, y) and their linear stability, for any right-hand side: the
// flow with its variational equations (the monodromy matrix), the orbit by Newton shooting
// (period unknown for an autonomous system, fixed for a forced one), the Floquet multipliers,
// and the infinitesimal phase response curve from the adjoint equation.
#pragma once

#include <complex>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "solvers/types.h"

namespace analysis {

using solvers::Matrix;
using solvers::Rhs;
using solvers::Vector;

/// The method and tolerances of every integration done here.
struct Integration {
  std::string method = "ode45";
  double relTol = 1e-10;
  double absTol = 1e-12;
  double maxStep = 1.0;
  std::vector<double> breakpoints;  ///< times where f jumps (ascending): steps end on them
  /// When set, df/dy exactly (variational equations, adjoint, and the implicit methods'
  /// iteration matrices) instead of by differences of f.
  solvers::JacobianFcn jacobian;
  /// When not empty, the entries (row, column, from 0) where df/dy can be nonzero, whether it
  /// comes from Integration::jacobian or from differences: the variational equations multiply
  /// by J there only. Empty: J is taken as dense.
  std::vector<std::pair<int, int>> jacobianPattern;
};

/// Integrates y and the variational equations Phi' = J(t, y) Phi, Phi(t0) = I, over [t0, t1]
/// (J by central differences of f, or from Integration::jacobian): all n columns at once with the
/// explicit methods, one column at a time beside y with the implicit ones (which difference what
/// they integrate). Returns the state at t1 and Phi(t1).
struct Flow {
  Vector y;
  Matrix phi;
};
Flow flowWithVariations(const Rhs& f, double t0, double t1, const Vector& y0,
                        const Integration& integration);

/// Integrates y alone over [t0, t1]; samples y at the given times when a sampler is given.
Vector flow(const Rhs& f, double t0, double t1, const Vector& y0, const Integration& integration,
            const std::vector<double>& sampleTimes = {},
            const std::function<void(double t, const Vector& y)>& sample = {});

/// The Jacobian df/dy at (t, y) by central differences.
Matrix jacobian(const Rhs& f, double t, const Vector& y);

/// A periodic orbit: the state at t0, the period, the monodromy matrix there and the Newton
/// history.
struct Orbit {
  double t0 = 0;
  double period = 0;
  Vector y0;
  Matrix monodromy;
  int iterations = 0;
  double residual = 0;        ///< |y(t0 + T) - y(t0)|, largest component, after the last correction
  double lastPeriodStep = 0;  ///< free: |the last correction of T|
};

/// Options of the Newton shooting.
struct Shooting {
  int maxIterations = 12;
  double tolerance = 1e-9;  ///< on the largest relative correction of y0 (and of T)
  int minIterations = 1;    ///< corrections made before the tolerance may end the search
};

/// The periodic orbit of an autonomous f near (y0, T0): Newton on y(T) = y(0) with the phase
/// condition that y(0) stay on the plane through the first guess normal to f there. Throws
/// a std::runtime_error naming the iteration and the residual when it does not converge.
Orbit freeOrbit(const Rhs& f, const Vector& y0, double T0, const Integration& integration,
                const Shooting& shooting = {});

/// The periodic orbit of a T-periodic forced f through time t0, near y0: Newton on
/// y(t0 + T) = y(t0). Throws like freeOrbit.
Orbit forcedOrbit(const Rhs& f, double t0, double T, const Vector& y0,
                  const Integration& integration, const Shooting& shooting = {});

/// The eigenvalues of a monodromy matrix sorted by decreasing modulus (ties by argument).
std::vector<std::complex<double>> floquetMultipliers(const Matrix& monodromy);

/// The infinitesimal phase response of an autonomous orbit: Z(t) at the sample times
/// t0 + k T / n (k = 0..n), the periodic solution of Z' = -J(gamma(t))^T Z normalised so that
/// Z . f(gamma) = 1. gamma is sampled at the same times (also returned).
struct PhaseResponse {
  std::vector<double> times;
  std::vector<Vector> gamma;
  std::vector<Vector> z;
  double normError = 0;      ///< largest |Z . f(gamma) - 1| along the orbit
  double periodicError = 0;  ///< |Z(t0) after one backward period - Z(t0)|, relative
};
PhaseResponse phaseResponse(const Rhs& f, const Orbit& orbit, int samples,
                            const Integration& integration);

}  // namespace analysis
