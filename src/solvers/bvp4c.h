// The boundary-value method bvp4c: a two-point boundary-value problem y' = f(x, y) on [a, b]
// with bc(y(a), y(b)) = 0, solved by collocation with the three-stage Lobatto IIIa formula.
// The solution is a C1 piecewise cubic, fourth order at the mesh points; the mesh is refined
// and coarsened until the residual of the cubic meets the tolerance or the mesh cap is reached.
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

struct BvpOptions {
  double RelTol = 1e-3;
  double AbsTol = 1e-6;
  /// Largest number of mesh points, as the text of the setting; absent: floor(10000 / n).
  std::optional<std::string> NMax;
  /// Analytic boundary Jacobian; finite differences when empty.
  BcJacFun BCJacobian;
};

/// Counters of one solve, for tests and benchmarks.
struct BvpStats {
  long newtonIterations = 0;    ///< Newton steps over all meshes
  long jacobians = 0;           ///< global Jacobians assembled and factorised
  long nfev = 0;                ///< evaluations of f, Jacobian columns included
  long nbc = 0;                 ///< evaluations of bc
  std::vector<long> meshSizes;  ///< points of every mesh solved on, in order
  double maxResidual = 0;       ///< largest interval residual of the returned solution
};

/// Identifier of the warning given when the tolerance is not met within the mesh cap.
inline constexpr const char* kBvpMeshLimitId = "solvers:bvp4c:MeshLimit";
/// Identifier of the warning given when the mesh cannot be refined further for other reasons.
inline constexpr const char* kBvpMeshStallId = "solvers:bvp4c:MeshStalled";

/// Reads the mesh cap from its setting text: a positive whole number ("1000", "1e3"). Throws a
/// SolverError naming the text otherwise. Absent text gives floor(10000 / n).
long parseNMax(const std::optional<std::string>& text, long n);

/// Bounds the unknowns (states times mesh points) of any mesh, whatever NMax allows, so that
/// the sparse system stays within memory.
inline constexpr long kBvpMaxUnknowns = 100000;

/// Solves the boundary-value problem from the initial guess rinit. Returns the final mesh and
/// the state at its points. When the tolerance cannot be met within NMax points (and within
/// kBvpMaxUnknowns unknowns), records a
/// warning with an identifier and returns the last solution. Throws SolverError on a malformed
/// rinit or options, a singular collocation system, or Newton failing on the first mesh;
/// exceptions from f or bc pass through.
BvpMesh bvp4c(const BvpRhs& f, const BcFun& bc, const BvpMesh& rinit, const BvpOptions& options,
              BvpStats* stats = nullptr);

}  // namespace solvers
