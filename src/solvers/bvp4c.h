// The boundary-value method bvp4c: a two-point boundary-value problem y' = f(x, y, p) on [a, b]
// with bc(y(a), y(b), p) = 0, solved by collocation with the three-stage Lobatto IIIa formula.
// The solution is a C1 piecewise cubic, fourth order at the mesh points; the mesh is refined
// and coarsened until the residual of the cubic meets the tolerance or the mesh cap is reached.
//
// Unknown parameters: p is a vector of np unknowns solved for together with the mesh solution;
// bc then returns n + np residuals (the n conditions of the states and np more that fix p). With
// np = 0 the problem is the plain two-point problem y' = f(x, y).
//
// Breakpoints: times at which f jumps. Those inside (a, b) are kept as mesh points through every
// mesh change, and each interval is evaluated from inside it (at its right end f is taken at the
// neighbouring double toward its start), so no interval straddles a jump; the solution is
// continuous there and its slope may jump.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "solvers/types.h"

namespace solvers {

/// A mesh and the state at its points: x strictly increasing, y of n rows, one column per x.
struct BvpMesh {
  Vector x;
  Matrix y;
};

/// Right-hand side f(x, y) written into dydt (already sized like y).
using BvpRhs = std::function<void(double x, const Vector& y, Vector& dydt)>;
/// Boundary residual bc(ya, yb) written into res (already sized n).
using BcFun = std::function<void(const Vector& ya, const Vector& yb, Vector& res)>;
/// Derivatives of the boundary residual with respect to ya and yb (each already n x n).
using BcJacFun = std::function<void(const Vector& ya, const Vector& yb, Matrix& dya, Matrix& dyb)>;

/// With unknown parameters p: f(x, y, p) into dydt (sized n).
using BvpRhsP = std::function<void(double x, const Vector& y, const Vector& p, Vector& dydt)>;
/// bc(ya, yb, p) into res (sized n + np).
using BcFunP =
    std::function<void(const Vector& ya, const Vector& yb, const Vector& p, Vector& res)>;
/// Derivatives of bc with respect to ya, yb (each (n + np) x n) and p ((n + np) x np).
using BcJacFunP = std::function<void(const Vector& ya, const Vector& yb, const Vector& p,
                                     Matrix& dya, Matrix& dyb, Matrix& dp)>;
/// Derivatives of f(x, y, p) with respect to y (n x n) and p (n x np).
using BvpJacFunP =
    std::function<void(double x, const Vector& y, const Vector& p, Matrix& dfdy, Matrix& dfdp)>;

struct BvpOptions {
  double RelTol = 1e-3;
  double AbsTol = 1e-6;
  /// Largest number of mesh points, as the text of the setting; absent: floor(10000 / n).
  std::optional<std::string> NMax;
  /// Analytic boundary Jacobian; finite differences when empty.
  BcJacFun BCJacobian;
  /// Analytic boundary Jacobian of a problem with unknown parameters (used by that form only).
  BcJacFunP BCJacobianP;
  /// Derivatives of f of a problem with unknown parameters; finite differences when empty.
  BvpJacFunP FJacobianP;
  /// Sorted times at which f may jump; those strictly inside the guess's interval become fixed
  /// mesh points.
  std::vector<double> breakpoints;
  /// States (the first ones) whose residual the mesh selection controls; 0: all. States beyond
  /// are auxiliary ones whose accuracy does not matter, such as the accumulator of an integral
  /// condition.
  Eigen::Index residualStates = 0;
};

/// Counters of one solve, for tests and benchmarks.
struct BvpStats {
  long newtonIterations = 0;    ///< Newton corrections over all meshes, simplified ones included
  long jacobians = 0;           ///< global Jacobians assembled and factorised
  long nfev = 0;                ///< evaluations of f, Jacobian columns included
  long nbc = 0;                 ///< evaluations of bc
  std::vector<long> meshSizes;  ///< points of every mesh solved on, in order
  double maxResidual = 0;       ///< largest interval residual of the returned solution
};

/// How a solve ended when it returned a solution.
enum class BvpStatus {
  Converged,    ///< the residual meets RelTol on every interval
  MeshLimit,    ///< the tolerance needs more mesh points than NMax (or memory) allows
  MeshStalled,  ///< the mesh could not be refined further, or Newton failed on a refined mesh
};

/// Identifier of the warning given when the tolerance is not met within the mesh cap.
inline constexpr const char* kBvpMeshLimitId = "solvers:bvp4c:MeshLimit";
/// Identifier of the warning given when the mesh cannot be refined further for other reasons.
inline constexpr const char* kBvpMeshStallId = "solvers:bvp4c:MeshStalled";

/// Returns the warning identifier of a status: empty for Converged.
const char* identifier(BvpStatus status);

/// What bvp4c returns: the final mesh and states, the unknown parameters (empty when none),
/// how it ended and, unless Converged, why in plain words.
struct BvpSolution : BvpMesh {
  Vector parameters;
  BvpStatus status = BvpStatus::Converged;
  std::string message;
  double maxResidual = 0;  ///< largest interval residual, in units of RelTol's measure
};

/// Reads the mesh cap from its setting text: a positive whole number ("1000", "1e3"). Throws a
/// SolverError naming the text otherwise. Absent text gives floor(10000 / n).
long parseNMax(const std::optional<std::string>& text, long n);

/// Bounds the unknowns (states times mesh points) of any mesh, whatever NMax allows, so that
/// the sparse system stays within memory.
inline constexpr long kBvpMaxUnknowns = 100000;

/// Solves the boundary-value problem from the initial guess rinit. Returns the final mesh and
/// the state at its points, with status Converged; when the tolerance cannot be met within NMax
/// points (and within kBvpMaxUnknowns unknowns), the last solution with status MeshLimit or
/// MeshStalled and a message. The last-warning record is not touched: callers that report
/// through it fill it from the status. Throws SolverError on a malformed rinit or options, a
/// singular collocation system, or Newton failing on the first mesh; exceptions from f or bc
/// pass through.
BvpSolution bvp4c(const BvpRhs& f, const BcFun& bc, const BvpMesh& rinit, const BvpOptions& options,
                  BvpStats* stats = nullptr);

/// The same with np = p0.size() unknown parameters, starting from p0 (options.BCJacobianP is
/// the analytic boundary Jacobian when given). The solution's parameters hold p.
BvpSolution bvp4c(const BvpRhsP& f, const BcFunP& bc, const BvpMesh& rinit, const Vector& p0,
                  const BvpOptions& options, BvpStats* stats = nullptr);

}  // namespace solvers
