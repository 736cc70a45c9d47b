// The pieces of the collocation method behind bvp4c, as free functions on one mesh: the
// collocation residual, the sparse almost-block-diagonal Jacobian, the damped Newton solve, the
// residual of the piecewise cubic on each interval, and its evaluation at new mesh points.
//
// Three-stage Lobatto IIIa (Simpson) collocation: on an interval [x_i, x_i + h] with
// f_i = f(x_i, y_i), the cubic through (y_i, f_i) and (y_{i+1}, f_{i+1}) takes at the midpoint
//   y_mid = (y_i + y_{i+1}) / 2 - h / 8 (f_{i+1} - f_i),
// and the collocation condition S'(mid) = f(mid, y_mid) is equivalent to
//   y_{i+1} - y_i - h / 6 (f_i + 4 f_mid + f_{i+1}) = 0.
// The unknowns are the states at the mesh points, stored column by column (point by point).
#pragma once

#include <Eigen/SparseCore>
#include <string>

#include "solvers/bvp4c.h"

namespace solvers::bvp {

/// The problem as the collocation pieces see it: counted call-backs and the tolerances.
struct Problem {
  const BvpRhs& f;
  const BcFun& bc;
  const BcJacFun& bcjac;  ///< may be empty: finite differences then
  Eigen::Index n;
  double relTol;
  double absTol;
  BvpStats& stats;

  /// Evaluates f(x, y) into dydt, counting it; throws when f returns the wrong length.
  void eval(double x, const Vector& y, Vector& dydt) const;
  /// Evaluates bc(ya, yb) into res, counting it; throws when bc returns the wrong length.
  void evalBc(const Vector& ya, const Vector& yb, Vector& res) const;
  /// Returns the magnitude below which a state counts absolutely, not relatively.
  double threshold() const { return absTol / relTol; }
};

/// What the collocation residual of one state on a mesh leaves behind for the Jacobian and
/// the residual control.
struct Collocation {
  Matrix F;     ///< f at the mesh points, n x N
  Matrix Ymid;  ///< cubic at the interval midpoints, n x (N - 1)
  Matrix Fmid;  ///< f there
  Vector Phi;   ///< boundary residual (first n entries), then one block of n per interval
};

/// Fills c for the states Y on mesh x.
void evaluate(const Problem& p, const Vector& x, const Matrix& Y, Collocation& c);

/// Returns the Jacobian of c.Phi with respect to the stacked states: finite-difference
/// Jacobians of f at every mesh point and midpoint, the boundary Jacobian in the first rows.
Eigen::SparseMatrix<double> jacobian(const Problem& p, const Vector& x, const Matrix& Y,
                                     const Collocation& c);

struct NewtonOutcome {
  bool converged = false;
  int iterations = 0;
  std::string message;  ///< why it failed
};

/// Solves the collocation equations on mesh x by damped Newton from Y, which it updates; c
/// holds the evaluation at the final Y. Converged when the weighted correction is below tol.
/// Throws SolverError when the collocation system is singular.
NewtonOutcome newton(const Problem& p, const Vector& x, Matrix& Y, Collocation& c, double tol,
                     int maxIterations);

/// Returns the weighted residual of the cubic on every interval: h times the root mean square
/// of S' - f over the interval, relative to the size of the state there.
Vector intervalResiduals(const Problem& p, const Vector& x, const Matrix& Y, const Collocation& c);

/// Returns the piecewise cubic of (x, Y, F) at the points xNew (within [x_0, x_{N-1}]).
Matrix interpolate(const Vector& x, const Matrix& Y, const Matrix& F, const Vector& xNew);

/// Returns the mesh for the next pass: intervals whose residual exceeds relTol are split (in
/// two, or in three when far off), pairs of neighbouring intervals far below it are merged.
Vector nextMesh(const Vector& x, const Vector& residuals, double relTol);

/// Solves the collocation equations on the fixed mesh of guess, without residual control, to
/// the Newton tolerance tol. Throws SolverError when Newton fails. For refinement studies.
BvpMesh solveOnMesh(const BvpRhs& f, const BcFun& bc, const BvpMesh& guess, double tol,
                    BvpStats* stats = nullptr);

}  // namespace solvers::bvp
