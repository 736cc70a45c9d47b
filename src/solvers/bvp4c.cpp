// The driver of bvp4c: checks of the guess and the options, then mesh passes of Newton solve,
// residual control and mesh change until the residual meets the tolerance.
#include "solvers/bvp4c.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "context/message.h"
#include "solvers/bvp_collocation.h"
#include "solvers/solver_error.h"

namespace solvers {

namespace {

// Mesh passes before the method gives up on meeting the tolerance.
constexpr int kMaxPasses = 40;
// Newton iterations allowed on one mesh.
constexpr int kMaxNewton = 25;
// The Newton correction is driven this far below RelTol, so that the residual measured
// afterwards is that of the discretisation, not of an unfinished iteration.
constexpr double kNewtonFactor = 1e-3;
// The mesh cap is stored as a count; larger texts are accepted and clipped to this.
constexpr double kLargestNMax = 1e9;

using context::num;

void checkGuess(const BvpMesh& rinit) {
  const Eigen::Index N = rinit.x.size();
  if (N < 2) {
    throw SolverError("The initial mesh of bvp4c needs at least 2 points; it has " +
                      std::to_string(N) + ".");
  }
  for (Eigen::Index i = 0; i < N; ++i) {
    if (!std::isfinite(rinit.x(i))) {
      throw SolverError("The initial mesh of bvp4c has a point that is not a finite number (" +
                        num(rinit.x(i)) + " at point " + std::to_string(i + 1) + ").");
    }
    if (i > 0 && !(rinit.x(i) > rinit.x(i - 1))) {
      throw SolverError("The initial mesh of bvp4c must be strictly increasing; point " +
                        std::to_string(i + 1) + " (" + num(rinit.x(i)) +
                        ") does not exceed point " + std::to_string(i) + " (" +
                        num(rinit.x(i - 1)) + ").");
    }
  }
  if (rinit.y.rows() < 1) {
    throw SolverError("The initial guess of bvp4c holds no state values (no rows).");
  }
  if (rinit.y.cols() != N) {
    throw SolverError("The initial guess of bvp4c has " + std::to_string(rinit.y.cols()) +
                      " states for a mesh of " + std::to_string(N) + " points.");
  }
  if (!rinit.y.allFinite()) {
    throw SolverError("The initial guess of bvp4c holds a value that is not a finite number.");
  }
}

void checkTolerance(const char* name, double v) {
  if (!(v > 0) || !std::isfinite(v)) {
    throw SolverError("The option " + std::string(name) +
                      " of bvp4c must be a positive number, not " + num(v) + ".");
  }
}

// Returns the guess on at most `cap` (>= 2) of its points, evenly spread over its indices.
BvpMesh thinned(const BvpMesh& g, long cap) {
  const Eigen::Index N = g.x.size();
  if (N <= cap) return g;
  BvpMesh out;
  out.x.resize(cap);
  out.y.resize(g.y.rows(), cap);
  for (Eigen::Index k = 0; k < cap; ++k) {
    const auto i = static_cast<Eigen::Index>(std::llround(
        static_cast<double>(k) * static_cast<double>(N - 1) / static_cast<double>(cap - 1)));
    out.x(k) = g.x(i);
    out.y.col(k) = g.y.col(i);
  }
  return out;
}

}  // namespace

long parseNMax(const std::optional<std::string>& text, long n) {
  if (!text) return n > 0 ? 10000 / n : 0;
  const std::string& s = *text;
  const auto bad = [&s]() -> long {
    throw SolverError("The setting NMax must be a positive whole number, not " +
                      context::quoted(s) + ".");
  };
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  if (end == begin) return bad();
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  if (*end != '\0' || !std::isfinite(v) || !(v >= 1) || v != std::floor(v)) return bad();
  return static_cast<long>(std::min(v, kLargestNMax));
}

// Steps: check the guess and options; then per pass: solve the collocation equations on the
// mesh by Newton, measure the residual on every interval, return when it meets RelTol;
// otherwise form the next mesh (split where too large, merge where far below), and, when that
// mesh exceeds NMax, return the present solution with a warning; else carry the cubic of the
// present solution over to the new mesh as the next guess.
BvpMesh bvp4c(const BvpRhs& f, const BcFun& bc, const BvpMesh& rinit, const BvpOptions& options,
              BvpStats* stats) {
  checkGuess(rinit);
  checkTolerance("RelTol", options.RelTol);
  checkTolerance("AbsTol", options.AbsTol);
  const Eigen::Index n = rinit.y.rows();
  const long nmax = parseNMax(options.NMax, static_cast<long>(n));
  const long nmaxMemory = std::max(2L, kBvpMaxUnknowns / static_cast<long>(n));
  const double relTol = std::max(options.RelTol, 100 * std::numeric_limits<double>::epsilon());

  BvpStats local;
  BvpStats& st = stats ? *stats : local;
  st = {};
  const bvp::Problem p{f, bc, options.BCJacobian, n, relTol, options.AbsTol, st};
  const double newtonTol = std::max(relTol * kNewtonFactor, 1e-12);

  if (nmax < 2) {
    throw SolverError("The setting NMax = " + std::to_string(nmax) +
                      " allows no mesh: bvp4c needs at least 2 mesh points.");
  }
  // A guess on more points than the mesh may have is thinned, keeping its ends and its
  // spacing pattern; the method chooses its own mesh from there.
  BvpMesh sol = thinned(rinit, std::min(nmax, nmaxMemory));
  BvpMesh last;  // the latest converged solution
  double lastMax = 0;
  bvp::Collocation c;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const Eigen::Index N = sol.x.size();
    st.meshSizes.push_back(static_cast<long>(N));
    bvp::evaluate(p, sol.x, sol.y, c);
    const bvp::NewtonOutcome r = bvp::newton(p, sol.x, sol.y, c, newtonTol, kMaxNewton);
    if (!r.converged) {
      if (pass == 0) {
        throw SolverError(
            "bvp4c could not solve the collocation equations on the initial mesh of " +
            std::to_string(N) + " points: " + r.message + ".");
      }
      st.maxResidual = lastMax;
      warning(kBvpMeshStallId,
              "bvp4c could not solve the collocation equations on a refined mesh of " +
                  std::to_string(N) + " points (" + r.message +
                  "); returning the solution on the previous mesh, whose largest residual is " +
                  num(lastMax) + ".");
      return last;
    }
    const Vector res = bvp::intervalResiduals(p, sol.x, sol.y, c);
    const double maxRes = res.maxCoeff();
    st.maxResidual = maxRes;
    if (maxRes <= relTol) return sol;

    const Vector xNew = bvp::nextMesh(sol.x, res, relTol);
    if (xNew.size() > nmaxMemory && xNew.size() <= nmax) {
      warning(kBvpMeshLimitId,
              "bvp4c could not meet the tolerance RelTol = " + num(relTol) + " within " +
                  std::to_string(nmaxMemory) + " mesh points, the most that " + std::to_string(n) +
                  " states allow in memory: the next mesh needs " + std::to_string(xNew.size()) +
                  "; the largest residual on the mesh of " + std::to_string(N) +
                  " points returned is " + num(maxRes) + ".");
      return sol;
    }
    if (xNew.size() > nmax) {
      warning(kBvpMeshLimitId,
              "bvp4c could not meet the tolerance RelTol = " + num(relTol) +
                  " within NMax = " + std::to_string(nmax) + " mesh points: the next mesh needs " +
                  std::to_string(xNew.size()) + "; the largest residual on the mesh of " +
                  std::to_string(N) + " points returned is " + num(maxRes) + ".");
      return sol;
    }
    if (xNew.size() == N && xNew == sol.x) {
      warning(kBvpMeshStallId, "bvp4c cannot refine the mesh of " + std::to_string(N) +
                                   " points further; the largest residual is " + num(maxRes) + ".");
      return sol;
    }
    last = sol;
    lastMax = maxRes;
    sol.y = bvp::interpolate(sol.x, sol.y, c.F, xNew);
    sol.x = xNew;
  }
  warning(kBvpMeshStallId, "bvp4c did not meet the tolerance RelTol = " + num(relTol) + " in " +
                               std::to_string(kMaxPasses) +
                               " mesh passes; the largest residual is " + num(st.maxResidual) +
                               ".");
  return last;
}

}  // namespace solvers
