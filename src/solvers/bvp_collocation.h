// The pieces of the collocation method behind bvp4c, as free functions on one mesh: the
// collocation residual, the sparse almost-block-diagonal Jacobian, the Newton solve, the
// residual of the piecewise cubic on each interval, and its evaluation at new mesh points.
//
// Three-stage Lobatto IIIa (Simpson) collocation: on an interval [x_i, x_i + h] with
// f_a = f(x_i, y_i) and f_b = f(x_{i+1}^-, y_{i+1}) (the left limit at a breakpoint, else
// f(x_{i+1}, y_{i+1})), the cubic through (y_i, f_a) and (y_{i+1}, f_b) takes at the midpoint
//   y_mid = (y_i + y_{i+1}) / 2 - h / 8 (f_b - f_a),
// and the collocation condition S'(mid) = f(mid, y_mid) is equivalent to
//   y_{i+1} - y_i - h / 6 (f_a + 4 f_mid + f_b) = 0.
// The unknowns are the states at the mesh points, stored column by column (point by point),
// then the np unknown parameters. The rows are the n + np boundary residuals, then n per
// interval.
#pragma once

#include <Eigen/Dense>
#include <Eigen/SparseCore>
#include <string>
#include <vector>

#include "solvers/bvp4c.h"

namespace solvers::bvp {

using SpMat = Eigen::SparseMatrix<double>;

/// The problem as the collocation pieces see it: counted call-backs and the tolerances.
struct Problem {
  const BvpRhsP& f;
  const BcFunP& bc;
  const BcJacFunP& bcjac;  ///< may be empty: finite differences then
  Eigen::Index n;
  Eigen::Index np;
  double relTol;
  double absTol;
  /// Sorted breakpoints strictly inside the interval: mesh points where f jumps.
  const std::vector<double>& breakpoints;
  BvpStats& stats;
  /// States (the first ones) whose residual is controlled; 0: all.
  Eigen::Index controlled = 0;
  /// The derivatives of f, when given (else finite differences of f).
  const BvpJacFunP* fJacobian = nullptr;

  /// Evaluates f(x, y, p) into dydt, counting it; throws when f returns the wrong length.
  void eval(double x, const Vector& y, const Vector& p, Vector& dydt) const;
  /// Evaluates bc(ya, yb, p) into res, counting it; throws when bc returns the wrong length.
  void evalBc(const Vector& ya, const Vector& yb, const Vector& p, Vector& res) const;
  /// Returns the magnitude below which a value counts absolutely, not relatively.
  double threshold() const { return absTol / relTol; }
  /// Tells whether the mesh point x is a breakpoint (exact match).
  bool isBreakpoint(double x) const;
  /// Rows of the boundary residual.
  Eigen::Index boundaryRows() const { return n + np; }
};

/// What the collocation residual of one state on a mesh leaves behind for the Jacobian and
/// the residual control.
struct Collocation {
  Matrix F;     ///< f at the mesh points, n x N (the slope on the interval starting there)
  Matrix Fend;  ///< f used at the right end of the interval ending at each point (left limit)
  Matrix Ymid;  ///< cubic at the interval midpoints, n x (N - 1)
  Matrix Fmid;  ///< f there
  Vector Phi;   ///< boundary residual (first n + np entries), then one block of n per interval
};

/// Scratch storage of one mesh, sized once, so that the evaluations and the Jacobian allocate
/// nothing per mesh point or per call.
struct Workspace {
  Vector y, fy, yp, fp, ym, r, r0, pp, ya, yb, sumSq;
  Matrix Ja, Jb, Jm, Pa, Pb, Pm, A, B, T, dya, dyb, dp;
  SpMat M;                       ///< the collocation Jacobian, its pattern fixed for the mesh
  Eigen::Index meshPoints = -1;  ///< mesh size the pattern is for
  /// Factors of M by block elimination, one mesh point after the other (see factorise):
  /// per interval the multipliers below and U on and above the diagonal (n + np + n rows,
  /// n columns each), the rows swapped in (one column each), and the pivot rows' coefficients
  /// on the next point, the last point and the parameters (n rows, 2n + np columns each); the
  /// rows left for the last point and the parameters, factorised.
  Matrix K, Knext, lus, pivots;
  Eigen::MatrixXi rowSwaps;
  Eigen::PartialPivLU<Matrix> last;
  Vector v, t, z;
  Vector d, dbar;
  Matrix Yt;
  Vector Pt;
  Collocation trial;
};

/// Fills c for the states Y and parameters P on mesh x.
void evaluate(const Problem& p, const Vector& x, const Matrix& Y, const Vector& P, Collocation& c,
              Workspace& w);

/// Assembles the Jacobian of c.Phi with respect to the unknowns into w.M (finite-difference
/// Jacobians of f at every mesh point, left limit and midpoint; the boundary Jacobian in the
/// first rows) and factorises it by block elimination. Throws SolverError when it is singular.
void jacobian(const Problem& p, const Vector& x, const Matrix& Y, const Vector& P,
              const Collocation& c, Workspace& w);

/// Solves M d = rhs with the factors the latest jacobian() left in w, into d (the states of
/// the N mesh points column by column, then the parameters).
void solveJacobian(const Problem& p, Eigen::Index N, Workspace& w, const Vector& rhs, Vector& d);

struct NewtonOutcome {
  bool converged = false;
  int iterations = 0;
  std::string message;  ///< why it failed
};

/// Solves the collocation equations on mesh x by a damped Newton iteration from (Y, P), which
/// it updates; c holds the evaluation at the final point. The Jacobian is kept while the
/// corrections shrink fast (a simplified Newton iteration) and formed anew when they do not.
/// Converged when the weighted correction is below tol. Throws SolverError when the
/// collocation system is singular.
NewtonOutcome newton(const Problem& p, const Vector& x, Matrix& Y, Vector& P, Collocation& c,
                     Workspace& w, double tol, int maxJacobians);

/// Returns the weighted residual of the cubic on every interval: h times the root mean square
/// of S' - f over the interval (5-point Lobatto quadrature), per state relative to the largest
/// of |y| at the ends and the midpoint and AbsTol / RelTol, the largest over the controlled
/// states.
Vector intervalResiduals(const Problem& p, const Vector& x, const Matrix& Y, const Vector& P,
                         const Collocation& c, Workspace& w);

/// Returns the piecewise cubic of (x, Y) with slopes F at interval starts and Fend at interval
/// ends at the points xNew (within [x_0, x_{N-1}]); a point on a mesh point takes its state.
Matrix interpolate(const Vector& x, const Matrix& Y, const Matrix& F, const Matrix& Fend,
                   const Vector& xNew);

/// Returns the mesh for the next pass: intervals whose residual exceeds relTol are split (in
/// two, or in three when far off), pairs of neighbouring intervals far below it are merged
/// unless the point between them is one of the sorted `fixed` points.
Vector nextMesh(const Vector& x, const Vector& residuals, double relTol,
                const std::vector<double>& fixed = {});

/// Solves the collocation equations on the fixed mesh of guess, without residual control, to
/// the Newton tolerance tol. Throws SolverError when Newton fails. For refinement studies.
BvpMesh solveOnMesh(const BvpRhs& f, const BcFun& bc, const BvpMesh& guess, double tol,
                    BvpStats* stats = nullptr);

}  // namespace solvers::bvp
